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
SyncState syncing(int percent) { return {SyncPhase::syncing, percent, {}}; }
SyncState error(std::string text) { return {SyncPhase::error, 0, std::move(text)}; }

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

TEST(NoticePolicy, no_notice_when_the_connection_returns_within_the_delay) {
  NoticePolicy policy;
  policy.on_state(up_to_date);
  ASSERT_TRUE(policy.on_state(offline).start_delay);
  const auto episode = policy.offline_episode();
  EXPECT_TRUE(policy.on_state(syncing(3)).stop_delay);
  EXPECT_EQ(policy.on_delay_over(episode), std::nullopt);
}

}  // namespace
}  // namespace pelmor
