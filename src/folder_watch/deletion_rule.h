// The rule that tells a mass deletion in the synchronised folder from
// ordinary work: at least `min_files` files gone within `window`, and at
// least 1/`share` of the files the folder held before them. Deleting a few
// files, or many over the course of a day, is not one; nor is a small
// folder emptied by hand.
//
// Threads: a plain value; one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace pelmor::folder_watch {

struct DeletionRule {
  std::int64_t min_files = 20;
  std::int64_t share = 3;
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
};

class DeletionCounter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeletionCounter(DeletionRule rule = {}) : rule_(rule) {}

  // `deleted` files left the folder at `now`, and `files_left` are still in
  // it. True when the deletions within the window make a mass deletion.
  bool deleted(Clock::time_point now, std::int64_t deleted, std::int64_t files_left);

  // The files deleted within the window that ends at `now`.
  std::int64_t recent(Clock::time_point now);

 private:
  DeletionRule rule_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> recent_;
  std::int64_t sum_ = 0;
};

}  // namespace pelmor::folder_watch
