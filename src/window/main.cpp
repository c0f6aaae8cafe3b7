// The window process's entry: everything happens in run_window_process().
#include "window/window.h"

int main(int argc, char** argv) { return pelmor::window::run_window_process(argc, argv); }
