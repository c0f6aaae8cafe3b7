// A batch of Syncthing's events (GET /rest/events) applied as the event
// watcher applies them, then the state it shows. The percentage stays
// within 0 to 99 and an error always has a text, whatever the events hold;
// every conflict copy taken from them is named as one, and its original
// is shorter.
#include "syncthing/conflicts.h"
#include "syncthing/event_watcher.h"
#include "util/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto events = pelmor::parse_json_text(body);
  if (events.is_discarded() || !events.is_array()) return 0;
  const pelmor::syncthing::OurFolder folder{"f1", "SERVER"};
  pelmor::syncthing::FolderFacts facts;
  facts.configured = true;
  for (const auto& event : events) {
    (void)pelmor::syncthing::apply_event(facts, event, folder);
    const auto state = pelmor::syncthing::sync_state_of(facts);
    if (state.percent < 0 || state.percent > 99) std::abort();
    if (state.phase == pelmor::SyncPhase::error && state.error.empty()) std::abort();
    for (const auto& copy : pelmor::syncthing::conflict_copies_in(event, folder.folder_id)) {
      if (!pelmor::syncthing::is_conflict_copy(copy)) std::abort();
      if (pelmor::syncthing::original_of_conflict(copy).size() >= copy.size()) std::abort();
    }
  }
  return 0;
}
