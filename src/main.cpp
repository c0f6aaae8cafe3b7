// Process entry: everything happens in run().
#include "autostart/autostart.h"
#include "lib/lib.h"
#include "shell/display_environment.h"
#include "update/updater.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  // Environment changes only while this is the process's one thread.
  pelmor::update::set_certificate_locations();
  pelmor::shell::use_resident_display_environment();
#ifndef PELMOR_AUTOMATION
  // The window process's web view would open a remote-inspector port into
  // the page when these are set; nothing in the environment may do that in
  // a release build.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
  // Only --background counts; other arguments are ignored.
  bool background = false;
  for (int i = 1; i < argc; ++i) background = background || argv[i] == pelmor::autostart::background_flag;
  auto status = pelmor::run(background);
  if (!status) {
    std::fprintf(stderr, "error while running pelmor connect: %s\n", status.error().c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
