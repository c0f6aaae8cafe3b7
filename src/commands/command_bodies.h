// The bodies of the commands, one function per command. Each takes the page's
// arguments in the table's order and answers compact JSON text or an error.
#pragma once

#include "commands/commands.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::syncthing {
struct FolderStatus;
}

namespace pelmor::commands {

using Args = std::vector<std::string>;
template <class T>
using Task = boost::asio::awaitable<T>;

using bridge::Reply;

// Run where the call is dispatched, any thread.
Result<std::string> get_local_state(Context& context, Args args);
// Run on the main thread (the desktop's opener).
Result<std::string> open_sync_folder(Context& context, Args args);
// Runs, and answers once the user has answered the picker, on the main thread.
void choose_sync_folder(Context& context, Args args, Reply reply);

// Run on the runtime.
Task<Result<std::string>> login(Context& context, Args args);
Task<Result<std::string>> disconnect(Context& context, Args args);
Task<Result<std::string>> set_sync_folder(Context& context, Args args);
Task<Result<std::string>> get_sync_status(Context& context, Args args);
Task<Result<std::string>> force_rescan(Context& context, Args args);
Task<Result<std::string>> sync_anyway(Context& context, Args args);
Task<Result<std::string>> confirm_deletions(Context& context, Args args);
Task<Result<std::string>> restore_deletions(Context& context, Args args);
Task<Result<std::string>> report_issue(Context& context, Args args);
Task<Result<std::string>> check_for_update(Context& context, Args args);
Task<Result<std::string>> install_update(Context& context, Args args);

// Which folders may not be synchronised: "not_a_directory",
// "home_root_not_allowed", "git_folder_not_allowed", or nothing.
std::optional<std::string_view> reject_reason(const std::string& path);

// The report's diagnostics object, compact, keys in byte order.
std::string diagnostics_text(const LocalConfig& config, const std::optional<syncthing::FolderStatus>& status);

}  // namespace pelmor::commands
