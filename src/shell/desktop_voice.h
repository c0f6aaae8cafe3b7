// The shell's DesktopVoice: notifications and the tray's look, each call
// carried to the main thread before it reaches the desktop.
#pragma once

#include "shell/notifications.h"
#include "util/result.h"
#include "voice/desktop_voice.h"

#include <functional>
#include <string>

namespace pelmor::shell {

class ShellVoice final : public DesktopVoice {
 public:
  using PostToMain = std::function<void(std::function<void()>)>;
  using Source = std::function<const NotificationSource&()>;
  // `post` runs a task on the main thread; `source` gives the name and
  // icon the notifications carry and `show_tray` gives the tray a look,
  // both on the main thread.
  ShellVoice(PostToMain post, Source source, std::function<Status(const TrayLook&)> show_tray);

  void notify(Notice notice) override;
  void notify_with_action(Notice notice, std::string action_label, std::function<void()> on_action) override;
  void show_tray(TrayLook look) override;

 private:
  PostToMain post_;
  Source source_;
  std::function<Status(const TrayLook&)> show_tray_;
};

}  // namespace pelmor::shell
