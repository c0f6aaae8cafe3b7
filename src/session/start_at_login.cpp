// The autostart entry follows the enrollment.
#include "autostart/autostart.h"
#include "session/session.h"
#include "util/log.h"
#include "util/program_file.h"

#include <settings/settings.h>

namespace pelmor::session {
namespace {

constexpr Log log{"autostart"};

}  // namespace

// A failed write ends here as a log line: the function returns void, so its caller cannot tell
// whether the entry exists and carries on either way.
void start_at_login() {
  if (auto written = autostart::enable(installed_program(settings::package_kind)); !written) {
    log.say(written.error());
  }
}

void stop_starting_at_login() {
  if (auto removed = autostart::disable(); !removed) {
    log.say(removed.error());
  }
}

}  // namespace pelmor::session
