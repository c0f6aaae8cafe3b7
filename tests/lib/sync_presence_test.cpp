// The tray's look for each state and the notices a run of states calls for.
#include "lib/sync_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmor {
namespace {

const SyncState not_set_up{SyncPhase::not_set_up, 0, {}};
const SyncState up_to_date{SyncPhase::up_to_date, 0, {}};
const SyncState offline{SyncPhase::offline, 0, {}};
const SyncState stopped{SyncPhase::stopped, 0, {}};
SyncState syncing(int percent) { return {SyncPhase::syncing, percent, {}}; }
SyncState error(std::string text) { return {SyncPhase::error, 0, std::move(text)}; }
// The agent's pause for a metered network; `started`: which of this run's
// pauses it is, 0 for one found from an earlier run.
SyncState paused(std::uint64_t started) {
  SyncState state{SyncPhase::paused, 0, {}};
  state.pause_started = started;
  return state;
}
// The same pause for power saving alone.
SyncState paused_for_power(std::uint64_t started) {
  SyncState state = paused(started);
  state.pause_for_power = true;
  return state;
}

SyncState held(std::uint64_t started) {
  SyncState state{SyncPhase::deletions_held, 0, {}};
  state.hold_started = started;
  return state;
}
SyncState missing(std::string path) { return {SyncPhase::folder_missing, 0, std::move(path)}; }

TEST(TrayLook, a_french_title_and_an_icon_per_state) {
  const struct {
    SyncState state;
    TrayLook look;
  } cases[] = {
      {not_set_up, {"not-set-up", "icons/tray-not-set-up.png", "Non configuré"}},
      {syncing(43), {"syncing", "icons/tray-syncing.png", "Synchronisation… 43 %"}},
      {up_to_date, {"up-to-date", "icons/tray-up-to-date.png", "À jour"}},
      {offline, {"offline", "icons/tray-offline.png", "Hors ligne"}},
      {error("folder path missing"), {"error", "icons/tray-error.png", "Erreur : folder path missing"}},
      {paused(1), {"paused", "icons/tray-paused.png", "En pause : connexion limitée"}},
      {paused_for_power(1), {"paused", "icons/tray-paused.png", "En pause : économie d'énergie"}},
      {SyncState{SyncPhase::waiting_for_keyring, 0, ""},
       {"waiting-for-keyring", "icons/tray-paused.png", "En attente du trousseau"}},
      {syncing(unknown_percent), {"syncing", "icons/tray-syncing.png", "Synchronisation…"}},
      {stopped, {"stopped", "icons/tray-error.png", "Synchronisation arrêtée"}},
      {held(1), {"deletions-held", "icons/tray-error.png", "Suppressions en attente"}},
      {missing("/media/clé/Pelmor"),
       {"folder-missing", "icons/tray-error.png", "Dossier introuvable : /media/clé/Pelmor"}},
  };
  for (const auto& c : cases) {
    const TrayLook look = tray_look(c.state);
    EXPECT_EQ(look.key, c.look.key);
    EXPECT_EQ(look.icon, c.look.icon);
    EXPECT_EQ(look.title, c.look.title);
  }
}

// The summaries of the notices due at once, state by state.
std::vector<std::string> told(NoticePolicy& policy, const std::vector<SyncState>& states) {
  std::vector<std::string> summaries;
  for (const auto& state : states) {
    if (auto notice = policy.on_state(state).now) summaries.push_back(notice->summary);
  }
  return summaries;
}

TEST(NoticePolicy, first_full_sync_only_of_a_folder_chosen_after_not_set_up) {
  NoticePolicy chosen;
  EXPECT_EQ(told(chosen, {not_set_up, syncing(10), syncing(80), up_to_date}),
            std::vector<std::string>{"Dossier synchronisé"});
  EXPECT_EQ(told(chosen, {syncing(50), up_to_date}), std::vector<std::string>{});

  NoticePolicy resumed;  // an agent started with its folder already shared
  EXPECT_EQ(told(resumed, {syncing(50), up_to_date}), std::vector<std::string>{});

  NoticePolicy disconnected_and_chosen_again;
  EXPECT_EQ(told(disconnected_and_chosen_again, {not_set_up, up_to_date, not_set_up, syncing(1), up_to_date}),
            (std::vector<std::string>{"Dossier synchronisé", "Dossier synchronisé"}));
}

TEST(NoticePolicy, one_error_notice_until_the_error_clears) {
  NoticePolicy policy;
  const auto summaries =
      told(policy, {up_to_date, error("a"), error("b"), error("a"), syncing(5), error("a")});
  EXPECT_EQ(summaries, (std::vector<std::string>{"Synchronisation arrêtée", "Synchronisation arrêtée"}));
  NoticePolicy text;
  EXPECT_EQ(text.on_state(error("folder path missing")).now->body,
            "Le dossier ne se synchronise plus : folder path missing");
}

// A connection that drops while the machine sleeps: the delay counts from
// the wake, so a server back soon after it is never told lost.
TEST(NoticePolicy, no_connection_is_told_lost_across_a_sleep) {
  NoticePolicy policy;
  policy.on_state(up_to_date);
  EXPECT_TRUE(policy.on_sleep(true).stop_delay);
  ASSERT_TRUE(policy.on_state(offline).start_delay);
  const auto asleep = policy.offline_episode();
  EXPECT_EQ(policy.on_delay_over(asleep), std::nullopt);  // runs out while asleep
  const auto woke = policy.on_sleep(false);
  ASSERT_TRUE(woke.start_delay);
  EXPECT_NE(policy.offline_episode(), asleep);
  EXPECT_EQ(policy.on_delay_over(asleep), std::nullopt);
  // Back within the delay after the wake: nothing; lost past it: told.
  EXPECT_TRUE(policy.on_state(up_to_date).stop_delay);
  EXPECT_FALSE(policy.on_sleep(false).start_delay);
  ASSERT_TRUE(policy.on_state(offline).start_delay);
  policy.on_sleep(true);
  ASSERT_TRUE(policy.on_sleep(false).start_delay);
  const auto notice = policy.on_delay_over(policy.offline_episode());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->summary, "Connexion perdue");
}

TEST(NoticePolicy, connection_lost_after_the_delay_once_until_connected_again) {
  NoticePolicy policy;
  policy.on_state(up_to_date);
  auto step = policy.on_state(offline);
  ASSERT_TRUE(step.start_delay);
  const auto first = policy.offline_episode();
  EXPECT_FALSE(step.now);
  ASSERT_TRUE(policy.on_delay_over(first));
  EXPECT_EQ(policy.on_delay_over(first), std::nullopt);

  // Offline again through an error: still the same loss, nothing new.
  policy.on_state(error("x"));
  step = policy.on_state(offline);
  EXPECT_FALSE(step.start_delay);

  // Back, then lost again: a new notice after a new delay.
  EXPECT_TRUE(policy.on_state(up_to_date).stop_delay);
  ASSERT_TRUE(policy.on_state(offline).start_delay);
  EXPECT_NE(policy.offline_episode(), first);
  EXPECT_EQ(policy.on_delay_over(first), std::nullopt);  // an older delay
  const auto notice = policy.on_delay_over(policy.offline_episode());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->summary, "Connexion perdue");
}

// After "Connexion perdue", its return is told once; a loss that was never
// told (back within the delay, or a pause the agent made) has no return.
TEST(NoticePolicy, the_return_of_a_lost_connection_is_told_once) {
  struct Case {
    const char* name;
    std::vector<SyncState> after_the_loss_was_told;
    std::vector<std::string> summaries;
  };
  const Case cases[] = {
      {"back and up to date", {up_to_date, offline, up_to_date}, {"Connexion rétablie"}},
      {"back and syncing, then up to date", {syncing(10), up_to_date}, {"Connexion rétablie"}},
      {"through an error first", {error("x"), up_to_date}, {"Synchronisation arrêtée", "Connexion rétablie"}},
      {"its Syncthing started again meanwhile", {stopped, offline, syncing(3)}, {"Connexion rétablie"}},
      {"the device disconnected", {not_set_up, syncing(3)}, {}},
      {"paused by the agent: that is told instead",
       {paused(1), up_to_date},
       {"En pause : connexion limitée"}},
  };
  for (const auto& c : cases) {
    NoticePolicy policy;
    policy.on_state(up_to_date);
    ASSERT_TRUE(policy.on_state(offline).start_delay);
    ASSERT_TRUE(policy.on_delay_over(policy.offline_episode())) << c.name;
    EXPECT_EQ(told(policy, c.after_the_loss_was_told), c.summaries) << c.name;
  }
  NoticePolicy policy;
  policy.on_state(up_to_date);
  policy.on_state(offline);
  policy.on_delay_over(policy.offline_episode());
  const auto back = policy.on_state(up_to_date).now;
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "Le serveur est de nouveau joignable.");
}

TEST(NoticePolicy, no_notice_when_the_connection_returns_within_the_delay) {
  NoticePolicy policy;
  policy.on_state(up_to_date);
  ASSERT_TRUE(policy.on_state(offline).start_delay);
  const auto episode = policy.offline_episode();
  const auto back = policy.on_state(syncing(3));
  EXPECT_TRUE(back.stop_delay);
  EXPECT_FALSE(back.now);  // never told lost: nothing to say of its return
  EXPECT_EQ(policy.on_delay_over(episode), std::nullopt);
}

TEST(NoticePolicy, a_pause_for_a_metered_network_is_told_once_when_it_starts) {
  const std::string told_pause = "En pause : connexion limitée";
  struct Case {
    const char* name;
    std::vector<SyncState> states;
    std::vector<std::string> summaries;
  };
  const Case cases[] = {
      {"made now", {up_to_date, paused(1)}, {told_pause}},
      {"made now, before any state of Syncthing", {paused(1)}, {told_pause}},
      {"found from an earlier run", {paused(0), up_to_date}, {}},
      {"ends and starts again", {up_to_date, paused(1), up_to_date, paused(2)}, {told_pause, told_pause}},
      {"ends: nothing", {paused(1), syncing(10), up_to_date}, {told_pause}},
      {"the same pause seen again after an error",
       {paused(1), error("x"), paused(1)},
       {told_pause, "Synchronisation arrêtée"}},
      {"for power saving, in its own words", {up_to_date, paused_for_power(1)}, {"En pause : économie d'énergie"}},
      {"the same pause, its reason changed: told once",
       {paused(1), paused_for_power(1), paused(1)},
       {told_pause}},
  };
  for (const auto& c : cases) {
    NoticePolicy policy;
    EXPECT_EQ(told(policy, c.states), c.summaries) << c.name;
  }
}

TEST(NoticePolicy, a_held_deletion_and_a_missing_folder_are_each_told_once) {
  const std::string told_hold = "Suppressions en attente";
  const std::string told_missing = "Dossier introuvable";
  struct Case {
    const char* name;
    std::vector<SyncState> states;
    std::vector<std::string> summaries;
  };
  const Case cases[] = {
      {"a hold, seen again", {up_to_date, held(1), held(1)}, {told_hold}},
      {"a hold, answered, and another", {held(1), up_to_date, held(2)}, {told_hold, told_hold}},
      {"the folder gone, then back, then gone again",
       {up_to_date, missing("/p"), missing("/p"), up_to_date, missing("/p")},
       {told_missing, told_missing}},
      {"a missing folder is no error", {missing("/p"), error("x")}, {told_missing, "Synchronisation arrêtée"}},
  };
  for (const auto& c : cases) {
    NoticePolicy policy;
    EXPECT_EQ(told(policy, c.states), c.summaries) << c.name;
  }
  NoticePolicy policy;
  const auto notice = policy.on_state(missing("/media/clé/Pelmor")).now;
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->body.find("« /media/clé/Pelmor »"), std::string::npos) << notice->body;
  EXPECT_NE(notice->body.find("Rien ne sera supprimé sur le serveur"), std::string::npos) << notice->body;
}

// A held deletion shows over everything Syncthing's watcher publishes but
// "not set up" and a missing folder, and over the agent's pause.
TEST(SyncStateBoard, shows_a_held_deletion_over_the_published_state_and_a_pause) {
  SyncStateBoard board;
  std::vector<SyncState> told;
  board.listen([&](const SyncState& state) { told.push_back(state); });
  const auto owner = board.claim([] { return true; });
  ASSERT_TRUE(owner);
  board.publish(*owner, up_to_date);
  board.set_agent_pause(true, true);
  board.set_deletion_hold(true, true);
  EXPECT_EQ(told.back().phase, SyncPhase::deletions_held);
  EXPECT_EQ(told.back().hold_started, 1u);
  board.publish(*owner, error("disk full"));
  EXPECT_EQ(told.back().phase, SyncPhase::deletions_held);
  board.publish(*owner, missing("/p"));
  EXPECT_EQ(told.back().phase, SyncPhase::folder_missing);
  board.publish(*owner, up_to_date);
  EXPECT_EQ(told.back().phase, SyncPhase::deletions_held);
  board.set_agent_pause(false, false);  // a resume of the device releases nothing
  EXPECT_EQ(told.back().phase, SyncPhase::deletions_held);
  board.set_deletion_hold(false, false);
  EXPECT_EQ(told.back().phase, SyncPhase::up_to_date);
}

TEST(NoticePolicy, a_pause_is_no_lost_connection) {
  NoticePolicy policy;
  policy.on_state(up_to_date);
  EXPECT_TRUE(policy.on_state(offline).start_delay);
  const auto episode = policy.offline_episode();
  // The agent pauses the device before the delay is over: the server is not lost.
  EXPECT_TRUE(policy.on_state(paused(1)).stop_delay);
  EXPECT_FALSE(policy.on_delay_over(episode));
  EXPECT_FALSE(policy.on_state(paused(1)).start_delay);
}

// Neither a stopped Syncthing nor its first scan tells the first sync: the
// notice waits for the folder up to date after both.
TEST(NoticePolicy, the_first_sync_notice_waits_for_up_to_date) {
  NoticePolicy policy;
  EXPECT_EQ(told(policy, {not_set_up, syncing(unknown_percent), stopped, syncing(unknown_percent), syncing(40)}),
            std::vector<std::string>{});
  EXPECT_EQ(told(policy, {up_to_date}), std::vector<std::string>{"Dossier synchronisé"});
}

TEST(ConflictNotice, names_the_original_file_of_one_and_counts_several) {
  const Notice one = conflict_notice({"docs/rapport.sync-conflict-20261217-161500-ABCDEF7.txt"});
  EXPECT_EQ(one.summary, "Conflit de synchronisation");
  EXPECT_EQ(one.body, "« docs/rapport.txt » a été modifié des deux côtés ; les deux versions sont gardées.");
  const Notice three = conflict_notice({"a.sync-conflict-20261217-161500-ABCDEF7.txt",
                                        "b.sync-conflict-20261217-161500-ABCDEF7.txt",
                                        "c.sync-conflict-20261217-161500-ABCDEF7"});
  EXPECT_EQ(three.summary, "Conflit de synchronisation");
  EXPECT_EQ(three.body,
            "3 fichiers ont été modifiés des deux côtés ; les deux versions de chacun sont gardées.");
}

// The board shows the agent's pause over what Syncthing's watcher
// publishes, but never over "not set up" or an error.
TEST(SyncStateBoard, shows_the_agents_pause_over_the_published_state) {
  SyncStateBoard board;
  std::vector<SyncState> told;
  board.listen([&](const SyncState& state) { told.push_back(state); });
  board.set_agent_pause(true, false);  // found from an earlier run, before Syncthing's first state
  EXPECT_TRUE(told.empty());
  const auto owner = board.claim([] { return true; });
  ASSERT_TRUE(owner);
  board.publish(*owner, offline);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.back().phase, SyncPhase::paused);
  EXPECT_EQ(told.back().pause_started, 0u);
  board.publish(*owner, error("disk full"));
  EXPECT_EQ(told.back().phase, SyncPhase::error);
  board.publish(*owner, offline);
  EXPECT_EQ(told.back().phase, SyncPhase::paused);

  board.set_agent_pause(false, false);
  EXPECT_EQ(told.back().phase, SyncPhase::offline);
  board.publish(*owner, up_to_date);
  board.set_agent_pause(true, true);
  EXPECT_EQ(told.back().phase, SyncPhase::paused);
  EXPECT_EQ(told.back().pause_started, 1u);
  EXPECT_TRUE(board.agent_pause());
  board.reset(not_set_up);
  EXPECT_EQ(told.back().phase, SyncPhase::not_set_up);
}

// Within one sync the tray's share never goes back; a new sync starts
// afresh, and a share that means nothing yet is shown without a figure.
TEST(SyncStateBoard, the_share_done_never_goes_back_within_one_sync) {
  SyncStateBoard board;
  std::vector<int> shown;
  board.listen([&](const SyncState& state) {
    shown.push_back(state.phase == SyncPhase::syncing ? state.percent : 100);
  });
  const auto owner = board.claim([] { return true; });
  ASSERT_TRUE(owner);
  for (int percent : {unknown_percent, 6, 5, 4, 8, unknown_percent, 8, 30})
    board.publish(*owner, syncing(percent));
  board.publish(*owner, up_to_date);
  board.publish(*owner, syncing(2));
  EXPECT_EQ(shown, (std::vector<int>{unknown_percent, 6, 8, 30, 100, 2}));
}

// A Syncthing that ended: its watcher's claim ends with the stopped state it
// leaves, which neither the agent's pause nor a late word of it hides.
TEST(SyncStateBoard, the_last_word_of_an_ended_syncthing_ends_its_claim) {
  SyncStateBoard board;
  std::vector<SyncPhase> told;
  board.listen([&](const SyncState& state) { told.push_back(state.phase); });
  const auto first = board.claim([] { return true; });
  ASSERT_TRUE(first);
  board.publish(*first, up_to_date);
  board.set_agent_pause(true, false);
  EXPECT_TRUE(board.publish_last(*first, stopped));
  EXPECT_FALSE(board.publish(*first, up_to_date));
  EXPECT_FALSE(board.publish_last(*first, stopped));
  EXPECT_EQ(board.current()->phase, SyncPhase::stopped);
  const auto second = board.claim([] { return true; });
  ASSERT_TRUE(second);
  EXPECT_EQ(board.current()->phase, SyncPhase::stopped);  // until the new one is read
  board.publish(*second, up_to_date);
  EXPECT_EQ(told, (std::vector<SyncPhase>{SyncPhase::up_to_date, SyncPhase::paused, SyncPhase::stopped,
                                          SyncPhase::paused}));
}

}  // namespace
}  // namespace pelmor
