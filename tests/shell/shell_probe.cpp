// A small app on the window shell, with a dispatcher of its own, for the
// shell's tests: the bridge's answer paths (main thread, worker, error,
// dropped, doubled), the window's close, and process-level scenarios chosen
// with PROBE_SCENARIO when it runs without a driver.
#include "lib/lib.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <settings/settings.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace pelmor;
using nlohmann::json;

namespace {

GtkWidget* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_window_get_transient_for(GTK_WINDOW(item->data)) == nullptr &&
        gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

boost::asio::awaitable<void> answer_later(shell::App* app, shell::Call call) {
  boost::asio::steady_timer timer(app->runtime().executor(),
                                  std::chrono::milliseconds(call.args.value("ms", 5)));
  co_await timer.async_wait(boost::asio::use_awaitable);
  call.reply(call.args.dump());
}

shell::Dispatcher probe_dispatcher(shell::App*& app) {
  return [&app](shell::Call& call) -> bool {
    const std::string& name = call.name;
    if (name == "echo") {
      call.reply(call.args.dump());
    } else if (name == "echo_text") {  // answers a JSON text as it was given
      call.reply(call.args.value("text", std::string("null")));
    } else if (name == "echo_later") {
      // Answered from a worker thread after a short timer.
      app->runtime().spawn("probe answer", answer_later(app, std::move(call)));
    } else if (name == "fail") {
      call.reply(fail(call.args.value("text", std::string())));
    } else if (name == "drop") {
      // Takes charge and lets the reply go unanswered.
    } else if (name == "twice") {
      call.reply(std::string("\"first\""));
      call.reply(std::string("\"second\""));
    } else if (name == "throw") {
      throw std::runtime_error("dispatcher threw");
    } else if (name == "request_close") {
      // What the window manager's close button does.
      gtk_window_close(GTK_WINDOW(main_window()));
      call.reply(std::string("null"));
    } else if (name == "window_visible") {
      call.reply(json(gtk_widget_get_visible(main_window()) != 0).dump());
    } else if (name == "confirmed") {
      // The page's confirm() answer, sent by the scenario's script.
      std::string out = std::getenv("PROBE_OUT") ? std::getenv("PROBE_OUT") : "/dev/stdout";
      std::ofstream(out, std::ios::app) << "confirmed " << call.args.dump() << "\n";
      call.reply(std::string("null"));
      app->exit(0);
    } else if (name == "show") {
      auto shown = app->show_window("main");
      auto focused = app->focus_window("main");
      call.reply(json(shown.has_value() && focused.has_value()).dump());
    } else {
      return false;
    }
    return true;
  };
}

// Process-level scenarios, run from the setup hook without a driver.
Status run_scenario(shell::App& app, const std::string& scenario) {
  std::string out = std::getenv("PROBE_OUT") ? std::getenv("PROBE_OUT") : "/dev/stdout";
  auto write = [out](const std::string& text) { std::ofstream(out, std::ios::app) << text << "\n"; };
  if (scenario == "exit") {
    app.exit(std::atoi(std::getenv("PROBE_CODE")));
  } else if (scenario == "restart") {
    // The first run records its pid and restarts; the successor records its
    // own pid, whether its predecessor was gone, and its arguments.
    const char* marker = std::getenv("PROBE_MARKER");
    std::ifstream previous(marker);
    if (!previous) {
      std::ofstream(marker) << getpid();
      write("first " + std::to_string(getpid()));
      app.restart();
    } else {
      int before = 0;
      previous >> before;
      std::string args;
      std::ifstream cmdline("/proc/self/cmdline");
      for (std::string arg; std::getline(cmdline, arg, '\0');) args += " " + arg;
      // Gone, or a zombie that its parent has not reaped yet.
      std::string state;
      std::ifstream stat("/proc/" + std::to_string(before) + "/stat");
      std::getline(stat, state);
      auto close = state.rfind(')');
      bool gone = close == std::string::npos || state.substr(close + 2, 1) == "Z";
      write("successor " + std::to_string(getpid()) + (gone ? " after-exit" : " overlapping") + args);
      app.exit(0);
    }
  } else if (scenario == "pick_accept" || scenario == "pick_cancel") {
    // Answers the folder picker as the user would, once it is up.
    static std::string folder = std::getenv("PROBE_FOLDER") ? std::getenv("PROBE_FOLDER") : "/";
    static bool accept = scenario == "pick_accept";
    // First tick: open the folder in the dialog; next tick: answer it.
    g_timeout_add(
        100,
        [](gpointer) -> gboolean {
          static bool folder_set = false;
          GList* windows = gtk_window_list_toplevels();
          bool answered = false;
          for (GList* item = windows; item != nullptr; item = item->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data)) continue;
            if (!folder_set) {
              gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(item->data), folder.c_str());
              folder_set = true;
            } else {
              gtk_dialog_response(GTK_DIALOG(item->data), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
              answered = true;
            }
          }
          g_list_free(windows);
          return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        nullptr);
    app.post_to_main([&app, write] {
      auto chosen = app.pick_folder();
      write(chosen ? "chosen " + *chosen : "none");
      app.exit(0);
    });
  } else if (scenario == "open_path") {
    app.post_to_main([&app, write] {
      auto opened = app.open_path(std::getenv("PROBE_PATH"));
      write(opened ? "opened" : "failed " + opened.error());
      app.exit(0);
    });
  } else if (scenario == "confirm") {
    // Records the page's confirmation dialog as the user sees it, then
    // answers it with the button labelled PROBE_ANSWER ("close": the
    // dialog's close; any other: not at all, the test's keys answer it).
    g_timeout_add(
        100,
        [](gpointer) -> gboolean {
          GList* windows = gtk_window_list_toplevels();
          bool answered = false;
          for (GList* item = windows; item != nullptr && !answered; item = item->next) {
            if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
              continue;
            GtkDialog* dialog = GTK_DIALOG(item->data);
            char* text = nullptr;
            g_object_get(dialog, "text", &text, nullptr);
            GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
            GtkWidget* accept = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
            GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
            std::string line = std::string("dialog ") + gtk_window_get_title(GTK_WINDOW(dialog)) + "|" +
                               text + "|" + (cancel ? gtk_button_get_label(GTK_BUTTON(cancel)) : "-") + "|" +
                               (accept ? gtk_button_get_label(GTK_BUTTON(accept)) : "-") + "|" +
                               (gtk_window_get_modal(GTK_WINDOW(dialog)) ? "modal" : "modeless") + "|" +
                               (parent == GTK_WINDOW(main_window()) ? "on-main" : "alone");
            g_free(text);
            std::ofstream(std::getenv("PROBE_OUT"), std::ios::app) << line << "\n";
            const std::string answer = std::getenv("PROBE_ANSWER");
            if (answer == "close") {
              gtk_window_close(GTK_WINDOW(dialog));
            } else {
              // A click destroys the dialog and its buttons.
              if (cancel && answer == gtk_button_get_label(GTK_BUTTON(cancel))) {
                gtk_button_clicked(GTK_BUTTON(cancel));
              } else if (accept && answer == gtk_button_get_label(GTK_BUTTON(accept))) {
                gtk_button_clicked(GTK_BUTTON(accept));
              }
            }
            answered = true;
          }
          g_list_free(windows);
          return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        nullptr);
  } else if (scenario == "setup_fails") {
    return fail("setup refused");
  }
  return {};
}

}  // namespace

int main() {
  shell::App* app = nullptr;
  shell::Builder builder;
  builder.process_control();
  builder.invoke_handler(probe_dispatcher(app));
  builder.setup([&app](shell::App& ready) -> Status {
    app = &ready;
    ready.on_close_requested("main", [](shell::App& owner) { (void)owner.hide_window("main"); });
    const char* scenario = std::getenv("PROBE_SCENARIO");
    return scenario ? run_scenario(ready, scenario) : Status{};
  });

  // The agent's own context, under another title unless a scenario looks at
  // what the agent's user sees.
  shell::Context context = app_context();
  const char* scenario = std::getenv("PROBE_SCENARIO");
  if (scenario == nullptr || std::string(scenario) != "confirm") context.window.title = "shell probe";
  auto status = builder.run(context);
  std::fprintf(stderr, "probe: %s\n", status.error().c_str());
  return 3;
}
