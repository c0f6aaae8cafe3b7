#include "bridge/message.h"

#include "util/json_text.h"

#include <algorithm>
#include <array>

namespace pelmor::bridge {

std::string_view bridge_script() {
  // Answers travel as compact JSON text and are parsed here: handing WebKit a
  // JS object instead loses the key order of the core's records. A rejection
  // arrives as an Error; the page wants the bare text.
  return R"JS((() => {
  const channel = window.webkit.messageHandlers.bridge;
  const text = (error) => (error instanceof Error ? error.message : String(error));
  window.invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return channel.postMessage(message).then(
      (answer) => JSON.parse(answer),
      (error) => { throw text(error); });
  };
})();
)JS";
}

namespace {

// Window, event, menu, tray, path and component commands of the shell. None
// of them is ever granted to the page, apart from the restart.
constexpr std::array<std::string_view, 28> builtins = {
    // windows
    "show_window",
    "hide_window",
    "focus_window",
    "close_window",
    "set_window_title",
    "set_window_size",
    "center_window",
    "minimize_window",
    "maximize_window",
    // application and process control
    "exit",
    "restart_app",
    // events, menus and tray
    "emit",
    "listen",
    "unlisten",
    "set_menu",
    "tray_set_icon",
    "tray_set_menu",
    "tray_set_visible",
    // paths, dialogs and opener
    "resolve_path",
    "pick_folder",
    "message_dialog",
    "open_path",
    "open_url",
    // process launcher
    "spawn",
    "write_stdin",
    "kill",
    // updater
    "updater_check",
    "updater_install",
};

}  // namespace

std::span<const std::string_view> builtin_commands() { return builtins; }

Route route_for(std::string_view name, bool process_control) {
  if (name == restart_command && process_control) return Route::restart;
  if (std::ranges::find(builtins, name) != builtins.end()) return Route::refused;
  return Route::dispatch;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string unanswered_text(std::string_view name) {
  return "command " + std::string(name) + " ended without an answer";
}

Result<Call> parse_message(std::string_view text) {
  auto message = parse_json_text(text);
  if (!message.is_object()) return fail("invalid bridge message: not a JSON object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return fail("invalid bridge message: no command name");
  }
  Call call;
  call.name = cmd->get<std::string>();
  auto args = message.find("args");
  if (args == message.end() || args->is_null()) return call;
  if (!args->is_object()) {
    return fail("invalid args for command `" + call.name + "`: arguments must be a JSON object");
  }
  call.args = std::move(*args);
  return call;
}

}  // namespace pelmor::bridge
