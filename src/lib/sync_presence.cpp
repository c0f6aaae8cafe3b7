/*
 * Turns the agent's sync state into what the user sees: the tray's look, the idle inhibitor and
 * desktop notices. The listeners set up in show_sync_state post each change to the main thread,
 * where Presence drops repeats, updates the tray and passes the state to NoticePolicy. The policy
 * does no I/O: it answers with a Step (a notice to show now, a delay to start or stop) that
 * Presence::apply carries out. A lost connection is told only after a delay, whose end goes back
 * to the policy to be judged against the state of that moment.
 */
#include "lib/sync_presence.h"

#include "syncthing/conflicts.h"
#include "util/log.h"
#include "util/test_settings.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace pelmor {
namespace {

namespace asio = boost::asio;
using syncthing::original_of_conflict;

// Main thread only, apart from the board's listener, which only posts.
struct Presence : std::enable_shared_from_this<Presence> {
  // Must be owned by a shared_ptr, since apply calls shared_from_this; the App is held by
  // reference and has to outlive it.
  explicit Presence(shell::App& owner) : app(owner) {}

  void show(const SyncState& state);
  void on_sleep(bool going_to_sleep);
  void apply(const NoticePolicy::Step& step);
  void notify(const Notice& notice) { app.voice().notify(notice); }

  shell::App& app;
  NoticePolicy policy;
  // Empty until the first state arrives, so that one gets through show whatever it is.
  std::optional<SyncState> shown;
  TaskStop delay;
};

// Runs off the main thread, so it takes the episode by value and leaves the policy alone until its
// posted task runs. Holding the shared_ptr keeps Presence alive during the wait.
asio::awaitable<void> tell_when_still_lost(std::shared_ptr<Presence> presence, std::uint64_t episode) {
  asio::steady_timer timer(co_await asio::this_coro::executor, connection_lost_delay());
  co_await timer.async_wait(asio::use_awaitable);  // a stop ends it here
  // A stop can come too late, with this task already queued; on_delay_over therefore checks the
  // episode and the phase again.
  presence->app.post_to_main([presence, episode] {
    if (auto notice = presence->policy.on_delay_over(episode)) presence->notify(*notice);
  });
}

void Presence::show(const SyncState& state) {
  if (shown == state) return;
  shown = state;
  app.voice().show_tray(tray_look(state));
  // Files moving, either way: the idle machine stays awake until they stop
  // or pause.
  app.hold_idle_inhibitor(state.phase == SyncPhase::syncing);
  apply(policy.on_state(state));
}

void Presence::on_sleep(bool going_to_sleep) { apply(policy.on_sleep(going_to_sleep)); }

void Presence::apply(const NoticePolicy::Step& step) {
  if (step.now) notify(*step.now);
  // A start also stops the wait before it, so its handle is not overwritten while it still runs
  // and at most one delay counts.
  if (step.stop_delay || step.start_delay) delay.stop();
  if (step.start_delay) {
    delay = app.runtime().spawn_stoppable("connection-lost delay",
                                          tell_when_still_lost(shared_from_this(), policy.offline_episode()));
  }
}

}  // namespace

TrayLook tray_look(const SyncState& state) {
  switch (state.phase) {
    case SyncPhase::not_set_up:
      return {"not-set-up", "icons/tray-not-set-up.png", "Non configuré"};
    case SyncPhase::syncing:
      // Without a known percentage the text carries no number; with 42 it reads "Synchronisation…
      // 42 %".
      if (state.percent == unknown_percent) return {"syncing", "icons/tray-syncing.png", "Synchronisation…"};
      return {"syncing", "icons/tray-syncing.png",
              "Synchronisation… " + std::to_string(state.percent) + " %"};
    case SyncPhase::up_to_date:
      return {"up-to-date", "icons/tray-up-to-date.png", "À jour"};
    case SyncPhase::offline:
      return {"offline", "icons/tray-offline.png", "Hors ligne"};
    case SyncPhase::error:
      return {"error", "icons/tray-error.png", "Erreur : " + state.error};
    case SyncPhase::paused:
      if (state.pause_for_power) return {"paused", "icons/tray-paused.png", "En pause : économie d'énergie"};
      return {"paused", "icons/tray-paused.png", "En pause : connexion limitée"};
    case SyncPhase::waiting_for_keyring:
      return {"waiting-for-keyring", "icons/tray-paused.png", "En attente du trousseau"};
    case SyncPhase::stopped:
      return {"stopped", "icons/tray-error.png", "Synchronisation arrêtée"};
    case SyncPhase::deletions_held:
      return {"deletions-held", "icons/tray-error.png", "Suppressions en attente"};
    case SyncPhase::folder_missing:
      // In this phase state.error carries the folder, not an error message; on_state's notice
      // relies on the same.
      return {"folder-missing", "icons/tray-error.png", "Dossier introuvable : " + state.error};
  }
  // Reached only by a phase that has no case above.
  return {};
}

// Step has room for one notice, so a later assignment to step.now replaces an earlier one. The
// "told" flags keep a state that is reported again with other details from being announced twice.
NoticePolicy::Step NoticePolicy::on_state(const SyncState& state) {
  Step step;
  // Has to be read before last_ is overwritten on the next line.
  const bool was_offline = last_ && last_->phase == SyncPhase::offline;
  last_ = state;
  switch (state.phase) {
    case SyncPhase::not_set_up:
      first_sync_armed_ = true;
      lost_told_ = false;
      break;
    case SyncPhase::syncing:
    case SyncPhase::up_to_date:
      // The server is back after the user was told it was lost.
      if (lost_told_) step.now = Notice{"Connexion rétablie", "Le serveur est de nouveau joignable."};
      lost_told_ = false;
      break;
    // lost_told_ is kept here: after offline, told, then error, a return to offline starts no
    // second delay, and the next syncing still announces the connection's return.
    case SyncPhase::offline:
    case SyncPhase::error:
    case SyncPhase::stopped:
    case SyncPhase::deletions_held:
    case SyncPhase::folder_missing:
      break;
    case SyncPhase::paused:
    case SyncPhase::waiting_for_keyring:
      // The agent's own pause, or nothing running yet: the server is not lost.
      lost_told_ = false;
      break;
  }
  if (state.phase == SyncPhase::error) {
    if (!error_told_)
      step.now = Notice{"Synchronisation arrêtée", "Le dossier ne se synchronise plus : " + state.error};
    error_told_ = true;
  } else {
    // Any other phase rearms the notice: error, offline, error tells twice, while a changed text
    // within one error tells once.
    error_told_ = false;
  }
  if (state.phase == SyncPhase::offline && !was_offline && !lost_told_) {
    // A new number makes earlier waits stale: if offline episode 1 ends and episode 2 begins, a
    // late task carrying 1 is refused.
    ++episode_;
    step.start_delay = true;
  } else if (state.phase != SyncPhase::offline && was_offline) {
    step.stop_delay = true;
  }
  if (state.phase == SyncPhase::folder_missing) {
    if (!missing_told_)
      step.now = Notice{"Dossier introuvable",
                        "Le dossier « " + state.error +
                            " » est introuvable (disque débranché, dossier renommé ou déplacé ?). Rien ne sera "
                            "supprimé sur le serveur ; la synchronisation reprendra dès que le dossier sera de retour."};
    missing_told_ = true;
  } else {
    missing_told_ = false;
  }
  // Holds are told apart by their start: one begun at 50 is announced once, even if other phases
  // come between, and the next only if it began after 50. Pauses below work the same way.
  if (state.phase == SyncPhase::deletions_held && state.hold_started > hold_told_) {
    hold_told_ = state.hold_started;
    step.now = Notice{"Suppressions en attente",
                      "De nombreux fichiers ont été supprimés du dossier d’un coup. Rien n’est supprimé sur le "
                      "serveur avant votre choix : ouvrez Pelmor Rododor pour les supprimer aussi sur le serveur "
                      "ou les restaurer."};
  }
  if (state.phase == SyncPhase::paused && state.pause_started > pause_told_) {
    pause_told_ = state.pause_started;
    step.now = state.pause_for_power
                   ? Notice{"En pause : économie d'énergie",
                            "La synchronisation reprendra à la fin de l'économie d'énergie."}
                   : Notice{"En pause : connexion limitée",
                            "La synchronisation reprendra quand la connexion ne sera plus limitée."};
  }
  // Armed by not_set_up, so it is told once per set-up. Coming last, it takes the place of a
  // "Connexion rétablie" set above in the same step.
  if (state.phase == SyncPhase::up_to_date && first_sync_armed_) {
    first_sync_armed_ = false;
    step.now = Notice{"Dossier synchronisé", "La première synchronisation du dossier est terminée."};
  }
  return step;
}

NoticePolicy::Step NoticePolicy::on_sleep(bool going_to_sleep) {
  Step step;
  asleep_ = going_to_sleep;
  const bool offline = last_ && last_->phase == SyncPhase::offline;
  if (going_to_sleep) {
    // Time asleep must not count as time offline; waking up still offline starts a full new delay
    // under a new episode.
    step.stop_delay = true;
  } else if (offline && !lost_told_) {
    ++episode_;
    step.start_delay = true;
  }
  return step;
}

std::optional<Notice> NoticePolicy::on_delay_over(std::uint64_t episode) {
  if (episode != episode_ || asleep_ || !last_ || last_->phase != SyncPhase::offline || lost_told_)
    return std::nullopt;
  // Set only once the user is really told, so a shorter outage passes without any notice, its end
  // included.
  lost_told_ = true;
  return Notice{"Connexion perdue", "Le serveur est injoignable depuis plus de deux minutes."};
}

Notice conflict_notice(const std::vector<std::string>& conflict_files) {
  if (conflict_files.size() == 1) {
    return {"Conflit de synchronisation",
            "« " + original_of_conflict(conflict_files.front()) +
                " » a été modifié des deux côtés ; les deux versions sont gardées."};
  }
  return {"Conflit de synchronisation", std::to_string(conflict_files.size()) +
                                            " fichiers ont été modifiés des deux côtés ; les deux versions "
                                            "de chacun sont gardées."};
}

void show_sync_state(shell::App& app, AppState& state) {
  auto presence = std::make_shared<Presence>(app);
  state.sync_state.listen([presence](const SyncState& changed) {
    presence->app.post_to_main([presence, changed] { presence->show(changed); });
  });
  state.sync_state.listen_conflicts([presence, &state](const std::vector<std::string>& files) {
    // The file list is copied into the task, as the reference may not outlast the listener's call.
    // The AppState is captured by reference and must outlive these callbacks.
    presence->app.post_to_main([presence, &state, files] {
      const Notice notice = conflict_notice(files);
      presence->app.voice().notify_with_action(notice, "Ouvrir le dossier", [presence, &state] {
        // Read when the button is pressed, not when the notice appears, so a folder changed in
        // between is the one opened.
        const std::string folder = state.config.copy().sync_folder_path;
        if (folder.empty()) return;
        if (auto opened = presence->app.open_path(folder); !opened)
          Log{"conflict notice"}.say(opened.error());
      });
    });
  });
  app.follow_sleep([presence](bool going_to_sleep) { presence->on_sleep(going_to_sleep); });
  if (!state.config.copy().enrolled) state.sync_state.reset(SyncState{});
}

std::chrono::milliseconds connection_lost_delay() {
  // The "Connexion perdue" notice says two minutes in words; change both together.
  return test_duration("PELMOR_TEST_CONNECTION_LOST_MS", std::chrono::minutes(2));
}

}  // namespace pelmor
