// What the agent says to the user outside its window: desktop
// notifications and the tray icon's look. The shell owns the one voice
// (`shell::App::voice()`); the session and the commands reach it through
// their Context, the start-up code through the App.
//
// Threads: any. Each call is carried to the main thread, in the order it
// was made; nothing waits for the desktop. Without a notification service
// or a tray nothing is shown and nothing fails (said once on standard
// error).
#pragma once

#include <functional>
#include <string>

namespace pelmor {

struct Notice {
  std::string summary;
  std::string body;
};

// The tray's look: the icon's name on the bus (after the tray's own id),
// its image (a resource under the page's resource prefix) and its title.
struct TrayLook {
  std::string key;
  std::string icon;
  std::string title;
};

class DesktopVoice {
 public:
  virtual ~DesktopVoice() = default;

  // A notification under the agent's name; its texts are shown as written
  // (markup characters escaped, invalid UTF-8 replaced).
  virtual void notify(Notice notice) = 0;
  // The same with one action, `action_label`, also taken by a click on the
  // notification: `on_action` runs on the main thread when the user chooses
  // it, at most once. A service without actions shows it without.
  virtual void notify_with_action(Notice notice, std::string action_label, std::function<void()> on_action) = 0;
  // The tray icon takes `look`; the newest look wins. An image that cannot
  // be loaded or written is said on standard error, the look left as it was.
  virtual void show_tray(TrayLook look) = 0;
};

}  // namespace pelmor
