// Which launcher variable a later launch hands on as its activation token.
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmor::shell {
namespace {

// Passes each whole environment, as NAME=value strings, to activation_token_from and compares the
// token it picks; an empty expected token stands for no usable variable.
TEST(ActivationToken, LauncherVariablesInOrderOfPreference) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string token;
  };
  // An unusable value means falling back, not giving up: with XDG_ACTIVATION_TOKEN blank or not
  // UTF-8, the value of DESKTOP_STARTUP_ID is expected instead, such as id_TIME2.
  const std::vector<Case> cases = {
      {"none", {"HOME=/home/camille", "DISPLAY=:0"}, ""},
      {"Wayland launcher", {"XDG_ACTIVATION_TOKEN=abc-123"}, "abc-123"},
      {"X11 startup id", {"DESKTOP_STARTUP_ID=launcher-42_TIME1234"}, "launcher-42_TIME1234"},
      {"both: the activation token wins, wherever it stands",
       {"DESKTOP_STARTUP_ID=old_TIME1", "PATH=/usr/bin", "XDG_ACTIVATION_TOKEN=new"},
       "new"},
      {"an empty token is none", {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=id_TIME2"}, "id_TIME2"},
      {"not UTF-8 cannot go on the bus", {"XDG_ACTIVATION_TOKEN=\xff\xfe", "DESKTOP_STARTUP_ID=ok"}, "ok"},
      {"a name that only begins alike", {"XDG_ACTIVATION_TOKEN_OLD=x", "MY_DESKTOP_STARTUP_ID=y"}, ""},
      {"a value holding '='", {"XDG_ACTIVATION_TOKEN=a=b"}, "a=b"},
  };
  for (const auto& c : cases) {
    // The name in the message tells which row failed, since the loop goes on after a mismatch.
    EXPECT_EQ(activation_token_from(c.environment), c.token) << c.name;
  }
}

}  // namespace
}  // namespace pelmor::shell
