#include "bridge/arguments.h"
#include "commands/command_bodies.h"
#include "commands/commands.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmor::commands {
namespace {

using SyncBody = std::function<Result<std::string>(Context&, Args)>;
using AsyncBody = std::function<Task<Result<std::string>>(Context&, Args)>;
// Runs here and answers later, on the main thread (a dialog's answer).
using LaterBody = std::function<void(Context&, Args, Reply)>;

struct Command {
  std::string_view name;
  std::vector<std::string_view> keys;      // page argument keys, in parameter order
  std::variant<SyncBody, AsyncBody, LaterBody> body;  // SyncBody, LaterBody run here, AsyncBody on the runtime
  bool main_thread = false;  // dispatched on the main thread: it calls the desktop
};

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"get_local_state", {}, SyncBody(get_local_state)},
      {"login", {"username", "password", "deviceName"}, AsyncBody(login)},
      {"disconnect", {}, AsyncBody(disconnect)},
      {"choose_sync_folder", {}, LaterBody(choose_sync_folder), true},
      {"set_sync_folder", {"folderPath"}, AsyncBody(set_sync_folder)},
      {"open_sync_folder", {}, SyncBody(open_sync_folder), true},
      {"get_sync_status", {}, AsyncBody(get_sync_status)},
      {"force_rescan", {}, AsyncBody(force_rescan)},
      {"sync_anyway", {}, AsyncBody(sync_anyway)},
      {"confirm_deletions", {}, AsyncBody(confirm_deletions)},
      {"restore_deletions", {}, AsyncBody(restore_deletions)},
      {"report_issue", {"message"}, AsyncBody(report_issue)},
      {"check_for_update", {}, AsyncBody(check_for_update)},
      {"install_update", {}, AsyncBody(install_update)},
  };
  return commands;
}

boost::asio::awaitable<void> run_async(std::shared_ptr<Context> context, const Command& command,
                                       bridge::Call call) {
  auto args = bridge::take_args(command.name, command.keys, call.args);
  if (!args) {
    call.reply(fail(args.error()));
    co_return;
  }
  Result<std::string> answer;
  try {
    answer = co_await std::get<AsyncBody>(command.body)(*context, std::move(*args));
  } catch (const std::exception& error) {
    // Every call is answered once, even when a body throws.
    answer = fail(error.what());
  }
  call.reply(std::move(answer));
}

// Runs `command` where its body says: here, or as a task on the runtime.
void run(const std::shared_ptr<Context>& context, const Command& command, bridge::Call call) {
  if (std::holds_alternative<SyncBody>(command.body)) {
    auto args = bridge::take_args(command.name, command.keys, call.args);
    call.reply(args ? std::get<SyncBody>(command.body)(*context, std::move(*args)) : fail(args.error()));
  } else if (std::holds_alternative<LaterBody>(command.body)) {
    auto args = bridge::take_args(command.name, command.keys, call.args);
    if (!args) {
      call.reply(fail(args.error()));
    } else {
      std::get<LaterBody>(command.body)(*context, std::move(*args), std::move(call.reply));
    }
  } else {
    context->runtime.spawn(std::string(command.name), run_async(context, command, std::move(call)));
  }
}

}  // namespace

std::vector<CommandKeys> command_keys() {
  std::vector<CommandKeys> keys;
  for (const Command& command : table()) keys.push_back({command.name, command.keys});
  return keys;
}

bridge::Dispatcher handlers(std::shared_ptr<Context> context) {
  return [context](bridge::Call& call) {
    for (const Command& command : table()) {
      if (command.name != call.name) continue;
      if (!command.main_thread) {
        run(context, command, std::move(call));
        return true;
      }
      // It calls the desktop: on the main thread, and still answered if it throws there.
      context->desktop.post_to_main([context, command = &command, call = std::move(call)]() mutable {
        const bridge::Reply reply = call.reply;
        try {
          run(context, *command, std::move(call));
        } catch (const std::exception& error) {
          reply(fail(error.what()));
        }
      });
      return true;
    }
    return false;
  };
}

}  // namespace pelmor::commands
