// The update check and download against the test cloud over real HTTPS on
// loopback, with packages signed by minisign at test time; and the two
// commands over AppState.
#include "update/updater.h"

#include "commands/command_bodies.h"
#include "update/minisign.h"

#include "cloud_server_fixture.h"
#include "recording_voice.h"
#include "run_sync.h"
#include "scoped_env.h"
#include "update_support.h"

#include <settings/settings.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <future>
#include <memory>

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using pelmor::testing::base64;
using pelmor::testing::CloudServer;
using pelmor::testing::header_of;
using pelmor::testing::key_setting;
using pelmor::testing::run_sync;
using pelmor::testing::ScopedEnv;
using pelmor::testing::sign;
using pelmor::testing::TempDir;
using pelmor::testing::write_file;

// Path of the endpoint whose answer the tests set with `release`. They also count requests under
// it, which shows whether a check went on to this endpoint or stopped before it.
constexpr const char* manifest_path = "/downloads/updater/latest.json";

// Fixture for checks and downloads over HTTPS on loopback. The server lives as long as the suite,
// while runtime, environment and scratch directory are new in each test. `check` and `download`
// turn the updater's coroutines into plain calls, so a test reads as settings in, result out.
// `Download` and `UpdateCommands` build on it.
class Update : public ::testing::Test {
 protected:
  // Starting the server once per suite spares each test that cost. The derived fixtures inherit
  // these two static functions, so their suites start and stop a server of their own in the same
  // static member.
  static void SetUpTestSuite() { server_ = std::make_unique<CloudServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // The server outlives the single test, so answers and recorded requests of the test before
    // must go first; several tests count requests exactly.
    server_->reset();
    // Makes the HTTPS client accept the test server's certificate. Without it a check would end in
    // a connection error before any manifest is read.
    env_.set("SSL_CERT_FILE", server_->ca_file());
  }

  CloudServer& server() { return *server_; }

  // A package published at /downloads/<name>; its URL.
  std::string publish(const std::string& name, const std::string& bytes) {
    // The bytes stay in the scratch directory under the published name. Tests rely on that: they
    // sign this very file, or overwrite it after signing to have other bytes served.
    const auto file = dir_ / name;
    write_file(file, bytes);
    server().publish("/downloads/" + name, file.string());
    return server().url() + "/downloads/" + name;
  }

  // Valid settings with a single endpoint and the development key. They are returned by value, so
  // a test changes the one field it is about and leaves the rest valid.
  Settings settings(std::string current = "1.0.0", std::string kind = "appimage") {
    Settings s;
    s.endpoints = {server().url() + manifest_path};
    s.public_key = key_setting(testing::dev_public_key());
    s.current_version = std::move(current);
    s.package_kind = std::move(kind);
    return s;
  }

  // Folds two failures into one: settings refused by `make` and a check that went wrong. A success
  // still has two meanings, as an empty optional says that no update is due. The updater is a
  // local here and outlives the coroutine, because `run_sync` returns only with the result.
  Result<std::optional<AvailableUpdate>> check(Settings s) {
    auto updater = Updater::make(std::move(s));
    if (!updater) return fail(updater.error());
    return run_sync(runtime_, updater->check(runtime_));
  }

  // The verified package's bytes, from a sealed memory file (no `target`)
  // or from the new file beside `target`.
  Result<std::string> download(const AvailableUpdate& update, std::size_t limit = max_package_size,
                               const fs::path& target = {}) {
    // The qualification is needed: inside the class the plain name would find this member function
    // instead of the free one. The parameter called `update` does not get in the way, since a name
    // before `::` is looked up among namespaces and types only.
    auto package = run_sync(runtime_, update::download(runtime_, update, {}, {}, target, limit));
    if (!package) return fail(package.error());
    if (target.empty()) {
      EXPECT_TRUE(package->in_memory_file());
      // The first three seals fix content and length; F_SEAL_SEAL fixes the set of seals itself.
      // The comparison is with the whole mask, so one missing seal fails the test.
      const int seals = fcntl(package->fd(), F_GET_SEALS);
      EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
                F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    } else {
      EXPECT_EQ(package->path().parent_path(), target.parent_path());
    }
    // Reads the package back in full. The package object dies on return, and its file with it, so
    // callers can look for leftovers as soon as this function is done.
    return package->head(package->size());
  }

  // A manifest offering `version` for every package kind.
  json offer(const std::string& version, const std::string& url = "https://127.0.0.1/p",
             const std::string& sig = "c2ln") {
    // Uses the general platform key, which the lookup tries for the specific package kinds too, so
    // one offer serves them all. A check neither fetches the URL nor verifies the signature, which
    // is why the defaults are enough for tests that stop at the check.
    return {{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}};
  }

  static std::unique_ptr<CloudServer> server_;
  Runtime runtime_{2};
  ScopedEnv env_;
  TempDir dir_;
};
std::unique_ptr<CloudServer> Update::server_;

// --- the check loop

TEST_F(Update, status_204_means_no_update_at_once) {
  server().script({{"method", "GET"}, {"path", "/first.json"}, {"status", 204}});
  // A newer version waits at the second endpoint, so a check that wrongly went on after the 204
  // would return an offer and fail the test.
  server().release(offer("9.0.0"));
  auto s = settings();
  s.endpoints = {server().url() + "/first.json", server().url() + manifest_path};
  auto result = check(s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_TRUE(server().requests_to(manifest_path).empty());
}

// Sorts answers into those that let the check go on to the next endpoint (an error status, a
// manifest with missing fields) and those that end it at once (a body that cannot be decoded as
// JSON).
TEST_F(Update, endpoint_answers_decide_the_check) {
  struct Case {
    const char* name;
    json first;  // the first endpoint's scripted answer; the second serves a valid offer unless `second_dead`
    bool second_serves;
    std::string expect_error;  // empty: an update found
  };
  const std::string no_url = "the `url` field was not set on the updater response";
  // The two "then nothing" cases show which error survives when the last endpoint has no offer
  // either: a 404 leaves just the general "no valid release", while a manifest that was read and
  // found wanting is remembered and reported.
  const std::vector<Case> cases = {
      {"404 then nothing", {{"status", 404}}, false, std::string(no_valid_release)},
      {"404 then an offer", {{"status", 404}}, true, ""},
      {"500 then an offer", {{"status", 500}, {"body", "oops"}}, true, ""},
      {"a bad manifest then nothing", {{"status", 200}, {"body", {{"version", "2.0.0"}}}}, false, no_url},
      {"a bad manifest then an offer", {{"status", 200}, {"body", {{"version", "2.0.0"}}}}, true, ""},
      {"not JSON ends the check",
       {{"status", 200}, {"body", "<html>"}},
       true,
       std::string(http::decode_error)},
      {"a body cut short ends the check",
       {{"status", 200}, {"body", "{\"ver"}, {"cut_body", true}},
       true,
       std::string(http::decode_error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in the loop as well: an offer released for one case would otherwise still be served
    // at the second endpoint in a case that expects nothing there.
    server().reset();
    // A copy, because the table is const; the method and path are the same for all cases and are
    // added here.
    json answer = c.first;
    answer["method"] = "GET";
    answer["path"] = "/first.json";
    server().script(answer);
    if (c.second_serves) server().release(offer("2.0.0"));
    auto s = settings();
    s.endpoints = {server().url() + "/first.json", server().url() + manifest_path};
    auto result = check(s);
    if (c.expect_error.empty()) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->version, "2.0.0");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expect_error);
    }
    // In both decode cases the second endpoint has a valid offer ready. The error alone would not
    // show that it was left alone, so the requests are checked as well.
    if (c.expect_error == http::decode_error) {
      EXPECT_TRUE(server().requests_to(manifest_path).empty());
    }
  }
}

TEST_F(Update, unreachable_endpoint_is_the_error_unless_a_later_one_answers) {
  // The whole dead URL is kept, as the expected error is built from it.
  const std::string dead = testing::dead_url() + manifest_path;
  auto s = settings();
  s.endpoints = {dead};
  auto alone = check(s);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), http::send_error(dead));

  server().release(offer("2.0.0"));
  // The dead endpoint stays first. Its error must be dropped once the later endpoint answers, not
  // returned beside or instead of the offer.
  s.endpoints = {dead, server().url() + manifest_path};
  auto then_offer = check(s);
  ASSERT_TRUE(then_offer) << then_offer.error();
  EXPECT_TRUE(*then_offer);
}

TEST_F(Update, settings_need_an_https_endpoint) {
  auto s = settings();
  s.endpoints = {};
  EXPECT_EQ(Updater::make(s).error(), "Updater does not have any endpoints set.");
  // A good endpoint in front does not help: one address without https is enough for the settings
  // to be refused, before any request is sent.
  s.endpoints = {server().url() + manifest_path, "http://127.0.0.1:1/latest.json"};
  EXPECT_EQ(Updater::make(s).error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST_F(Update, request_carries_accept_user_agent_and_expanded_placeholders) {
  // Offers less than the current 1.0.0+build.7, since a version without build metadata sorts below
  // the same one with it. The check therefore finds nothing due, and the assertion below asks just
  // that it ran without error; the request is what matters here.
  server().release(offer("1.0.0"));
  auto s = settings("1.0.0+build.7", "deb");
  // Placeholders occur in both spellings, plain braces and percent-encoded ones (%7B%7B), as a URL
  // may have been encoded on its way into the settings. `arch` occurs twice to show that replacing
  // does not stop at the first match.
  s.endpoints = {
      server().url() + manifest_path +
      "?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&b=%7B%7Bbundle_type%7D%7D&again={{arch}}"};
  ASSERT_TRUE(check(s));
  const auto requests = server().requests_to(manifest_path);
  ASSERT_EQ(requests.size(), 1u);
  // The plus sign of 1.0.0+build.7 must arrive as %2B, because a bare plus in a query is commonly
  // read as a space.
  EXPECT_EQ(requests[0]["path"],
            std::string(manifest_path) + "?v=1.0.0%2Bbuild.7&t=linux&a=x86_64&b=deb&again=x86_64");
  EXPECT_EQ(header_of(requests[0], "Accept"), "application/json");
  EXPECT_TRUE(header_of(requests[0], "User-Agent").starts_with("pelmor-connect-updater/"));
  // An empty package kind becomes the word "unknown", so the URL is not left with an empty
  // segment.
  EXPECT_EQ(expand_endpoint("https://h/{{bundle_type}}", "1.0.0", ""), "https://h/unknown");
}

// --- versions

TEST_F(Update, offered_version_against_the_current_one) {
  struct Case {
    std::string current, offered;
    std::optional<std::string> due;  // the offer's version when due
  };
  // Leading v's are stripped, and the version comes back without them. Build metadata takes part
  // in the order, so 1.2.0+1 to 1.2.0+2 is an update. Numeric identifiers compare as numbers (+9
  // is below +10, alpha.2 below alpha.10) and sort below those with letters (+9 below +a). A
  // prerelease sorts below its release: 1.3.0 refuses 1.3.0-beta, and 1.3.0-beta takes 1.3.0.
  const std::vector<Case> cases = {
      {"1.0.0", "v1.2.0", "1.2.0"},
      {"1.0.0", "vv1.2.0", "1.2.0"},
      {"1.2.0", "1.2.0", std::nullopt},
      {"1.2.0", "v1.2.0", std::nullopt},
      {"1.2.0", "1.1.9", std::nullopt},
      {"1.2.0+1", "1.2.0+2", "1.2.0+2"},
      {"1.2.0+2", "1.2.0+1", std::nullopt},
      {"1.2.0", "1.2.0+1", "1.2.0+1"},
      {"1.2.0+9", "1.2.0+10", "1.2.0+10"},
      {"1.2.0+9", "1.2.0+a", "1.2.0+a"},
      {"1.3.0", "1.3.0-beta", std::nullopt},
      {"1.3.0-beta", "1.3.0", "1.3.0"},
      {"1.3.0-alpha.2", "1.3.0-alpha.10", "1.3.0-alpha.10"},
      {"1.3.0-alpha.10", "1.3.0-alpha.beta", "1.3.0-alpha.beta"},
      {"1.9.0", "1.10.0", "1.10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.offered);
    server().release(offer(c.offered));
    auto result = check(settings(c.current));
    // An offer that is not newer is still a successful check; the difference shows in the optional
    // alone, which is compared next.
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->has_value(), c.due.has_value());
    if (c.due) {
      EXPECT_EQ((*result)->version, *c.due);
    }
  }
}

TEST_F(Update, manifest_reading) {
  // A complete platform entry shared by the cases, so that each manifest differs from a valid one
  // just in the field under test.
  const json entry = {{"url", "https://127.0.0.1/p"}, {"signature", "c2ln"}};
  struct Case {
    const char* name;
    json manifest;
    std::string expect;  // the error, or "notes=<notes>" / "url=<url>"
  };
  // Both manifest forms are covered: a `platforms` map, and the dynamic form with `url` and
  // `signature` at the top level. Where both occur, the map decides. `pub_date` is validated
  // although no result shows it: 29 February passes in 2024, a leap year, also with second 60, a
  // fraction and an offset, but is out of range in 2023. A date without a zone is refused as cut
  // short.
  const std::vector<Case> cases = {
      {"name for version", {{"name", "v2.0.0"}, {"platforms", {{"linux-x86_64", entry}}}}, "notes="},
      {"notes",
       {{"version", "2.0.0"}, {"notes", "Corrections"}, {"platforms", {{"linux-x86_64", entry}}}},
       "notes=Corrections"},
      {"dynamic form",
       {{"version", "2.0.0"}, {"url", "https://127.0.0.1/dyn"}, {"signature", "c2ln"}},
       "url=https://127.0.0.1/dyn"},
      {"platforms win over the top level",
       {{"version", "2.0.0"}, {"url", "https://127.0.0.1/top"}, {"platforms", {{"linux-x86_64", entry}}}},
       "url=https://127.0.0.1/p"},
      {"dynamic form without signature",
       {{"version", "2.0.0"}, {"url", "https://127.0.0.1/dyn"}},
       "the `signature` field was not set on the updater response"},
      {"no version",
       {{"platforms", {{"linux-x86_64", entry}}}},
       "the `version` field was not set on the updater response"},
      {"bad version",
       {{"version", "2.0"}, {"platforms", {{"linux-x86_64", entry}}}},
       "invalid value for `version`: unexpected end of input while parsing patch version number"},
      {"pub_date",
       {{"version", "2.0.0"},
        {"pub_date", "2024-02-29T23:59:60.5+01:00"},
        {"platforms", {{"linux-x86_64", entry}}}},
       "notes="},
      {"bad pub_date",
       {{"version", "2.0.0"}, {"pub_date", "2023-02-29T10:00:00Z"}, {"platforms", {{"linux-x86_64", entry}}}},
       "invalid value for `pub_date`: input is out of range"},
      {"pub_date without zone",
       {{"version", "2.0.0"}, {"pub_date", "2024-05-01T10:00:00"}, {"platforms", {{"linux-x86_64", entry}}}},
       "invalid value for `pub_date`: premature end of input"},
      {"pub_date not a date",
       {{"version", "2.0.0"}, {"pub_date", "yesterday"}, {"platforms", {{"linux-x86_64", entry}}}},
       "invalid value for `pub_date`: input contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().release(c.manifest);
    auto result = check(settings());
    // The prefix tells success from failure. "notes=" with nothing behind it means that the check
    // succeeds and the notes are empty or absent. The offsets 6 and 4 below are the lengths of the
    // two prefixes.
    if (c.expect.starts_with("notes=") || c.expect.starts_with("url=")) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(*result);
      if (c.expect.starts_with("notes=")) {
        EXPECT_EQ((*result)->notes.value_or(""), c.expect.substr(6));
      } else {
        EXPECT_EQ((*result)->url, c.expect.substr(4));
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expect);
    }
  }
}

// The entry for the exact package kind comes first, then the general one for the architecture. An
// entry for a different kind is not taken: an rpm installation must not be offered the deb.
TEST_F(Update, platform_entry_for_the_package_kind) {
  const auto entry = [](const std::string& url) { return json{{"url", url}, {"signature", "c2ln"}}; };
  // The message lists the keys in the order they were tried, so this text also pins the order of
  // the lookup.
  const std::string rpm_missing =
      "None of the fallback platforms `[\"linux-x86_64-rpm\", \"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  struct Case {
    std::string kind;
    json platforms;
    std::string version;
    std::string expect;  // chosen url, or the error
  };
  // The three rpm cases offer a newer, an equal and an older version than the current 1.0.0 and
  // expect the same error: a missing entry is reported even where no update would be due. For the
  // kind "unknown" there is no specific key, so its message names the general one alone.
  const std::vector<Case> cases = {
      {"appimage", {{"linux-x86_64", entry("https://h/any")}}, "2.0.0", "https://h/any"},
      {"deb", {{"linux-x86_64", entry("https://h/any")}}, "2.0.0", "https://h/any"},
      {"rpm", {{"linux-x86_64", entry("https://h/any")}}, "2.0.0", "https://h/any"},
      {"unknown", {{"linux-x86_64", entry("https://h/any")}}, "2.0.0", "https://h/any"},
      {"deb",
       {{"linux-x86_64", entry("https://h/any")}, {"linux-x86_64-deb", entry("https://h/deb")}},
       "2.0.0",
       "https://h/deb"},
      {"rpm", {{"linux-x86_64-deb", entry("https://h/deb")}}, "2.0.0", rpm_missing},
      {"rpm", {{"linux-x86_64-deb", entry("https://h/deb")}}, "1.0.0", rpm_missing},
      {"rpm", {{"linux-x86_64-deb", entry("https://h/deb")}}, "0.1.0", rpm_missing},
      {"unknown",
       {{"linux-x86_64-appimage", entry("https://h/ai")}},
       "2.0.0",
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.platforms.dump() + " " + c.version);
    server().release({{"version", c.version}, {"platforms", c.platforms}});
    auto result = check(settings("1.0.0", c.kind));
    if (c.expect.starts_with("https://")) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->url, c.expect);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expect);
    }
  }
}

// --- download and verification

class Download : public Update {
 protected:
  // An offer for `bytes`, signed with `key` ("Ed" when legacy).
  AvailableUpdate offer_for(const std::string& name, const std::string& bytes,
                            const fs::path& key = testing::dev_secret_key(), bool legacy = false) {
    // The steps depend on each other: `publish` writes the file that `sign` reads, and the
    // manifest needs both the URL and the signature. The offer then comes out of a real check, so
    // the download gets what the updater itself would pass on.
    const std::string url = publish(name, bytes);
    const std::string signature = sign(dir_ / name, key, legacy);
    // The dynamic form of the manifest, without a `platforms` map; the URL and signature apply
    // whatever the package kind.
    server().release({{"version", "2.0.0"}, {"url", url}, {"signature", signature}});
    auto found = check(settings());
    // Throws instead of using ASSERT_TRUE, which gtest allows only in functions that return void.
    if (!found || !*found) throw std::runtime_error("no offer");
    return **found;
  }
  // Random content, so that two packages never agree by chance and a misplaced or repeated piece
  // shows up in the comparison.
  std::string package_bytes(std::size_t size = 300000) {
    std::string bytes(size, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }
};

TEST_F(Download, verifies_prehashed_and_legacy_signatures) {
  // A directory of its own for the installed program. The published packages and signatures lie
  // one level up, so the count of entries here is exactly one as long as nothing is left behind.
  fs::create_directories(dir_ / "apps");
  const fs::path target = dir_ / "apps" / "Pelmor.AppImage";
  write_file(target, "old agent");
  for (bool legacy : {false, true}) {
    for (bool beside : {false, true}) {
      SCOPED_TRACE(std::string(legacy ? "Ed" : "ED") + (beside ? ", beside the AppImage" : ", in memory"));
      // The four rounds use two file names, each one twice. Without the reset the second round of
      // a name would see two requests where it asserts one.
      server().reset();
      // Several MiB: many pieces, each taken into the digest as it comes.
      const std::string bytes = package_bytes(5 << 20);
      const auto update =
          offer_for(legacy ? "legacy.AppImage" : "hashed.AppImage", bytes, testing::dev_secret_key(), legacy);
      // Confirms that minisign really produced the form this round is about; otherwise both values
      // of `legacy` could pass through the same code.
      EXPECT_EQ(read_signature_text(update.signature)->prehashed, !legacy);
      // An empty path asks for the memory file, a real one for a new file in the target's
      // directory.
      auto got = download(update, max_package_size, beside ? target : fs::path());
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, bytes);
      const auto request =
          server().requests_to(legacy ? "/downloads/legacy.AppImage" : "/downloads/hashed.AppImage");
      ASSERT_EQ(request.size(), 1u);
      EXPECT_EQ(header_of(request[0], "Accept"), "application/octet-stream");
      // The package dropped without an installation takes its file along.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "apps"), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(Download, refuses_what_the_key_did_not_sign) {
  const std::string bytes = package_bytes();
  {
    SCOPED_TRACE("another key");
    // The new pair has its own key id, so the refusal names the different key rather than a failed
    // verification. The package bytes themselves are unchanged.
    const auto other = testing::make_key_pair(dir_.path(), "other");
    auto got = download(offer_for("other.AppImage", bytes, other));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The signature was created with a different key than the one provided");
  }
  fs::create_directories(dir_ / "apps");
  const fs::path target = dir_ / "apps" / "Pelmor.AppImage";
  write_file(target, "old agent");
  for (bool legacy : {false, true}) {
    for (bool beside : {false, true}) {
      SCOPED_TRACE(std::string(legacy ? "one byte changed, Ed" : "one byte changed, ED") +
                   (beside ? ", beside the AppImage" : ", in memory"));
      // The offer is made, and with it the signature, before the file is changed below. The other
      // way round, the signature would fit the changed bytes.
      auto update = offer_for("changed.AppImage", bytes, testing::dev_secret_key(), legacy);
      std::string changed = bytes;
      // Flips a single bit at offset 150000 of 300000. The length stays the same, so nothing but
      // the signature can notice the change.
      changed[bytes.size() / 2] ^= 0x01;
      write_file(dir_ / "changed.AppImage", changed);
      auto got = download(update, max_package_size, beside ? target : fs::path());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "The signature verification failed");
      // Nothing of the refused package stays beside the installation.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "apps"), fs::directory_iterator()), 1);
      // The installed program must be untouched as well: a refused package may not have been
      // written over it at any point.
      EXPECT_EQ(testing::read_file(target), "old agent");
    }
  }
  {
    SCOPED_TRACE("trusted comment changed");
    auto update = offer_for("comment.AppImage", bytes);
    auto text = *decode_base64(update.signature);
    // Only the trusted comment changes, by six letters for six. The package and its own signature
    // still match; the refusal comes from the second signature in the file, which covers the
    // comment.
    text.replace(text.find("pelmor test release"), 6, "PELMOR");
    update.signature = base64(text);
    auto got = download(update);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The signature verification failed");
  }
}

TEST_F(Download, the_memory_file_cannot_be_changed_through_proc_while_it_fills) {
  // At the first piece, the memory file is opened again through
  // /proc/self/fd, as another process of the user could, and written,
  // mapped writable and truncated. With an announced length every attempt
  // is refused and the package comes through; without one the write lands
  // before the seal, and the verification of the sealed file refuses it.
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const auto& c : std::vector<Case>{{"announced length", false}, {"no length", true}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes = package_bytes(4 << 20);
    write_file(dir_ / "target.deb", bytes);
    server().publish("/downloads/target.deb", (dir_ / "target.deb").string(), c.chunked);
    // Filled in by hand, without a check: the download needs just the URL, key and signature.
    AvailableUpdate update;
    update.url = server().url() + "/downloads/target.deb";
    update.public_key = key_setting(testing::dev_public_key());
    update.signature = sign(dir_ / "target.deb");
    std::vector<std::string> outcomes;
    // The callback comes again for later pieces, but the attempt belongs to the first, while most
    // of the package is still to come.
    bool tried = false;
    auto attack = [&](std::size_t, std::optional<std::uint64_t>) {
      if (tried) return;
      tried = true;
      for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may close between the listing and this read; the error code then leaves an
        // empty path, which does not match. The link of a memory file starts with "/memfd:" and
        // the name given when it was created.
        if (!fs::read_symlink(fd.path(), ec).string().starts_with("/memfd:pelmor-update")) continue;
        // Opening the link makes a new open file with its own access mode on the same memory. The
        // open is expected to succeed in both cases; what is refused comes afterwards, at the
        // write, the mapping and the resize.
        const int handle = open(fd.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(handle, 0);
        // Writes at offset 0 without moving a file position. Four bytes are enough to make the
        // package differ from the signed one.
        outcomes.push_back(pwrite(handle, "EVIL", 4, 0) == 4 ? "written" : "write refused");
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
        outcomes.push_back(map == MAP_FAILED ? "mapping refused" : "mapped");
        // The mapping must go before the download continues: the kernel refuses to add a write
        // seal while a shared writable mapping exists, and the round would then end in a different
        // error.
        if (map != MAP_FAILED) munmap(map, 4096);
        // 1 GiB, far more than the 4 MiB package, so this tries to make the file longer and not to
        // cut it.
        outcomes.push_back(ftruncate(handle, 1 << 30) == 0 ? "grown" : "growth refused");
        close(handle);
        break;  // the agent may hold several descriptors of it: all open the one file
      }
    };
    auto package = run_sync(runtime_, update::download(runtime_, update, attack, {}));
    // The list is compared in the order of the attempts. Without an announced length all three
    // succeed, so it is the verification alone that stops the package; with one, none succeeds and
    // the bytes arrive as published.
    if (c.chunked) {
      EXPECT_EQ(outcomes, (std::vector<std::string>{"written", "mapped", "grown"}));
      ASSERT_FALSE(package);
      EXPECT_EQ(package.error(), "The signature verification failed");
    } else {
      EXPECT_EQ(outcomes, (std::vector<std::string>{"write refused", "mapping refused", "growth refused"}));
      ASSERT_TRUE(package) << package.error();
      EXPECT_EQ(package->head(package->size()).value(), bytes);
    }
  }
}

TEST_F(Download, status_outside_2xx_is_framed_in_backticks) {
  // The signature stays empty on purpose: the bad status must be what is reported, not a complaint
  // about the signature.
  AvailableUpdate update;
  update.url = server().url() + "/downloads/missing.AppImage";
  update.public_key = key_setting(testing::dev_public_key());
  auto got = download(update);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "`Download request failed with status: 404 Not Found`");
}

TEST_F(Download, a_body_over_the_limit_is_refused) {
  AvailableUpdate update;
  // One offer is reused for both halves; the URL changes in between, and the signature is added
  // when bytes really have to be verified.
  update.public_key = key_setting(testing::dev_public_key());
  update.url = server().url() + "/downloads/huge.AppImage";
  // Announced: refused before any of it is held.
  server().script({{"method", "GET"},
                   {"path", "/downloads/huge.AppImage"},
                   {"status", 200},
                   {"body", "x"},
                   {"content_length", 3LL << 30}});
  // Runs with the default limit of 1 GiB against an announced 3 GiB. The body is a single byte, so
  // the refusal can only rest on the announced length.
  auto announced = download(update);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), "the update package is larger than 1 GiB");

  // Received without an announced length.
  const std::string bytes = package_bytes(3 << 20);
  write_file(dir_ / "chunked.AppImage", bytes);
  // The last argument sends the body in chunks, without a length. The limit then has to be kept by
  // counting what arrives.
  server().publish("/downloads/chunked.AppImage", (dir_ / "chunked.AppImage").string(), true);
  update.url = server().url() + "/downloads/chunked.AppImage";
  update.signature = sign(dir_ / "chunked.AppImage");
  // 3 MiB against a limit of 1 MiB. The error names the limit passed in, not the default one.
  auto received = download(update, 1 << 20);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), "the update package is larger than 1 MiB");
  // A package of exactly the limit is accepted: 3 MiB with a limit of 3 MiB. This pins the
  // comparison as "larger than", not "at least".
  auto fits = download(update, 3 << 20);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(*fits, bytes);
}

// The digest runs beside the transfer and waits for it: a transfer that
// ends early, by the peer breaking off or by its task being stopped, must
// end the digest too, and leave nothing behind.
TEST_F(Download, a_transfer_ended_early_ends_its_digest_and_leaves_nothing) {
  fs::create_directories(dir_ / "apps");
  const fs::path target = dir_ / "apps" / "Pelmor.AppImage";
  write_file(target, "old agent");
  const auto only_the_old_agent = [&] {
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "apps"), fs::directory_iterator()), 1);
    EXPECT_EQ(testing::read_file(target), "old agent");
  };
  // Several slices of the digest arrive, then the peer hangs up short of
  // the announced length.
  const std::string bytes = package_bytes(5 << 20);
  // Written just to be signed below; the server gets the same bytes through the script, since a
  // scripted answer can be cut off.
  write_file(dir_ / "cut.AppImage", bytes);
  for (bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "broken off, beside the AppImage" : "broken off, in memory");
    server().reset();
    server().script({{"method", "GET"},
                     {"path", "/downloads/cut.AppImage"},
                     {"status", 200},
                     {"body_b64", base64(bytes)},
                     {"cut_body", true}});
    AvailableUpdate update;
    update.url = server().url() + "/downloads/cut.AppImage";
    update.public_key = key_setting(testing::dev_public_key());
    // The signature fits the full package, so the expected error can come only from the broken
    // transfer.
    update.signature = sign(dir_ / "cut.AppImage");
    auto got = download(update, max_package_size, beside ? target : fs::path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "error decoding response body");
    only_the_old_agent();
  }

  // Stopped by its task after the first piece, while the digest waits for
  // more.
  const std::string big = package_bytes(48 << 20);
  server().reset();
  // One offer for both rounds. With 48 MiB, much of the package is still outstanding after the
  // first piece, so the stop meets a running transfer.
  const auto update = offer_for("stopped.AppImage", big);
  for (bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "stopped, beside the AppImage" : "stopped, in memory");
    // Three signals order the test and the task: the first piece has arrived, the stop has been
    // requested, the task's frame is gone. They are made anew in each round because a promise can
    // be set only once.
    std::promise<void> first_piece, stop_sent, frame_gone;
    // Its destructor runs when the task's frame goes, however it ended.
    struct Witness {
      // Points to a promise on the test's stack, so the test must wait for the signal before the
      // round ends and the promise goes.
      std::promise<void>* gone;
      ~Witness() { gone->set_value(); }
    };
    bool seen = false;
    auto on_chunk = [&](std::size_t, std::optional<std::uint64_t>) {
      // `exchange` returns the old value, so the first call goes on and later ones return here. A
      // second `set_value` would throw.
      if (std::exchange(seen, true)) return;
      first_piece.set_value();
      stop_sent.get_future().wait();  // the stop is on its way before more arrives
    };
    // The lambda captures nothing, and the offer, callback and path are taken by value, so they
    // live in the coroutine's frame and not in the loop round that started it.
    auto task = [](Runtime& runtime, AvailableUpdate offer, ChunkProgress progress, fs::path to,
                   std::promise<void>* gone) -> boost::asio::awaitable<void> {
      // Must stay the first local. Locals are destroyed in reverse order, so the package goes
      // before the witness signals, and the test may then look at the directory without racing the
      // cleanup.
      Witness witness{gone};
      auto package = co_await update::download(runtime, offer, std::move(progress), {}, to);
      // Reached only if the download returns normally after the stop. If the stop unwinds the
      // coroutine instead, this line is skipped and the witness still reports.
      EXPECT_FALSE(package);
    };
    TaskStop stop = runtime_.spawn_stoppable(
        "download", task(runtime_, update, on_chunk, beside ? target : fs::path(), &frame_gone));
    // The time limit turns a transfer that hangs into a failed test instead of one that blocks the
    // whole run.
    ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The stop has to be requested before `stop_sent` releases the callback. In the other order
    // the transfer could run on, and perhaps finish, before it is stopped.
    stop.stop();
    stop_sent.set_value();
    ASSERT_EQ(frame_gone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    only_the_old_agent();
  }
}

// Covers the parsing of the two settings alone; no package is verified here. Each case is wrong in
// one place, and the exact error text is compared.
TEST(Minisign, malformed_keys_and_signatures) {
  const std::string key_line = "RWQfCtoX118NN+/sal+uLK6g/ubDIkbBKtm5PrDyacQsiegdSJhTS53k";
  struct Case {
    const char* name;
    std::string setting;
    bool is_key;
    std::string expect;
  };
  const std::string sig_ok_line2 =
      "RUQfCtoX118NN2A1KgCIdVdTLKQNQpa6u+T1h4uhkevHgG/KWHHS/mrhI8kRqXChfuxfNP1UaSDQu0mYsxrrYF6IYnT45sGCigo=";
  const std::string global =
      "Uu2ggqSL5mXkCAPbk8D7S+efckneA/bYgq1uEM4SShTcUBe1/5A+0Zzr7OlLQ58NtU/bmLPeuOslYLCIOEZGBg==";
  // In "not base64!" the space, character code 32, stands at offset 3, which the message repeats.
  // The cases with another algorithm keep the right length, 2 + 40 = 42 bytes for a key and 2 + 72
  // = 74 for a signature, so they are refused for the algorithm and not for the size. "Fine" means
  // that the text can be read, not that the signature fits anything.
  const std::vector<Case> cases = {
      {"key: not Base64", "not base64!", true, "Invalid Base64 symbol 32, offset 3."},
      {"key: one line", base64("untrusted comment: k\n"), true, "Invalid encoding in minisign data"},
      {"key: short", base64("c\nRWQfCtoX\n"), true, "Invalid encoding in minisign data"},
      {"key: CRLF is fine", base64("c\r\n" + key_line + "\r\n"), true, ""},
      {"key: other algorithm", base64("c\n" + base64("Xy" + std::string(40, 'k')) + "\n"), true,
       "This signature algorithm is not supported by this implementation"},
      {"signature: not UTF-8", base64("\xff\xfe"), false,
       "failed to decode signature `//4=` as UTF-8; give the contents of the signature file as a string"},
      {"signature: no trusted comment", base64("c\n" + sig_ok_line2 + "\ncomment: x\n" + global + "\n"),
       false, "Invalid encoding in minisign data"},
      {"signature: three lines", base64("c\n" + sig_ok_line2 + "\ntrusted comment: x\n"), false,
       "Invalid encoding in minisign data"},
      {"signature: other algorithm",
       base64("c\n" + base64("Xx" + std::string(72, 's')) + "\ntrusted comment: x\n" + global), false,
       "This signature algorithm is not supported by this implementation"},
      {"signature: fine", base64("c\n" + sig_ok_line2 + "\ntrusted comment: x\n" + global + "\n"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the text is read without error, which is what an empty `expect` in the
    // table stands for.
    std::string error;
    if (c.is_key) {
      auto key = read_public_key_setting(c.setting);
      if (!key) error = key.error();
    } else {
      auto signature = read_signature_text(c.setting);
      if (!signature) error = signature.error();
    }
    EXPECT_EQ(error, c.expect);
  }
}

// A minisign key and signatures made here with libsodium, so the signature
// bytes can be bent at will.
struct RawSigner {
  // The pair is made in the constructor and fixed from then on, so the key setting and the
  // signatures of one signer belong together.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Exactly eight bytes: the id goes into both the key and the signature, and a different length
  // would shift everything behind it.
  std::string key_id = "8bytesid";
  RawSigner() { crypto_sign_keypair(pk.data(), sk.data()); }
  // Two layers of Base64: the inner one holds algorithm, key id and public key (2 + 8 + 32 = 42
  // bytes), the outer one wraps the whole key file, comment line included.
  std::string key_setting() const {
    return base64("untrusted comment: k\n" + base64("Ed" + key_id + std::string(pk.begin(), pk.end())) + "\n");
  }
  std::string signature_bytes(const std::string& bytes, bool prehashed) const {
    std::string message = bytes;
    if (prehashed) {
      // In the prehashed form the signature covers the 64-byte unkeyed BLAKE2b digest of the
      // package and not the package itself.
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    }
    // The first 32 bytes are R, the last 32 are S. The bending cases below rely on this layout.
    std::string sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }
  // The manifest's text for the 64 signature bytes `sig`.
  std::string text(const std::string& sig, bool prehashed) const {
    const std::string comment = "pelmor pieces";
    std::string global(64, '\0');
    // The second signature covers the signature bytes as passed in, followed by the trusted
    // comment. As it is made after any bending, it fits even a bent signature, and a refusal can
    // come only from the check of the package signature.
    const std::string signed_part = sig + comment;
    crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), sk.data());
    return base64("untrusted comment: s\n" + base64(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
                  "\ntrusted comment: " + comment + "\n" + base64(global) + "\n");
  }
};

// Works on a copy, and `at` throws for an index outside the string. A mask with one bit set
// changes one bit.
std::string flipped(std::string bytes, std::size_t at, unsigned char mask) {
  bytes.at(at) = static_cast<char>(static_cast<unsigned char>(bytes.at(at)) ^ mask);
  return bytes;
}

// Runs the same signatures through the one-shot check and the check in pieces and demands the same
// verdict from both. The bent signatures matter because an incremental check could easily be laxer
// about unusual values of R and S than the one-shot one.
TEST(Minisign, pieces_decide_exactly_like_the_one_shot_check) {
  RawSigner signer;
  // 300017 bytes, a multiple of neither 65536 nor 4099, so both piece sizes end in a short last
  // piece.
  std::string bytes(3 * 100000 + 17, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  // S + L: the same point equation, but a scalar out of its canonical range.
  const std::array<unsigned char, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0x10};
  // Adds two little-endian numbers byte by byte, starting at the lowest byte of S, offset 32. For
  // example 0x13 + 0xed gives 0x100: 0x00 is stored and 1 carried on. S is below the group order L
  // and L is just above 2^252, so the sum fits in 32 bytes and no carry is lost.
  const auto add_order = [&](std::string sig) {
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      carry += static_cast<unsigned char>(sig[32 + i]) + order[i];
      sig[32 + i] = static_cast<char>(carry & 0xff);
      carry >>= 8;
    }
    return sig;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::string)> bend_signature;
    bool change_a_byte;
    bool valid;
  };
  // Offset 3 lies in R and offset 40 in S, so each half is damaged separately. "A package byte
  // changed" leaves the signature whole and alters the data instead.
  const std::vector<Case> cases = {
      {"as signed", [](std::string s) { return s; }, false, true},
      {"a package byte changed", [](std::string s) { return s; }, true, false},
      {"R changed", [](std::string s) { return flipped(std::move(s), 3, 0x40); }, false, false},
      {"S changed", [](std::string s) { return flipped(std::move(s), 40, 0x01); }, false, false},
      {"S plus the group order", add_order, false, false},
      {"R the neutral point", [](std::string s) { s.replace(0, 32, std::string("\x01") + std::string(31, '\0')); return s; },
       false, false},
  };
  for (bool prehashed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(prehashed ? "ED, " : "Ed, ") + c.name);
      // The order matters: sign the true bytes, bend the result, and wrap it last, so that key id
      // and trusted comment stay valid around it.
      const std::string text = signer.text(c.bend_signature(signer.signature_bytes(bytes, prehashed)), prehashed);
      std::string given = bytes;
      // Changed after signing, at offset 100005, which lies inside the data and away from its
      // first and last piece in the runs with smaller pieces.
      if (c.change_a_byte) given[given.size() / 3] ^= 0x20;
      const auto whole = verify_package(given, text, signer.key_setting());
      EXPECT_EQ(static_cast<bool>(whole), c.valid);
      // In uneven pieces, also empty ones.
      for (size_t piece : {size_t{1} << 16, size_t{4099}, given.size()}) {
        // A new verifier for each piece size, since one verifier carries the state of one package
        // from `make` to `finish`.
        auto verifier = PackageVerifier::make(text, signer.key_setting());
        // Making the verifier succeeds for the bent signatures too, as their text is well formed;
        // the verdict falls in `finish`.
        ASSERT_TRUE(verifier) << verifier.error();
        verifier->update({});
        // `substr` shortens the last piece to what is left, so the end needs no case of its own.
        // With the full size as the piece, the loop runs once.
        for (size_t at = 0; at < given.size(); at += piece) verifier->update(std::string_view(given).substr(at, piece));
        const auto pieces = verifier->finish();
        EXPECT_EQ(static_cast<bool>(pieces), c.valid) << piece;
        if (!pieces) {
          EXPECT_EQ(pieces.error(), "The signature verification failed");
        }
      }
    }
  }
}

// --- the commands

class NoDesktop final : public commands::Desktop {
 public:
  // Answers at once on the calling thread, as if the user had closed the dialog without choosing,
  // so a command waiting for the answer does not hang.
  void pick_folder(std::function<void(std::optional<std::string>)> chosen) override { chosen(std::nullopt); }
  Status open_path(const std::string&) override { return {}; }
  // Runs the task directly, as the tests have no main loop that would pick it up later.
  void post_to_main(std::function<void()> task) override { task(); }
};

class UpdateCommands : public Download {
 protected:
  // Takes a command by pointer and runs it to its end with empty arguments. The state lives in the
  // fixture and carries over from one call to the next, as a check followed by an install needs.
  Result<std::string> call(commands::Task<Result<std::string>> (*command)(commands::Context&,
                                                                          commands::Args)) {
    return run_sync(runtime_, command(context_, {}));
  }
  // Offers from the agent's own settings: compiled version, key and kind.
  json agent_offer(const std::string& version, const std::string& url) {
    // The signature is fixed and fits no package, so this serves checks and downloads that fail
    // before verification. Tests that reach the verification write their own manifest.
    return {{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}};
  }
  AppState state_{LocalConfig{}};
  NoDesktop desktop_;
  pelmor::testing::RecordingVoice voice_;
  // Declared last because it is built from the members above, which must exist by then. The
  // server's URL is available this early since the suite's setup runs before the fixture is
  // constructed. It leads the commands to the test server in place of configured endpoints.
  commands::Context context_{runtime_, state_, desktop_, voice_, server().url() + "/"};
};

TEST_F(UpdateCommands, check_answers_update_info_and_keeps_the_offer) {
  // The test build trusts the development key, whose secret half signs here.
  ASSERT_EQ(settings::updater_pubkey, key_setting(testing::dev_public_key()));
  // Offering the compiled version itself keeps this right when the version is raised; the command
  // then answers the JSON null and stores nothing.
  server().release(agent_offer(std::string(settings::version), server().url() + "/p"));
  EXPECT_EQ(call(commands::check_for_update), "null");
  EXPECT_FALSE(state_.pending_update.copy());

  server().release(agent_offer("v99.0.0", server().url() + "/p"));
  EXPECT_EQ(call(commands::check_for_update), R"({"version":"99.0.0","notes":""})");
  ASSERT_TRUE(state_.pending_update.copy());

  // Neither "no update" nor a failed check drops the stored offer.
  server().release(agent_offer(std::string(settings::version), server().url() + "/p"));
  EXPECT_EQ(call(commands::check_for_update), "null");
  // Withdraws the manifest, so the check fails with an error, unlike the "null" answer just
  // before.
  server().release(nullptr);
  EXPECT_EQ(call(commands::check_for_update).error(), no_valid_release);
  // The offer stored is still 99.0.0 after both answers, so a user who has seen it can go on to
  // install it.
  ASSERT_TRUE(state_.pending_update.copy());
  EXPECT_EQ(state_.pending_update.copy()->version, "99.0.0");

  json with_notes = agent_offer("99.1.0", server().url() + "/q");
  with_notes["notes"] = "Nouveautés";
  server().release(with_notes);
  EXPECT_EQ(call(commands::check_for_update), R"({"version":"99.1.0","notes":"Nouveautés"})");
  // A newer offer replaces the stored one, including its URL; the next installation would load
  // from there.
  EXPECT_EQ(state_.pending_update.copy()->url, server().url() + "/q");
}

// The stored offer is used up by the attempt, whether or not the download works. A second install
// without a new check therefore reports that nothing is pending.
TEST_F(UpdateCommands, install_takes_the_offer_whatever_happens) {
  EXPECT_EQ(call(commands::install_update).error(), "no_pending_update");

  server().release(agent_offer("99.0.0", server().url() + "/downloads/gone.AppImage"));
  ASSERT_TRUE(call(commands::check_for_update));
  EXPECT_EQ(call(commands::install_update).error(), "`Download request failed with status: 404 Not Found`");
  EXPECT_FALSE(state_.pending_update.copy());
  EXPECT_EQ(call(commands::install_update).error(), "no_pending_update");

  // A package the compiled key did not sign is refused before installation.
  const auto other = testing::make_key_pair(dir_.path(), "other");
  const std::string url = publish("foreign.AppImage", "#!/bin/sh\n");
  server().release(
      {{"version", "99.0.0"}, {"url", url}, {"signature", sign(dir_ / "foreign.AppImage", other)}});
  // The check accepts the offer although the signature comes from another key: signatures are
  // judged when the package is installed, not when it is offered.
  ASSERT_TRUE(call(commands::check_for_update));
  EXPECT_EQ(call(commands::install_update).error(),
            "The signature was created with a different key than the one provided");
  EXPECT_FALSE(state_.pending_update.copy());
}

TEST(Certificates, set_only_when_unset) {
  ScopedEnv env;
  // Each of the two variables is decided separately: the one set here keeps its value, while the
  // one unset next gets the default.
  env.set("SSL_CERT_FILE", "/mine.pem");
  env.unset("SSL_CERT_DIR");
  set_certificate_locations();
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/mine.pem");
  EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/etc/ssl/certs");
  // Now the other variable is missing, so the second call fills in the file, which the first call
  // had to leave alone.
  env.unset("SSL_CERT_FILE");
  set_certificate_locations();
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace
}  // namespace pelmor::update
