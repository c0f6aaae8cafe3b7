// The window process's program: the one GTK window of the agent with the
// page in a WebKitGTK view, served to the core over the private channel
// (channel/channel.h) whose end it finds on a descriptor.
#pragma once

namespace pelmor::window {

// The whole process: returns only on a failure to start, with the status
// to exit with; otherwise it ends by _exit when the core lets it go or its
// channel closes.
int run_window_process(int argc, char** argv);

}  // namespace pelmor::window
