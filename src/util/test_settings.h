// Settings that only test builds (PELMOR_AUTOMATION) take from the
// environment, so that integration tests and benchmarks see in seconds what
// the agent does over minutes. A release build always has the standard value.
#pragma once

#include <chrono>
#include <cstdlib>

namespace pelmor {

// `standard`, or in a test build the milliseconds in $`name` when set.
inline std::chrono::milliseconds test_duration(const char* name, std::chrono::milliseconds standard) {
#ifdef PELMOR_AUTOMATION
  if (const char* ms = std::getenv(name); ms != nullptr && *ms != '\0') {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
#else
  (void)name;
#endif
  return standard;
}

// True in a test build whose $`name` is "1".
inline bool test_switch(const char* name) {
#ifdef PELMOR_AUTOMATION
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1';
#else
  (void)name;
  return false;
#endif
}

}  // namespace pelmor
