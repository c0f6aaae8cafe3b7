// The event watcher: the state a set of facts shows, what each event does
// to the facts, and the watch against a scripted Syncthing (the requests it
// makes, in order, and the stop). The real pair is in tests/shell's
// sync_state journey.
#include "syncthing/event_watcher.h"

#include "scripted_syncthing_peer.h"
#include "syncthing_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmor::syncthing {
namespace {

// The scripted peers serve from this process.
[[maybe_unused]] const bool key_holder = testing::key_goes_to_this_process();

using nlohmann::json;
using testing::PeerReply;
using testing::PeerRequest;
using testing::ScriptedPeer;

constexpr const char* server = "SERVER1-AAAAAAA";

// Baseline for the tests below: all 1000 bytes are in sync, the folder is idle and the server is
// connected. The fields left at their defaults must also mean that nothing is outstanding, since
// the table's unchanged case expects up_to_date. Altering a default or a value here shifts many
// cases at once.
FolderFacts idle_connected() {
  FolderFacts facts;
  facts.configured = true;
  facts.state = "idle";
  facts.global_bytes = 1000;
  facts.in_sync_bytes = 1000;
  facts.connected = true;
  return facts;
}

TEST(SyncStateOf, each_phase_from_its_facts) {
  struct Case {
    const char* name;
    void (*change)(FolderFacts&);
    SyncState expected;
  };
  // Taken together, the cases fix an order of precedence. A folder error wins over an absent
  // server, an absent server wins over both a missing first scan and a pull error, and a missing
  // first scan wins over any percentage. Percentages are cut, not rounded: 66.7 becomes 66.
  const Case cases[] = {
      {"no folder in Syncthing",
       [](FolderFacts& f) { f.configured = false; },
       {SyncPhase::not_set_up, 0, {}}},
      {"idle, nothing to move", [](FolderFacts&) {}, {SyncPhase::up_to_date, 0, {}}},
      {"the server lacks a third",
       [](FolderFacts& f) { f.remote_completion = 66.7; },
       {SyncPhase::syncing, 66, {}}},
      {"local changes not yet at the server",
       [](FolderFacts& f) { f.remote_pending = true; },
       {SyncPhase::syncing, 0, {}}},
      {"pulling a quarter",
       [](FolderFacts& f) {
         f.state = "syncing";
         // 250 of 1000 global bytes are in sync, which gives 25 percent. The next case keeps 1000
         // of 1000 and expects 99, so that a folder still in a syncing state does not read as
         // complete.
         f.in_sync_bytes = 250;
         f.need_bytes = 750;
       },
       {SyncPhase::syncing, 25, {}}},
      {"syncing state with nothing counted yet",
       [](FolderFacts& f) { f.state = "sync-preparing"; },
       {SyncPhase::syncing, 99, {}}},
      {"a rescan is not a sync",
       [](FolderFacts& f) { f.state = "scanning"; },
       {SyncPhase::up_to_date, 0, {}}},
      // Until its first scan has completed, no figure of a new folder means
      // anything: the server's completion of what is counted reads 100.
      {"idle before its first scan, nothing counted",
       [](FolderFacts& f) {
         // Zero of zero bytes would otherwise look like a finished folder. With scanned false the
         // state has to be syncing with unknown_percent, even though the folder is idle.
         f.scanned = false;
         f.global_bytes = f.in_sync_bytes = 0;
       },
       {SyncPhase::syncing, unknown_percent, {}}},
      {"the first scan of a new folder, nothing counted yet",
       [](FolderFacts& f) {
         f.scanned = false;
         f.state = "scanning";
         f.global_bytes = f.in_sync_bytes = 0;
       },
       {SyncPhase::syncing, unknown_percent, {}}},
      {"the first scan still counting, the server's completion falling with it",
       [](FolderFacts& f) {
         f.scanned = false;
         f.state = "scanning";
         // A completion of 6 would normally give a percentage, but it is measured against a count
         // that is still growing, so unknown_percent is expected instead of 6.
         f.remote_completion = 6;
       },
       {SyncPhase::syncing, unknown_percent, {}}},
      {"waiting for its first scan",
       [](FolderFacts& f) {
         f.scanned = false;
         f.state = "scan-waiting";
         f.global_bytes = f.in_sync_bytes = 0;
       },
       {SyncPhase::syncing, unknown_percent, {}}},
      {"a rescan of an empty folder",
       [](FolderFacts& f) {
         // Same state and zero counts as in the first-scan case above; only scanned differs, still
         // at the baseline's value. That flag alone separates up_to_date from syncing here.
         f.state = "scanning";
         f.global_bytes = f.in_sync_bytes = 0;
       },
       {SyncPhase::up_to_date, 0, {}}},
      {"an empty folder once scanned",
       [](FolderFacts& f) { f.global_bytes = f.in_sync_bytes = 0; },
       {SyncPhase::up_to_date, 0, {}}},
      {"never scanned, the server away",
       [](FolderFacts& f) {
         // Without a server nothing can be synced, so offline is expected rather than an unknown
         // percentage.
         f.scanned = false;
         f.connected = false;
       },
       {SyncPhase::offline, 0, {}}},
      {"server away", [](FolderFacts& f) { f.connected = false; }, {SyncPhase::offline, 0, {}}},
      {"folder error, server away too",
       [](FolderFacts& f) {
         f.connected = false;
         f.state = "error";
         f.error = "insufficient space on disk";
       },
       {SyncPhase::error, 0, "insufficient space on disk"}},
      {"the folder's path gone: said with the path, server away too",
       [](FolderFacts& f) {
         f.connected = false;
         f.state = "error";
         // For a missing path or marker, the state's text is the folder's path and not Syncthing's
         // message. Other errors, such as the disk space one above, pass the message through.
         f.path = "/media/usb/Pelmor";
         f.error = "folder path missing";
       },
       {SyncPhase::folder_missing, 0, "/media/usb/Pelmor"}},
      {"the folder's marker gone",
       [](FolderFacts& f) {
         f.state = "error";
         f.path = "/home/a/Pelmor";
         f.error = "folder marker missing (this indicates potential data loss, search docs/forum to get "
                   "information about how to proceed)";
       },
       {SyncPhase::folder_missing, 0, "/home/a/Pelmor"}},
      {"folder error without a text",
       [](FolderFacts& f) { f.state = "error"; },
       {SyncPhase::error, 0, "error"}},
      {"a file that cannot be synchronised",
       [](FolderFacts& f) { f.pull_error = "a.txt: permission denied"; },
       {SyncPhase::error, 0, "a.txt: permission denied"}},
      {"server away hides pull errors",
       [](FolderFacts& f) {
         // A pull error alone gives the error phase, as in the previous case. Here connected is
         // false as well, and the expected text is empty.
         f.connected = false;
         f.pull_error = "a.txt: permission denied";
       },
       {SyncPhase::offline, 0, {}}},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy of the baseline, so no case depends on those before it.
    FolderFacts facts = idle_connected();
    c.change(facts);
    EXPECT_EQ(sync_state_of(facts), c.expected) << c.name;
  }
}

// The status screen's side of the state: the server's figures ride along
// whatever the phase, and only a folder Syncthing has can have them.
TEST(SyncStateOf, carries_the_server_figures_in_every_phase) {
  FolderFacts facts = idle_connected();
  facts.remote_completion = 37.5;
  facts.remote_need_bytes = 50'000'000;
  facts.remote_need_items = 2;
  facts.remote_need_deletes = 1;
  facts.remote_global_bytes = 80'000'000;
  // The order is known, completion, global bytes, needed bytes, needed items, needed deletes,
  // pending. The figures agree with one another: 80 MB less the 50 MB needed leaves 30 MB, which
  // is 37.5 percent of 80 MB.
  const ServerSide expected{true, 37.5, 80'000'000, 50'000'000, 2, 1, false};
  EXPECT_EQ(sync_state_of(facts).server, expected);
  facts.connected = false;  // offline: the tray says only that
  EXPECT_EQ(sync_state_of(facts).phase, SyncPhase::offline);
  EXPECT_EQ(sync_state_of(facts).server, expected);
  facts.remote_pending = true;
  EXPECT_TRUE(sync_state_of(facts).server.pending);
  // The facts may hold a figure above 100, and sync_state_of clamps it: 140 comes out as 100.
  facts.remote_completion = 140;  // never beyond complete
  EXPECT_EQ(sync_state_of(facts).server.completion, 100);
  // The remote figures are still set in facts, yet the result equals a default ServerSide, so
  // configured decides whether they are passed on.
  facts.configured = false;
  EXPECT_EQ(sync_state_of(facts).server, ServerSide{});
}

// The board tells its listener what the tray shows; the server's figures
// are kept for the status screen without waking the tray, and a new
// publisher (a new Syncthing) makes the old figures unknown.
TEST(SyncStateBoard, keeps_the_server_figures_without_telling_the_tray) {
  SyncStateBoard board;
  std::vector<SyncState> told;
  // told collects what the listener receives, while board.current() shows what is stored. The test
  // compares the two, because an update may reach the second without the first.
  board.listen([&](const SyncState& state) { told.push_back(state); });
  const auto first = board.claim([] { return true; });
  ASSERT_TRUE(first);
  // The second value, 40, is the percentage for the tray; the braces at the end hold the server's
  // figures.
  SyncState state{SyncPhase::syncing, 40, {}, {true, 40, 5000, 3000, 1, 0, false}};
  board.publish(*first, state);
  state.server.need_bytes = 1000;
  // Phase, percentage and text stay as they were, with only the server's part changed. The second
  // publish is therefore stored, but told stays at one entry.
  state.server.completion = 40.9;
  board.publish(*first, state);
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(board.current());
  EXPECT_EQ(board.current()->server, state.server);

  // The second claim succeeds although the first was never given up: a newer claim displaces the
  // older one. It keeps the phase and clears the server's figures without calling the listener.
  const auto second = board.claim([] { return true; });
  ASSERT_TRUE(second);
  EXPECT_EQ(board.current()->phase, SyncPhase::syncing);  // the tray keeps it until told
  EXPECT_FALSE(board.current()->server.known);
  // publish reports false to a displaced claimant and stores nothing. In the watcher tests below,
  // a false from the publish callback is what ends a watch.
  EXPECT_FALSE(board.publish(*first, state));  // the old publisher no longer writes
  EXPECT_FALSE(board.current()->server.known);
  EXPECT_EQ(told.size(), 1u);
}

TEST(ApplyEvent, takes_what_concerns_its_folder_and_its_server) {
  const OurFolder folder{"f1", server};
  struct Case {
    const char* name;
    // The event is applied to the baseline facts, and expect makes the same change by hand. reread
    // is the expected return value: true when the event itself doesn't carry the new facts and the
    // caller has to fetch them again.
    json event;
    void (*expect)(FolderFacts&);
    bool reread;
  };
  // Folder events count only with folder "f1", completion and connection events only with our
  // server's ID; the near misses expect untouched facts. Events with missing or wrongly typed
  // parts must be tolerated as well. The bare completion of 42.5 has no sequence and is taken as
  // it stands, so a missing sequence is not treated as 0.
  const Case cases[] = {
      {"state change",
       {{"type", "StateChanged"}, {"data", {{"folder", "f1"}, {"to", "syncing"}}}},
       [](FolderFacts& f) { f.state = "syncing"; },
       false},
      {"state change to error",
       {{"type", "StateChanged"},
        {"data", {{"folder", "f1"}, {"to", "error"}, {"error", "folder marker missing"}}}},
       [](FolderFacts& f) {
         f.state = "error";
         // The text comes with the event, so the folder's error is known without another request.
         f.error = "folder marker missing";
       },
       false},
      {"another folder's state",
       {{"type", "StateChanged"}, {"data", {{"folder", "f2"}, {"to", "error"}}}},
       [](FolderFacts&) {},
       false},
      {"summary",
       {{"type", "FolderSummary"},
        {"data",
         {{"folder", "f1"},
          {"summary",
           {{"state", "syncing"},
            {"globalBytes", 2000},
            {"inSyncBytes", 500},
            {"needBytes", 1500},
            {"pullErrors", 0}}}}}},
       [](FolderFacts& f) {
         f.state = "syncing";
         f.global_bytes = 2000;
         f.in_sync_bytes = 500;
         f.need_bytes = 1500;
       },
       false},
      {"the server's completion",
       {{"type", "FolderCompletion"}, {"data", {{"folder", "f1"}, {"device", server}, {"completion", 42.5}}}},
       [](FolderFacts& f) { f.remote_completion = 42.5; },
       false},
      {"the server's figures",
       {{"type", "FolderCompletion"},
        {"data",
         {{"folder", "f1"},
          {"device", server},
          {"completion", 60},
          {"globalBytes", 1000},
          {"needBytes", 400},
          {"globalItems", 5},
          {"needItems", 2},
          {"needDeletes", 1},
          {"sequence", 4}}}},
       [](FolderFacts& f) {
         f.remote_completion = 60;
         f.remote_global_bytes = 1000;
         f.remote_need_bytes = 400;
         // globalItems is in the event but has no counterpart among the expected changes here; it
         // matters in the next case, where it stands in for needItems.
         f.remote_need_items = 2;
         f.remote_need_deletes = 1;
       },
       false},
      {"the server's completion before its first index: it lacks everything",
       {{"type", "FolderCompletion"},
        {"data",
         {{"folder", "f1"},
          {"device", server},
          {"completion", 100},
          {"globalBytes", 9},
          {"globalItems", 2},
          {"needBytes", 0},
          {"sequence", 0}}}},
       [](FolderFacts& f) {
         // Sequence 0 means that no index has come from the server, so the reported 100 and
         // needBytes 0 are overruled: completion becomes 0, and all 9 bytes and 2 items count as
         // needed. With globalBytes 0 there is nothing to lack, and the empty folder case below
         // keeps its 100.
         f.remote_completion = 0;
         f.remote_global_bytes = 9;
         f.remote_need_bytes = 9;
         f.remote_need_items = 2;
       },
       false},
      {"the server's completion once it has sent an index",
       {{"type", "FolderCompletion"},
        {"data",
         {{"folder", "f1"}, {"device", server}, {"completion", 100}, {"globalBytes", 9}, {"sequence", 1}}}},
       [](FolderFacts& f) {
         // Only the sequence matters for the difference to the case above: at 1 the reported 100
         // is accepted.
         f.remote_completion = 100;
         f.remote_global_bytes = 9;
       },
       false},
      {"an empty folder is complete before any index",
       {{"type", "FolderCompletion"},
        {"data",
         {{"folder", "f1"}, {"device", server}, {"completion", 100}, {"globalBytes", 0}, {"sequence", 0}}}},
       [](FolderFacts& f) { f.remote_completion = 100; },
       false},
      {"another device's completion",
       {{"type", "FolderCompletion"}, {"data", {{"folder", "f1"}, {"device", "OTHER"}, {"completion", 1}}}},
       [](FolderFacts&) {},
       false},
      {"local changes",
       {{"type", "LocalIndexUpdated"}, {"data", {{"folder", "f1"}, {"items", 1}}}},
       [](FolderFacts& f) { f.remote_pending = true; },
       false},
      {"server gone",
       {{"type", "DeviceDisconnected"}, {"data", {{"id", server}}}},
       [](FolderFacts& f) { f.connected = false; },
       false},
      {"another device gone",
       {{"type", "DeviceDisconnected"}, {"data", {{"id", "OTHER"}}}},
       [](FolderFacts&) {},
       false},
      {"server back: its completion is read",
       {{"type", "DeviceConnected"}, {"data", {{"id", server}}}},
       [](FolderFacts&) {},
       true},
      {"file errors",
       {{"type", "FolderErrors"},
        {"data", {{"folder", "f1"}, {"errors", json::array({{{"path", "a.txt"}, {"error", "denied"}}})}}}},
       [](FolderFacts& f) { f.pull_error = "a.txt: denied"; },
       false},
      {"configuration saved", {{"type", "ConfigSaved"}, {"data", json::object()}}, [](FolderFacts&) {}, true},
      {"not an object", json::array(), [](FolderFacts&) {}, false},
      {"data of the wrong kind", {{"type", "FolderSummary"}, {"data", "x"}}, [](FolderFacts&) {}, false},
  };
  for (const auto& c : cases) {
    FolderFacts facts = idle_connected();
    FolderFacts expected = idle_connected();
    c.expect(expected);
    EXPECT_EQ(apply_event(facts, c.event, folder), c.reread) << c.name;
    // Comparing the whole struct also catches an event that changes a field it should leave alone.
    EXPECT_EQ(facts, expected) << c.name;
  }
}

// The first scan completes when the folder leaves "scanning" for anything
// but an error; Syncthing's folder statistics say the same once read.
TEST(ApplyEvent, the_first_scan_completes_when_the_folder_leaves_scanning) {
  const OurFolder folder{"f1", server};
  const auto changed = [](const char* from, const char* to) {
    return json{{"type", "StateChanged"}, {"data", {{"folder", "f1"}, {"from", from}, {"to", to}}}};
  };
  FolderFacts facts = idle_connected();
  facts.scanned = false;
  // Zero counts make this a new folder about which nothing is known yet, so the phases below
  // depend on scanned and the state, not on byte figures.
  facts.global_bytes = facts.in_sync_bytes = 0;
  // The steps are one sequence applied to the same facts, so their order matters. Leaving
  // "scanning" for "error" does not complete the scan, and neither does another folder's change
  // from scanning to idle. Only our own change from scanning to idle sets scanned, and the rescan
  // after it leaves it set.
  const struct {
    json event;
    bool scanned;
    SyncPhase phase;
  } steps[] = {
      {changed("idle", "scan-waiting"), false, SyncPhase::syncing},
      {changed("scan-waiting", "scanning"), false, SyncPhase::syncing},
      {changed("scanning", "error"), false, SyncPhase::error},  // the path went away mid-scan
      {changed("error", "scanning"), false, SyncPhase::syncing},
      {{{"type", "StateChanged"}, {"data", {{"folder", "f2"}, {"from", "scanning"}, {"to", "idle"}}}},
       false,
       SyncPhase::syncing},
      {changed("scanning", "idle"), true, SyncPhase::up_to_date},
      {changed("idle", "scanning"), true, SyncPhase::up_to_date},  // a rescan takes nothing back
  };
  for (const auto& step : steps) {
    apply_event(facts, step.event, folder);
    EXPECT_EQ(facts.scanned, step.scanned) << step.event.dump();
    EXPECT_EQ(sync_state_of(facts).phase, step.phase) << step.event.dump();
  }

  // "0001-01-01T00:00:00Z" is Go's zero time, which stands for a scan that never happened. A
  // missing folder, a missing or non-text lastScan and a reply that is not an object must all give
  // false and not throw.
  const struct {
    const char* stats;
    bool scanned;
  } reads[] = {
      {R"({"f1":{"lastScan":"2026-12-18T09:31:51Z","lastFile":{}}})", true},
      {R"({"f1":{"lastScan":"0001-01-01T00:00:00Z"}})", false},
      {R"({"f2":{"lastScan":"2026-12-18T09:31:51Z"}})", false},  // ours not started yet
      {R"({"f1":{}})", false},
      {R"({"f1":{"lastScan":7}})", false},
      {"[]", false},
  };
  for (const auto& read : reads) EXPECT_EQ(has_been_scanned(json::parse(read.stats), "f1"), read.scanned) << read.stats;
}

TEST(ApplyEvent, a_clean_summary_clears_file_errors) {
  const OurFolder folder{"f1", server};
  FolderFacts facts = idle_connected();
  facts.pull_error = "a.txt: denied";
  // A summary carries only the number of failed files. With a count of 1 the text from an earlier
  // FolderErrors event is kept, as nothing better is at hand; a count of 0 shows that it no longer
  // holds and clears it.
  apply_event(facts,
              {{"type", "FolderSummary"}, {"data", {{"folder", "f1"}, {"summary", {{"pullErrors", 1}}}}}},
              folder);
  EXPECT_EQ(facts.pull_error, "a.txt: denied");
  apply_event(facts,
              {{"type", "FolderSummary"}, {"data", {{"folder", "f1"}, {"summary", {{"pullErrors", 0}}}}}},
              folder);
  EXPECT_EQ(facts.pull_error, "");
}

// A Syncthing with the folder idle and the server connected, whose stream
// holds one event after the newest (id 7): the server leaves. Later polls
// get no answer until the watch is stopped.
PeerReply scripted_syncthing(const PeerRequest& r) {
  // Cuts off the query, so the comparisons below see the path alone: "/rest/db/status?folder=f1"
  // becomes "/rest/db/status".
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/rest/events") {
    // The trailing & belongs to the match: "since=7&" does not fit since=70. It relies on the
    // watcher putting another parameter after since.
    if (r.target.find("since=0&") != std::string::npos) return {200, R"([{"id":7,"type":"StateChanged"}])"};
    if (r.target.find("since=7&") != std::string::npos) {
      return {200,
              json::array({{{"id", 8}, {"type", "DeviceDisconnected"}, {"data", {{"id", server}}}}}).dump()};
    }
    return {200, "", true};
  }
  if (path == "/rest/config/folders/f1") return {200, R"({"id":"f1"})"};
  if (path == "/rest/db/status") return {200, R"({"state":"idle","globalBytes":10,"inSyncBytes":10})"};
  if (path == "/rest/db/completion") return {200, R"({"completion":100})"};
  // A real scan time marks the folder as scanned. Without it the first published state would be
  // syncing with an unknown percentage, not up_to_date.
  if (path == "/rest/stats/folder") return {200, R"({"f1":{"lastScan":"2026-12-18T09:31:51Z"}})"};
  if (path == "/rest/system/connections") {
    return {200, json({{"connections", {{server, {{"connected", true}}}}}}).dump()};
  }
  return {404, ""};
}

TEST(WatchEvents, reads_the_facts_then_follows_the_stream_from_the_newest_event) {
  Runtime runtime{2};
  ScriptedPeer peer(runtime, scripted_syncthing);
  // The callback runs on the runtime's workers while the test thread reads published, so both
  // sides take this mutex.
  std::mutex mutex;
  std::vector<SyncState> published;
  std::function<bool(const SyncState&)> publish = [&](const SyncState& state) {
    std::lock_guard lock(mutex);
    published.push_back(state);
    return true;
  };
  TaskStop stop =
      runtime.spawn_stoppable("watch", watch_events({runtime, "key", peer.base()}, {"f1", server}, publish));
  // Offline is published before the watch asks for what follows event 8:
  // that long poll is waited for too.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    // Eight requests are one ask for the newest event, five reads of the facts and two long polls.
    // Waiting for published alone could stop the watch before the eighth request was made.
    return published.size() >= 2 && peer.requests().size() >= 8;
  }));
  stop.stop();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(published[0], (SyncState{SyncPhase::up_to_date, 0, {}}));
    EXPECT_EQ(published[1], (SyncState{SyncPhase::offline, 0, {}}));
  }

  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 8u);
  const std::string filter = "events=" + std::string(watched_events);
  std::vector<std::string> targets;
  // Only the first eight are compared, since the wait above guarantees at least that many but sets
  // no upper bound.
  for (std::size_t i = 0; i < 8; ++i) targets.push_back(requests[i].target);
  // The newest event's ID is fetched before the facts. A change that happens during the five reads
  // then has an ID above 7 and arrives with the first poll, whereas reading the facts first could
  // miss it.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/rest/events?" + filter + "&since=0&timeout=0&limit=1",
                         "/rest/config/folders/f1",
                         "/rest/db/status?folder=f1",
                         "/rest/stats/folder",
                         "/rest/db/completion?folder=f1&device=" + std::string(server),
                         "/rest/system/connections",
                         // Up to date: the long wait; then offline, the long wait again.
                         "/rest/events?" + filter + "&since=7&timeout=3600",
                         "/rest/events?" + filter + "&since=8&timeout=3600",
                     }));
  for (const auto& r : requests) EXPECT_EQ(r.headers.at("x-api-key"), "key");
}

// A 200 whose body is no event list (the real Syncthing never sends one)
// fails the poll like no answer: a pause of 1 s, then 2 s, where polling
// again at once would spin. In the first 2.5 s: the newest-event ask and,
// when that one was good, the poll, twice each at most.
TEST(WatchEvents, an_answer_that_is_no_event_list_is_a_failed_poll) {
  struct Case {
    std::string body;
    bool to_the_first_ask;  // else only to the long poll
  };
  const Case cases[] = {
      {"{}", false}, {"null", false}, {R"("events")", false}, {"42", false}, {R"({"events":[]})", false},
      {"{}", true},  {"null", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.to_the_first_ask ? " to the newest-event ask" : " to the long poll"));
    Runtime runtime{2};
    ScriptedPeer peer(runtime, [&c](const PeerRequest& r) {
      // The first ask and the long poll share a path, and only the ask has limit=1. Depending on
      // the case, the bad body goes to one or the other, and everything else gets the normal
      // script.
      const bool ask = r.target.find("limit=1") != std::string::npos;
      if (r.target.starts_with("/rest/events") && (!ask || c.to_the_first_ask)) return PeerReply{200, c.body};
      return scripted_syncthing(r);
    });
    std::atomic<int> published{0};
    std::function<bool(const SyncState&)> publish = [&](const SyncState&) {
      ++published;
      return true;
    };
    TaskStop stop = runtime.spawn_stoppable(
        "watch", watch_events({runtime, "key", peer.base()}, {"f1", server}, publish));
    // If the first try fails at about 0 s, the second follows after 1 s and a third would come at
    // about 3 s, after a further 2 s. A window of 2.5 s therefore has room for two tries, while a
    // loop without pauses would make far more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop.stop();
    int asks = 0;
    int polls = 0;
    for (const auto& r : peer.requests()) {
      // Reads of the facts are left out of the count; the conditional below then picks which of
      // the two counters to raise.
      if (!r.target.starts_with("/rest/events")) continue;
      (r.target.find("limit=1") != std::string::npos ? asks : polls) += 1;
    }
    EXPECT_GE(asks, 1);
    EXPECT_LE(asks, 2);
    // Without a valid newest ID there is nothing to poll from, so a bad first ask must lead to no
    // poll and no published state. Otherwise each of the two rounds may add one of each.
    EXPECT_LE(polls, c.to_the_first_ask ? 0 : 2);
    EXPECT_LE(published.load(), c.to_the_first_ask ? 0 : 2);
  }
}

TEST(WatchEvents, ends_when_it_may_no_longer_publish) {
  Runtime runtime{2};
  ScriptedPeer peer(runtime, scripted_syncthing);
  std::atomic<int> calls{0};
  std::function<bool(const SyncState&)> publish = [&](const SyncState&) {
    ++calls;
    // Refuses the very first state. The watch has to end by itself, since nothing stops it from
    // outside and run() below waits for it to finish.
    return false;
  };
  testing::run(runtime, watch_events({runtime, "key", peer.base()}, {"f1", server}, publish));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(peer.requests().size(), 6u);  // the newest event and the five reads; no poll
}

}  // namespace
}  // namespace pelmor::syncthing
