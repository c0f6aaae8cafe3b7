/*
 * Splits version text into numbers and identifier lists, prints it back, and orders two versions.
 * parse_version cuts off the build and pre-release parts, reads the three numbers, then hands each
 * list to identifiers; the first failure ends the parse with its own text. compare goes field by
 * field and relies on the forms the parser lets through, such as numeric identifiers kept as digit
 * strings of unlimited length.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace pelmor::update {
namespace {

bool is_digits(std::string_view text) {
  // The empty check matters because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

Result<std::uint64_t> number(std::string_view text, std::string_view what) {
  if (text.empty()) return fail("empty " + std::string(what) + " version number");
  if (!is_digits(text)) return fail("invalid character in " + std::string(what) + " version number");
  if (text.size() > 1 && text[0] == '0') {
    return fail("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be one or more digits by now, so overflow is the only failure left:
  // 18446744073709551616 is refused.
  if (ec != std::errc()) return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
  return value;
}

Result<std::vector<std::string>> identifiers(std::string_view text, std::string_view what,
                                             bool numeric_rule) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches "a..b" as well as a trailing dot: after "rc." start equals the text's size, substr
    // gives an empty part, and the loop fails here.
    if (part.empty()) return fail("empty identifier segment in " + std::string(what));
    if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return fail("unexpected character in " + std::string(what));
    }
    // With the rule on, "01" is refused while "0" and "0a1" pass, since only all-digit parts count
    // as numbers.
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') {
      return fail("invalid leading zero in " + std::string(what) + " identifier");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros a longer number is larger; build metadata may
    // carry them, so compare without them.
    const auto trim = [](const std::string& s) {
      // An all-zero identifier trims to nothing, so "0" and "00" tie here and are separated by
      // their full length below.
      const size_t first = s.find_first_not_of('0');
      return first == std::string::npos ? std::string_view() : std::string_view(s).substr(first);
    };
    const auto x = trim(a), y = trim(b);
    // Compared as text, never converted, so no length can overflow: "10" beats "9" by size, and
    // "12" beats "11" by its digits.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (const auto c = x.compare(y); c != 0) return c <=> 0;
    // Equal values that differ in leading zeros still get an order, "7" before "007", so only
    // identical identifiers compare equal.
    return a.size() <=> b.size();
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  const int c = a.compare(b);
  return c <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // Reached when one list begins the other: "rc" is lower than "rc.1", and an empty list is lower
  // than a filled one.
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell "1.2.3" from "1.2.3-": both leave pre empty, but the second must reach
  // identifiers to be refused.
  bool has_pre = false, has_build = false;
  // The '+' is cut first because build metadata may hold '-': in "1.2.3+a-b" the dash belongs to
  // the build, not to a pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  Version version;
  const std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.', start);
    if (i < 2 && dot == std::string_view::npos) {
      // Names the number that is absent, not the one just found: "1.2" stops at i = 1 and reports
      // patch.
      return fail("unexpected end of input while parsing " + std::string(names[i + 1]) + " version number");
    }
    if (i == 2 && dot != std::string_view::npos)
      return fail("unexpected character '.' after patch version number");
    const auto part = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
    auto value = number(part, names[i]);
    if (!value) return fail(value.error());
    *fields[i] = *value;
    // On the last round dot is npos and this wraps to 0, which is harmless because the loop ends.
    start = dot + 1;
  }
  if (has_pre) {
    auto list = identifiers(pre, "pre-release", true);
    if (!list) return fail(list.error());
    version.pre = std::move(*list);
  }
  if (has_build) {
    auto list = identifiers(build, "build metadata", false);
    if (!list) return fail(list.error());
    version.build = std::move(*list);
  }
  return version;
}

std::string to_string(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  for (size_t i = 0; i < version.pre.size(); ++i) out += (i == 0 ? "-" : ".") + version.pre[i];
  for (size_t i = 0; i < version.build.size(); ++i) out += (i == 0 ? "+" : ".") + version.build[i];
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release is lower than the release itself.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build lists need no special case for empty, unlike pre-release ones: a version without
  // metadata has the shorter list and so ranks lower.
  return compare_lists(a.build, b.build);
}

}  // namespace pelmor::update
