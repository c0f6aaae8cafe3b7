// The launcher under the sidecar and the home's generation: a program
// started with its standard streams piped, drained and reaped on the
// runtime.
//
// Each started process gets a drain task on the runtime that owns the read
// ends of its stdout and stderr, discards what arrives (an undrained pipe
// fills at 64 KB and stalls the program), and reaps the process when it
// ends. The drain task triggers nothing else.
//
// Threads: any; nothing blocks.
#pragma once

#include "runtime/runtime.h"
#include "syncthing/child_handle.h"
#include "util/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::syncthing {

// `executable` with `arguments` (argv[1..]), standard streams piped,
// environment and working directory inherited, no other descriptor
// inherited; starts its drain task.
Result<ChildHandle> spawn_process(Runtime& runtime, const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments);

}  // namespace pelmor::syncthing
