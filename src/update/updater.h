// The update component: asks the manifest endpoint for a newer version,
// downloads and verifies the package, and installs it over the running
// installation (install.h). Nothing here restarts the agent.
//
// Threads: check and download are coroutines for the runtime's workers and
// keep no state between calls. set_certificate_locations is for main()
// alone, before any other thread exists.
#pragma once

#include "http/client.h"
#include "runtime/runtime.h"
#include "update/available_update.h"
#include "update/package.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::update {

inline constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view no_valid_release = "Could not fetch a valid release JSON from the remote";

// The largest package the agent downloads.
inline constexpr std::size_t max_package_size = std::size_t{1} << 30;

// "the update package is larger than 1 GiB" (the limit in GiB, MiB or bytes).
std::string package_too_large(std::size_t limit);

struct Settings {
  std::vector<std::string> endpoints;  // tried in order; https only
  std::string public_key;              // Base64 of the minisign public-key file
  std::string current_version;         // the agent's own SemVer
  std::string package_kind;            // "appimage", "deb", "rpm"; anything else: unknown
  http::Fields headers;                // extra request headers
  std::optional<std::chrono::milliseconds> timeout;
  bool allow_insecure_transport = false;
};

// The agent's settings: its one endpoint under the cloud server's base URL,
// the compiled-in key, version and package kind.
Settings agent_settings(std::string_view server_url);

// The settings as read: fails with no_endpoints or insecure_endpoint.
class Updater {
 public:
  static Result<Updater> make(Settings settings);

  // No update (nullopt) when the offered version is not newer. Fails with the
  // texts of the failure table: no_valid_release, the HTTP client's text,
  // the manifest reader's text, or the platform fallback text.
  boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check(Runtime& runtime) const;

  const Settings& settings() const { return settings_; }

 private:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

// Bytes received per chunk with the announced total, and end of transfer.
using ChunkProgress = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using DoneProgress = std::function<void()>;

// The receive buffer of a package download: large pieces mean few
// callbacks and few wake-ups of the runtime for a bulk transfer.
inline constexpr long download_buffer = 512 * 1024;

// The package, written as it arrives to a sealed memory file (no
// `appimage_target`: the deb and rpm procedures) or to a new file beside
// `appimage_target`, and verified against the update's key before it is
// returned: piece by piece as it arrives into the file beside the AppImage,
// or from the memory file once it is fully sealed (nothing can change it
// after that). Fails with
// "`Download request failed with status: 404 Not Found`", package_too_large
// (nothing beyond `limit` is taken), the HTTP client's text, the system's
// text for a file that cannot be made or written, or a signature error
// (minisign.h); a failed download leaves nothing behind.
boost::asio::awaitable<Result<Package>> download(Runtime& runtime, const AvailableUpdate& update,
                                                 ChunkProgress on_chunk, DoneProgress on_done,
                                                 const std::filesystem::path& appimage_target = {},
                                                 std::size_t limit = max_package_size);

// The endpoint text with its placeholders filled in.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            std::string_view package_kind);

// SSL_CERT_FILE and SSL_CERT_DIR, each set to Debian's bundle and directory
// when unset, so TLS connections and child processes find the system's
// authorities. Changes the process environment: call it in main() before
// any thread starts.
void set_certificate_locations();

}  // namespace pelmor::update
