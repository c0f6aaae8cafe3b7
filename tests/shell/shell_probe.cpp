// A small app on the window shell, with a dispatcher of its own, for the
// shell's tests: the bridge's answer paths (main thread, worker, error,
// dropped, doubled), the window's close, and process-level scenarios chosen
// with PROBE_SCENARIO when it runs without a driver. What a scenario does in
// the window process (answering its dialogs) is probe_window_module.cpp,
// which the window process loads as a GTK module.
#include "lib/lib.h"
#include "shell/shell.h"

#include <settings/settings.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace pelmor;
using nlohmann::json;

namespace {

const std::thread::id main_thread = std::this_thread::get_id();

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
    } else if (name == "thread") {
      // Where the shell called the dispatcher.
      call.reply(json(std::this_thread::get_id() == main_thread ? "main" : "worker").dump());
    } else if (name == "thread_main") {
      // A command that goes to the main thread itself, as the desktop's do.
      app->post_to_main([call = std::move(call)] {
        call.reply(json(std::this_thread::get_id() == main_thread ? "main" : "worker").dump());
      });
    } else if (name == "fail") {
      call.reply(fail(call.args.value("text", std::string())));
    } else if (name == "drop") {
      // Takes charge and lets the reply go unanswered.
    } else if (name == "twice") {
      call.reply(std::string("\"first\""));
      call.reply(std::string("\"second\""));
    } else if (name == "throw") {
      throw std::runtime_error("dispatcher threw");
    } else if (name == "confirmed") {
      // The page's confirm() answer, sent by the scenario's script.
      std::string out = std::getenv("PROBE_OUT") ? std::getenv("PROBE_OUT") : "/dev/stdout";
      std::ofstream(out, std::ios::app) << "confirmed " << call.args.dump() << "\n";
      call.reply(std::string("null"));
      app->exit(0);
    } else if (name == "show") {
      // The window is for the main thread.
      app->post_to_main([&app, call = std::move(call)] {
        auto shown = app->show_window("main");
        auto focused = app->focus_window("main");
        call.reply(json(shown.has_value() && focused.has_value()).dump());
      });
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
    // The window process answers the picker as the user would
    // (probe_window_module.cpp).
    app.post_to_main([&app, write] {
      app.pick_folder([&app, write](std::optional<std::string> chosen) {
        write(chosen ? "chosen " + *chosen : "none");
        app.exit(0);
      });
    });
  } else if (scenario == "open_path") {
    app.post_to_main([&app, write] {
      auto opened = app.open_path(std::getenv("PROBE_PATH"));
      write(opened ? "opened" : "failed " + opened.error());
      app.exit(0);
    });
  } else if (scenario == "confirm") {
    // Recorded and answered in the window process (probe_window_module.cpp).
  } else if (scenario == "setup_fails") {
    return fail("setup refused");
  }
  return {};
}

}  // namespace

int main() {
  // The window program of this build, and the scenarios' half in it.
  setenv("PELMOR_WINDOW_EXE", PROBE_WINDOW_EXE, 0);
  setenv("GTK_MODULES", PROBE_WINDOW_MODULE, 1);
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
