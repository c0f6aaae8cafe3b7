// The autostart entry follows the enrollment.
#include "autostart/autostart.h"
#include "session/session.h"
#include "util/program_file.h"

#include <settings/settings.h>

#include <cstdio>

namespace pelmor::session {

void start_at_login() {
  if (auto written = autostart::enable(installed_program(settings::package_kind)); !written) {
    std::fprintf(stderr, "[pelmor-connect] autostart: %s\n", written.error().c_str());
  }
}

void stop_starting_at_login() {
  if (auto removed = autostart::disable(); !removed) {
    std::fprintf(stderr, "[pelmor-connect] autostart: %s\n", removed.error().c_str());
  }
}

}  // namespace pelmor::session
