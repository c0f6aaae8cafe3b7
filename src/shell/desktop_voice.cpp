/*
 * Turns each call into a task that owns its arguments and hands it to post_, so the caller never
 * learns whether anything was shown.
 */
#include "shell/desktop_voice.h"

#include "shell/notifications.h"
#include "util/log.h"

#include <utility>

namespace pelmor::shell {

ShellVoice::ShellVoice(PostToMain post, Source source, std::function<Status(const TrayLook&)> show_tray)
    : post_(std::move(post)), source_(std::move(source)), show_tray_(std::move(show_tray)) {}

void ShellVoice::notify(Notice notice) {
  // The task holds a bare `this`, so the object must outlive each posted task; source_ is called
  // inside the task, hence on the main thread.
  post_([this, notice = std::move(notice)] { send_notification(source_(), notice.summary, notice.body); });
}

void ShellVoice::notify_with_action(Notice notice, std::string action_label, std::function<void()> on_action) {
  post_([this, notice = std::move(notice), action_label = std::move(action_label),
         on_action = std::move(on_action)]() mutable {
    send_notification_with_action(source_(), notice.summary, notice.body, action_label, std::move(on_action));
  });
}

void ShellVoice::show_tray(TrayLook look) {
  post_([this, look = std::move(look)] {
    if (auto shown = show_tray_(look); !shown) Log{"tray"}.say(shown.error());
  });
}

}  // namespace pelmor::shell
