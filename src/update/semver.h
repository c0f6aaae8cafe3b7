// Semantic versions (SemVer 2.0.0): reading, printing and the order the
// updater uses to decide whether an offer is newer.
#pragma once

#include "util/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers, in order
};

// Strict SemVer 2.0.0: no leading zeros in numbers, non-empty identifiers of
// [0-9A-Za-z-]. The error says what was wrong and where.
Result<Version> parse_version(std::string_view text);

// "1.2.3-rc.1+build.5"
std::string to_string(const Version& version);

// SemVer precedence, then build metadata: none is lower than any; otherwise
// identifiers in turn, numeric ones numerically and lower than alphanumeric
// ones, alphanumeric ones in ASCII order, a shorter list lower than a longer
// one it begins. So 1.3.0-beta < 1.3.0 < 1.3.0+1 < 1.3.0+2.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace pelmor::update
