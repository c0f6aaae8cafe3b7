// Starting an outside program: argument vector, chosen standard streams,
// nothing else inherited. No shell ever sees the arguments.
#pragma once

#include "util/result.h"
#include "util/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelmor {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose both ends are close-on-exec. Fails with os_error_text.
Result<Pipe> make_pipe();

// Starts argv[0] with `argv`: looked up on PATH when `search_path`, else
// taken as a path. `in`, `out` and `err` become its standard streams (-1
// keeps the agent's own); no other descriptor is inherited, the signal mask
// is empty and every signal has its default action (an ignored SIGPIPE of
// the agent must not reach the child). The environment is the agent's.
// Fails with the system's description, e.g. "No such file or directory
// (os error 2)".
Result<pid_t> start_program(const std::vector<std::string>& argv, bool search_path, int in = -1, int out = -1,
                            int err = -1);

}  // namespace pelmor
