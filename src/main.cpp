// Process entry: everything happens in run().
#include "lib/lib.h"
#include "shell/webview_settings.h"
#include "update/updater.h"

#include <cstdio>
#include <cstdlib>

int main() {
  // Environment changes only while this is the process's one thread.
  pelmor::update::set_certificate_locations();
  pelmor::shell::use_lean_process_environment();
#ifndef PELMOR_AUTOMATION
  // The web view would open a remote-inspector port into the page when these
  // are set; nothing in the environment may do that in a release build.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
  auto status = pelmor::run();
  if (!status) {
    std::fprintf(stderr, "error while running pelmor connect: %s\n", status.error().c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
