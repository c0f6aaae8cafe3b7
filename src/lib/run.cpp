#include "lib/lib.h"

#include "autostart/autostart.h"
#include "commands/commands.h"
#include "creds/config_file.h"
#include "lib/sync_presence.h"
#include "session/network_pause.h"
#include "session/resume.h"
#include "state/app_state.h"
#include "syncthing/key_check.h"
#include "syncthing/own_processes.h"

#include <settings/settings.h>

#include <cstdlib>
#include <memory>

namespace pelmor {
namespace {

// The commands' view of the desktop, over the shell's dialogs and opener.
class ShellDesktop final : public commands::Desktop {
 public:
  explicit ShellDesktop(shell::App& app) : app_(app) {}
  void pick_folder(std::function<void(std::optional<std::string>)> chosen) override {
    app_.pick_folder(std::move(chosen));
  }
  Status open_path(const std::string& path) override { return app_.open_path(path); }
  void post_to_main(std::function<void()> task) override { app_.post_to_main(std::move(task)); }

 private:
  shell::App& app_;
};

// The command context needs the shell's runtime, which exists once the shell
// runs; the setup hook fills it before the page can call anything.
struct CommandSlot {
  std::unique_ptr<ShellDesktop> desktop;
  std::shared_ptr<commands::Context> context;
  bridge::Dispatcher dispatcher;
};

std::string server_url() {
#ifdef PELMOR_AUTOMATION
  // Test builds only: the integration tests point the agent at their own
  // loopback cloud server.
  if (const char* url = std::getenv("PELMOR_TEST_SERVER_URL"); url != nullptr && *url != '\0') return url;
#endif
  return std::string(settings::server_url);
}

void show_main_window(shell::App& app) {
  const std::string_view label = settings::window_label;
  if (!app.has_window(label)) return;
  (void)app.show_window(label);
  (void)app.focus_window(label);
}

}  // namespace

Status run(bool background) {
  shell::Builder builder;
  builder.process_control().single_instance([](shell::App& app, std::vector<std::string> argv, std::string) {
    // An autostart launch while the agent runs asks for nothing to be shown.
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == autostart::background_flag) return;
    }
    // Runs on the guard's bus thread: the window is only touched on the main thread.
    app.post_to_main([&app] { show_main_window(app); });
  });

  auto state = std::make_shared<AppState>(load_config());
  // The API key goes to no one but the Syncthing whose handle is stored,
  // while it runs the file it was started from.
  syncthing::set_supervised_syncthing([state]() -> std::optional<pid_t> {
    return state->enrollment.with([](const Enrollment& enrollment) -> std::optional<pid_t> {
      if (!enrollment.syncthing) return std::nullopt;
      return syncthing::running_as_started(*enrollment.syncthing);
    });
  });

  auto slot = std::make_shared<CommandSlot>();
  builder.invoke_handler([slot](bridge::Call& call) { return slot->dispatcher && slot->dispatcher(call); });
  builder.setup([slot, state](shell::App& app) -> Status {
    slot->desktop = std::make_unique<ShellDesktop>(app);
    slot->context = std::make_shared<commands::Context>(
        commands::Context{app.runtime(), *state, *slot->desktop, app.voice(), server_url()});
    slot->dispatcher = commands::handlers(slot->context);
    if (auto ready = set_up_tray_and_window(app); !ready) return ready;
    show_sync_state(app, *state);
    // A metered network pauses the server's device; the monitor's first
    // answer comes before the resume, so a pause left at quit is judged on it.
    app.follow_metered_network([context = slot->context](bool metered) {
      session::set_network_metered(context->session(), metered);
    });
    // Power saving pauses it the same way.
    app.follow_power_saver([context = slot->context](bool power_saver) {
      session::set_power_saver(context->session(), power_saver);
    });
    // Awake again: the server hears of the device at once, and the folder is
    // looked at afresh.
    app.follow_sleep([context = slot->context](bool going_to_sleep) {
      if (!going_to_sleep) commands::after_wake(context);
    });
    session::resume_enrolled_device(slot->context->session());
    return {};
  });

  shell::Context context = app_context();
  context.window.start_hidden = background;
  return builder.run(std::move(context));
}

shell::Context app_context() {
  shell::Context context;
  context.identifier = std::string(settings::identifier);
  context.version = std::string(settings::version);
  context.window.label = std::string(settings::window_label);
  context.window.title = std::string(settings::window_title);
  context.window.width = settings::window_width;
  context.window.height = settings::window_height;
  context.window.resizable = settings::window_resizable;
  context.window.entry = std::string(settings::page_entry);
  context.content_security_policy = std::string(settings::content_security_policy);
  context.resource_prefix = std::string(settings::resource_prefix);
  context.default_icon =
      std::string(settings::resource_prefix) + "/" + std::string(settings::default_window_icon);
  // The page asks one thing only: whether to disconnect this device.
  context.confirm_cancel_label = "Annuler";
  context.confirm_accept_label = "Déconnecter";
  return context;
}

Status set_up_tray_and_window(shell::App& app) {
  std::vector<shell::MenuItem> menu = {{"show", "Afficher", true}, {"quit", "Quitter", true}};
  auto tray = app.add_tray_icon(std::move(menu), [](shell::App& owner, const std::string& item) {
    if (item == "show")
      show_main_window(owner);
    else if (item == "quit")
      owner.exit(0);
  });
  if (!tray) return tray;

  const std::string label(settings::window_label);
  if (app.has_window(label)) {
    // Closing the window only hides it: the agent keeps syncing in the background.
    app.on_close_requested(label, [label](shell::App& owner) { (void)owner.hide_window(label); });
  }
  return {};
}

}  // namespace pelmor
