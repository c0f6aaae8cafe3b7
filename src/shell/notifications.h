// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus, over GDBus).
//
// Threads: main thread; the call is not waited for, its answer arrives on
// the main loop. Where no service answers, nothing is shown and nothing
// fails: the first such failure is said once on standard error.
#pragma once

#include "util/result.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <string>
#include <string_view>

namespace pelmor::shell {

// `text` as the notification markup's plain text: "&", "<" and ">" as
// entities, so that a folder path or a file name chosen on another device
// shows as written on a service that renders markup (one without markup
// strips tags and reads entities); invalid UTF-8 as U+FFFD, which the bus
// needs. Quotes and apostrophes stay as they are: French texts are full of
// them and they mean nothing outside a tag.
std::string notification_text(std::string_view text);

// Who the notifications come from, as the service shows it: the
// application's name, its icon (a file:// URI, or empty for none) and its
// desktop entry's name (without ".desktop"), by which a desktop finds the
// application's own icon and settings.
struct NotificationSource {
  std::string app_name;
  std::string icon;
  std::string desktop_entry;
};

// Writes `icon` as a PNG file of this user's own, under the runtime
// directory in a folder named `identifier`, and answers its file:// URI.
Result<std::string> write_notification_icon(const std::string& identifier, GdkPixbuf* icon);

// Asks the service to show `summary` and `body` from `source`, both passed
// through notification_text.
void send_notification(const NotificationSource& source, const std::string& summary, const std::string& body);

// Like send_notification, with one action labelled `action_label`, which is
// also the notification's default action (a click on it): `on_action` runs
// on the main thread when the user chooses either, at most once. A service
// without actions shows the notification without it. Main thread.
void send_notification_with_action(const NotificationSource& source, const std::string& summary,
                                   const std::string& body, const std::string& action_label,
                                   std::function<void()> on_action);

}  // namespace pelmor::shell
