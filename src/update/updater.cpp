#include "update/updater.h"

#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "util/json_text.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

#include <settings/settings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <strings.h>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace pelmor::update {
namespace {

using nlohmann::json;

const std::string user_agent = "pelmor-connect-updater/" + std::string(settings::version);

bool has_header(const http::Fields& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

http::Fields request_headers(const http::Fields& configured, std::string_view accept) {
  http::Fields headers = configured;
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", std::string(accept));
  if (!has_header(headers, "User-Agent")) headers.emplace_back("User-Agent", user_agent);
  return headers;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Control characters, '+' and bytes outside ASCII.
std::string percent_encode_version(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '+') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string_view known_kind(std::string_view kind) {
  return kind == "appimage" || kind == "deb" || kind == "rpm" ? kind : std::string_view("unknown");
}

namespace asio = boost::asio;

// How far the digest may fall behind the bytes written before it is woken.
constexpr std::uint64_t digest_slice = std::uint64_t{2} << 20;

// The digest of a package taken beside its transfer: the receiving thread
// only writes the pieces into the package's file, and the digest reads
// them back from that file on the runtime's blocking pool, a slice at a
// time, so hashing runs on another core instead of holding up the next
// piece. What is read back is what the file holds; a memory file is
// verified only once fully sealed instead (download).
//
// Shared by the download, the digest and the wake-ups posted to its
// strand, which may outlive the download by an instant.
struct Digest : std::enable_shared_from_this<Digest> {
  Digest(Runtime& runtime, PackageVerifier verifier_given, UniqueFd file)
      : strand(asio::make_strand(runtime.context())),
        wake(strand),
        verifier(std::move(verifier_given)),
        fd(std::move(file)) {}

  // From the receiving side: `total` bytes are in the file.
  void wrote(std::uint64_t total) {
    written.store(total, std::memory_order_release);
    if (total - woken_at >= digest_slice) {
      woken_at = total;
      rouse();
    }
  }
  // The transfer is over, well or not: what is written is all there is.
  void end() {
    ended.store(true, std::memory_order_release);
    rouse();
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer wake;  // waited on by the digest, cancelled to wake it
  PackageVerifier verifier;
  UniqueFd fd;  // a descriptor of the package's own, read from the pool
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> digested{0};
  std::uint64_t woken_at = 0;    // receiving side only
  std::vector<char> block = {};  // the slice being read back, one at a time

 private:
  void rouse() {
    // On the strand, so it lands either before the digest looks at
    // `written` or on the wait that follows: never lost.
    asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
  }
};

// Runs on the Digest's strand until the transfer has ended and everything
// written is digested. Fails only if the file cannot be read back.
asio::awaitable<Status> run_digest(Runtime& runtime, std::shared_ptr<Digest> digest) {
  std::uint64_t done = 0;
  for (;;) {
    // `ended` first: once it is seen, `written` read after it is final.
    const bool ended = digest->ended.load(std::memory_order_acquire);
    const std::uint64_t written = digest->written.load(std::memory_order_acquire);
    if (written > done && (ended || written - done >= digest_slice)) {
      auto slice = [digest, from = done, to = written]() -> Status {
        digest->block.resize(std::size_t{1} << 20);
        return digest_range(digest->verifier, digest->fd.get(), from, to, digest->block);
      };
      Status read = co_await runtime.run_blocking(slice);
      if (!read) co_return read;
      done = written;
      digest->digested.store(done, std::memory_order_release);
      continue;
    }
    if (ended) co_return Status{};
    digest->wake.expires_at(asio::steady_timer::time_point::max());
    co_await digest->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // A download given up (its task stopped) ends its digest too.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return fail(std::string(http::decode_error));
    }
  }
}

// The transfer, then the word to the digest that nothing more comes.
asio::awaitable<Result<http::Response>> transfer_then_end(http::Client& client, http::Request request,
                                                         std::shared_ptr<Digest> digest) {
  auto response = co_await client.send(std::move(request));
  digest->end();
  co_return response;
}

}  // namespace

Settings agent_settings(std::string_view server_url) {
  std::string base(server_url);
  while (base.ends_with('/')) base.pop_back();
  Settings settings;
  settings.endpoints = {base + std::string(settings::updater_endpoint_path)};
  settings.public_key = std::string(settings::updater_pubkey);
  settings.current_version = std::string(settings::version);
  settings.package_kind = std::string(settings::package_kind);
  return settings;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            std::string_view package_kind) {
  const std::string version = percent_encode_version(current_version);
  const std::string_view kind = known_kind(package_kind);
  std::string text(endpoint);
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", "linux");
  replace_all(text, "%7B%7Barch%7D%7D", "x86_64");
  replace_all(text, "%7B%7Bbundle_type%7D%7D", kind);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", "linux");
  replace_all(text, "{{arch}}", "x86_64");
  replace_all(text, "{{bundle_type}}", kind);
  return text;
}

Result<Updater> Updater::make(Settings settings) {
  if (settings.endpoints.empty()) return fail(std::string(no_endpoints));
  if (!settings.allow_insecure_transport) {
    for (const auto& endpoint : settings.endpoints) {
      if (!endpoint.starts_with("https://")) return fail(std::string(insecure_endpoint));
    }
  }
  return Updater(std::move(settings));
}

boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> Updater::check(Runtime& runtime) const {
  const auto headers = request_headers(settings_.headers, "application/json");
  std::optional<std::string> last_error;
  std::optional<std::pair<Manifest, std::string>> found;  // the manifest and its JSON text
  http::Client client(runtime);
  for (const auto& endpoint : settings_.endpoints) {
    const std::string url = expand_endpoint(endpoint, settings_.current_version, settings_.package_kind);
    http::Request request;
    request.url = url;
    request.headers = headers;
    request.timeout = settings_.timeout;
    request.keep_status_on_broken_body = true;
    auto response = co_await client.send(std::move(request));
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status == 204) co_return std::optional<AvailableUpdate>();
    if (!response->ok()) continue;
    if (response->body_error) co_return fail(*response->body_error);
    json value = parse_json_text(response->body);
    if (value.is_discarded()) co_return fail(std::string(http::decode_error));
    auto manifest = read_manifest(value);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    last_error.reset();
    found.emplace(std::move(*manifest), value.dump());
    break;
  }
  if (last_error) co_return fail(*last_error);
  if (!found) co_return fail(std::string(no_valid_release));

  const auto& [manifest, raw] = *found;
  // A manifest without an entry for this installation is an error even when
  // no update is due.
  auto entry = choose_entry(manifest, settings_.package_kind);
  if (!entry) co_return fail(entry.error());

  auto current = parse_version(settings_.current_version);
  if (!current) co_return fail(current.error());
  auto offered = parse_version(manifest.version);
  if (!offered) co_return fail(offered.error());
  if (compare(*offered, *current) != std::strong_ordering::greater)
    co_return std::optional<AvailableUpdate>();

  AvailableUpdate update;
  update.version = manifest.version;
  update.notes = manifest.notes;
  update.pub_date = manifest.pub_date;
  update.url = entry->url;
  update.signature = entry->signature;
  update.raw_manifest = raw;
  update.headers = settings_.headers;
  update.timeout = settings_.timeout;
  update.public_key = settings_.public_key;
  co_return update;
}

boost::asio::awaitable<Result<Package>> download(Runtime& runtime, const AvailableUpdate& update,
                                                 ChunkProgress on_chunk, DoneProgress on_done,
                                                 const std::filesystem::path& appimage_target, std::size_t limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto made = appimage_target.empty() ? Package::in_memory() : Package::beside(appimage_target);
  if (!made) co_return fail(made.error());
  Package package = std::move(*made);
  // Read before the transfer so each piece can be verified as it arrives;
  // a faulty key or signature is still reported after the download's own
  // failures.
  auto verifier = PackageVerifier::make(update.signature, update.public_key);
  std::shared_ptr<Digest> digest;
  if (verifier) {
    UniqueFd reader(::fcntl(package.fd(), F_DUPFD_CLOEXEC, 0));
    if (!reader) co_return fail(os_error_text(errno));
    digest = std::make_shared<Digest>(runtime, std::move(*verifier), std::move(reader));
  }
  // A memory file could be mapped writable through /proc by another process
  // of the user before its first seal, and written through that mapping
  // after any digest taken as it arrives: it is verified from what it holds
  // once fully sealed. A file beside the AppImage is digested beside the
  // transfer.
  bool digest_as_it_arrives = false;
  bool started = false;
  std::optional<std::string> write_error;

  http::Client client(runtime);
  http::Request request;
  request.url = update.url;
  request.headers = request_headers(update.headers, "application/octet-stream");
  request.timeout = update.timeout;
  request.max_body = limit;
  request.on_chunk = std::move(on_chunk);
  request.receive_buffer = download_buffer;
  request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      if (package.in_memory_file() && total && *total <= limit) {
        if (auto reserved = package.reserve(*total); !reserved) {
          write_error = reserved.error();
          return false;
        }
      }
      digest_as_it_arrives = digest && package.written_unchanged();
    }
    if (auto written = package.append(piece); !written) {
      write_error = written.error();
      return false;
    }
    if (digest_as_it_arrives) digest->wrote(package.size());
    return true;
  };
  Result<http::Response> response = fail(std::string(http::decode_error));
  Status digested;
  if (digest) {
    std::tie(response, digested) = co_await (transfer_then_end(client, std::move(request), digest) &&
                                             asio::co_spawn(digest->strand, run_digest(runtime, digest),
                                                            asio::use_awaitable));
  } else {
    response = co_await client.send(std::move(request));
  }
  if (!response) {
    if (write_error) co_return fail(*write_error);
    if (response.error() == http::body_too_large(limit)) co_return fail(package_too_large(limit));
    co_return fail(response.error());
  }
  if (!response->ok()) {
    co_return fail("`Download request failed with status: " + http::status_text(response->status) + "`");
  }
  if (on_done) on_done();
  if (!verifier) co_return fail(verifier.error());
  if (!digested) co_return fail(digested.error());
  if (auto finished = package.finish(); !finished) co_return fail(finished.error());
  // Nothing unverified leaves this function.
  Status verified;
  if (!digest_as_it_arrives) {
    verified = verify_file(digest->verifier, package);
  } else if (digest->digested.load(std::memory_order_acquire) != package.size()) {
    verified = fail(std::string(verification_failed));  // cannot happen: every piece written was digested
  } else {
    verified = digest->verifier.finish();
  }
  if (!verified) co_return fail(verified.error());
  co_return package;
}

std::string package_too_large(std::size_t limit) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  std::string size = limit % (1024 * mib) == 0 ? std::to_string(limit / (1024 * mib)) + " GiB"
                     : limit % mib == 0        ? std::to_string(limit / mib) + " MiB"
                                               : std::to_string(limit) + " bytes";
  return "the update package is larger than " + size;
}

void set_certificate_locations() {
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

}  // namespace pelmor::update
