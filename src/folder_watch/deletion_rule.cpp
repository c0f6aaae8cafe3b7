#include "folder_watch/deletion_rule.h"

namespace pelmor::folder_watch {

std::int64_t DeletionCounter::recent(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front().first > rule_.window) {
    sum_ -= recent_.front().second;
    recent_.pop_front();
  }
  return sum_;
}

bool DeletionCounter::deleted(Clock::time_point now, std::int64_t deleted, std::int64_t files_left) {
  if (deleted > 0) {
    recent_.emplace_back(now, deleted);
    sum_ += deleted;
  }
  const std::int64_t gone = recent(now);
  if (gone < rule_.min_files) return false;
  // The folder held what is left plus what went within the window.
  const std::int64_t before = (files_left > 0 ? files_left : 0) + gone;
  return gone * rule_.share >= before;
}

}  // namespace pelmor::folder_watch
