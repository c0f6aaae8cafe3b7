/*
 * Turns the updater's JSON response into a checked Manifest and picks from it the entry to
 * download. read_manifest settles version, notes and date, then fills either the platforms map or
 * the single dynamic entry; choose_entry counts on one of the two being set, so it needs a
 * manifest that read_manifest made. The first failure ends the reading with its error text, and
 * the caller gets a whole manifest or none.
 */
#include "update/manifest.h"

#include "update/semver.h"

#include <curl/curl.h>

namespace pelmor::update {
namespace {

using nlohmann::json;

// With no flags given, curl guesses no scheme: "example.com/a" is refused, and so is a scheme this
// libcurl does not support.
Status check_absolute_url(std::string_view text, std::string_view field) {
  CURLU* url = curl_url();
  const std::string copy(text);
  const CURLUcode code = curl_url_set(url, CURLUPART_URL, copy.c_str(), 0);
  curl_url_cleanup(url);
  if (code != CURLUE_OK) {
    return fail("invalid value for `" + std::string(field) + "`: " + curl_url_strerror(code));
  }
  return {};
}

// Two layers of result: an error for a value of the wrong type, an empty optional for a field that
// is absent or null. Callers test both before they use the text.
Result<std::optional<std::string>> optional_text(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("invalid type for `" + std::string(name) + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// url and signature of a platform entry, or of the dynamic form's top level.
Result<PlatformEntry> read_entry(const json& object, std::string_view where) {
  PlatformEntry entry;
  for (const char* name : {"url", "signature"}) {
    auto value = optional_text(object, name);
    if (!value) return fail(value.error());
    if (!*value) return fail("the `" + std::string(name) + "` field was not set on " + std::string(where));
    (std::string_view(name) == "url" ? entry.url : entry.signature) = std::move(**value);
  }
  if (auto ok = check_absolute_url(entry.url, "url"); !ok) return fail(ok.error());
  return entry;
}

// False also when the text ends before `count` characters, so callers need no length test of their
// own.
bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: call it only on a range that digits() has accepted. The ranges read here
// have four digits at most, so the int cannot overflow.
int number(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

Status check_rfc3339(std::string_view text) {
  // date-time = full-date ("T" / "t" / " ") full-time
  const auto premature = [] { return fail("premature end of input"); };
  const auto invalid = [] { return fail("input contains invalid characters"); };
  const auto range = [] { return fail("input is out of range"); };
  auto expect = [&](size_t at, char c) { return at < text.size() && text[at] == c; };
  if (text.size() < 20) {
    // Tell a cut-off text from a wrong one.
    static constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    // Only the shape counts here, not the values: "2024-05" fits as far as it goes and is
    // premature, while "2024/05" fails at its fifth character and is invalid.
    for (size_t i = 0; i < text.size(); ++i) {
      const char want = shape[i];
      const bool ok = want == '0'   ? (text[i] >= '0' && text[i] <= '9')
                      : want == 'T' ? (text[i] == 'T' || text[i] == 't' || text[i] == ' ')
                                    : text[i] == want;
      if (!ok) return invalid();
    }
    return premature();
  }
  if (!digits(text, 0, 4) || !expect(4, '-') || !digits(text, 5, 2) || !expect(7, '-') ||
      !digits(text, 8, 2) || !(expect(10, 'T') || expect(10, 't') || expect(10, ' ')) ||
      !digits(text, 11, 2) || !expect(13, ':') || !digits(text, 14, 2) || !expect(16, ':') ||
      !digits(text, 17, 2)) {
    return invalid();
  }
  const int year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
  const int hour = number(text, 11, 2), minute = number(text, 14, 2), second = number(text, 17, 2);
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return range();
  // 2000 is a leap year and 1900 is not, so 1900-02-29 is out of range.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = days[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is let through for leap seconds, whatever the minute.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return range();
  size_t at = 19;
  if (expect(at, '.')) {
    ++at;
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs at least one digit after it: a text ending in "00." is premature, "00.Z" is
    // invalid.
    if (at == first) return at == text.size() ? premature() : invalid();
  }
  if (at == text.size()) return premature();
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    // A numeric offset takes six characters, as in "+02:00"; "+0200" at the end has five and
    // counts as premature.
    if (text.size() < at + 6) return premature();
    if (!digits(text, at + 1, 2) || !expect(at + 3, ':') || !digits(text, at + 4, 2)) return invalid();
    if (number(text, at + 1, 2) > 23 || number(text, at + 4, 2) > 59) return range();
    at += 6;
  } else {
    return invalid();
  }
  if (at != text.size()) return fail("trailing input");
  return {};
}

Result<Manifest> read_manifest(const json& value) {
  if (!value.is_object()) return fail("invalid type: expected the updater response to be a JSON object");
  Manifest manifest;

  auto version_text = optional_text(value, "version");
  if (!version_text) return fail(version_text.error());
  if (!*version_text) {
    // `name` stands in only when `version` is absent or null; a `version` of the wrong type or one
    // that does not parse is an error.
    version_text = optional_text(value, "name");
    if (!version_text) return fail(version_text.error());
  }
  if (!*version_text) return fail("the `version` field was not set on the updater response");
  std::string_view raw = **version_text;
  while (raw.starts_with('v')) raw.remove_prefix(1);
  auto version = parse_version(raw);
  if (!version) return fail("invalid value for `version`: " + version.error());
  manifest.version = to_string(*version);

  auto notes = optional_text(value, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_text(value, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date) {
    if (auto ok = check_rfc3339(**pub_date); !ok) return fail("invalid value for `pub_date`: " + ok.error());
    manifest.pub_date = std::move(*pub_date);
  }

  // The presence of `platforms` decides the form: even an empty map counts, and a top-level url is
  // then not read. Each entry must be valid, so a bad one for another platform fails the whole
  // manifest.
  if (const auto platforms = value.find("platforms"); platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("invalid type for `platforms`, expected a map");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) return fail("invalid type for platform `" + key + "`, expected an object");
      auto read = read_entry(entry, "the platform `" + key + "`");
      if (!read) return fail(read.error());
      entries.emplace(key, std::move(*read));
    }
    manifest.platforms = std::move(entries);
  } else {
    auto entry = read_entry(value, "the updater response");
    if (!entry) return fail(entry.error());
    manifest.dynamic_entry = std::move(*entry);
  }
  return manifest;
}

// The order is the order of preference: "deb" gives linux-x86_64-deb, then linux-x86_64. A kind
// not listed here gets the general key alone.
std::vector<std::string> platform_keys(std::string_view package_kind) {
  std::vector<std::string> keys;
  if (package_kind == "appimage" || package_kind == "deb" || package_kind == "rpm") {
    keys.push_back("linux-x86_64-" + std::string(package_kind));
  }
  keys.push_back("linux-x86_64");
  return keys;
}

// A dynamic entry is returned whatever the package kind, since it carries no platform key to
// compare.
Result<PlatformEntry> choose_entry(const Manifest& manifest, std::string_view package_kind) {
  if (manifest.dynamic_entry) return *manifest.dynamic_entry;
  const auto keys = platform_keys(package_kind);
  for (const auto& key : keys) {
    if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  }
  std::string tried;
  for (const auto& key : keys) tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
  return fail("None of the fallback platforms `[" + tried +
              "]` were found in the response `platforms` object");
}

}  // namespace pelmor::update
