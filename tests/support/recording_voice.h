// A DesktopVoice that keeps what it was told, for tests of the code that
// speaks through one (the session, the commands); any thread.
#pragma once

#include "voice/desktop_voice.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::testing {

class RecordingVoice final : public DesktopVoice {
 public:
  struct Told {
    std::vector<Notice> notices;
    std::vector<std::string> action_labels;  // one per notice, "" for none
    std::vector<TrayLook> tray_looks;
  };

  void notify(Notice notice) override {
    std::lock_guard lock(mutex_);
    told_.notices.push_back(std::move(notice));
    told_.action_labels.emplace_back();
  }
  void notify_with_action(Notice notice, std::string action_label, std::function<void()>) override {
    std::lock_guard lock(mutex_);
    told_.notices.push_back(std::move(notice));
    told_.action_labels.push_back(std::move(action_label));
  }
  void show_tray(TrayLook look) override {
    std::lock_guard lock(mutex_);
    told_.tray_looks.push_back(std::move(look));
  }

  Told told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  mutable std::mutex mutex_;
  Told told_;
};

}  // namespace pelmor::testing
