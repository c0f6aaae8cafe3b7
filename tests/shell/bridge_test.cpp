// The bridge's reading and routing of page calls, and the page origin's
// mapping of URIs to compiled-in files.
#include "bridge/message.h"
#include "webview/page_scheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pelmor::shell {
namespace {

using namespace pelmor::bridge;
using namespace pelmor::webview;

// Checks, from tables of literal inputs, how a page call is read and routed and how a page URI
// becomes a resource path. parse_message turns text into a name and arguments or an error text,
// and route_for turns a name and the process-control flag into dispatch, restart or refused.
// resource_for and content_type_for do the page origin's part. The tests share no state, so each
// can run alone.
TEST(ParseMessage, ReadsNameAndArgumentsAndDefaultsMissingArgsToEmptyObject) {
  struct Case {
    const char* text;
    const char* name;
    // Keys are in the order dump() writes them, not the order sent: the login row sends username
    // first and expects password first.
    const char* args;  // compact JSON
  };
  for (auto [text, name, args] : std::initializer_list<Case>{
           {R"({"cmd":"login","args":{"username":"a","password":"b"}})", "login",
            R"({"password":"b","username":"a"})"},
           {R"({"cmd":"get_local_state"})", "get_local_state", "{}"},
           {R"({"cmd":"get_local_state","args":null})", "get_local_state", "{}"},
           {R"({"cmd":"","args":{}})", "", "{}"},
       }) {
    auto call = parse_message(text);
    ASSERT_TRUE(call) << text;
    EXPECT_EQ(call->name, name);
    EXPECT_EQ(call->args.dump(), args);
  }
}

// Checks go from the outside in: the text must be an object, then cmd a string, then args an
// object. The args error can therefore name the command, as with login and [1]. Null args are not
// refused; the test above expects {} for them.
TEST(ParseMessage, RefusesWhatInvokeNeverSends) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (auto [text, error] : std::initializer_list<Case>{
           {"not json", "invalid bridge message: not a JSON object"},
           {R"(["cmd"])", "invalid bridge message: not a JSON object"},
           {R"({"args":{}})", "invalid bridge message: no command name"},
           {R"({"cmd":3})", "invalid bridge message: no command name"},
           {R"({"cmd":"login","args":"x"})",
            "invalid args for command `login`: arguments must be a JSON object"},
           {R"({"cmd":"login","args":[1]})",
            "invalid args for command `login`: arguments must be a JSON object"},
       }) {
    auto call = parse_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error(), error);
  }
  // The JSON reader alone would stop at a NUL and skip a byte-order mark.
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; without it the string would end at the NUL and
  // the junk after it would never reach the parser.
  for (const std::string& text : {R"({"cmd":"get_local_state"})"
                                  "\0junk"s,
                                  "\xEF\xBB\xBF"
                                  R"({"cmd":"get_local_state"})"s}) {
    auto call = parse_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error(), "invalid bridge message: not a JSON object");
  }
}

TEST(Route, OnlyTheRestartOfAnAddedProcessControlPassesAmongBuiltins) {
  EXPECT_EQ(route_for("restart_app", true), Route::restart);
  EXPECT_EQ(route_for("restart_app", false), Route::refused);
  // The flag is true here, so a refusal comes from the name itself and not from missing process
  // control.
  for (auto name : builtin_commands()) {
    if (name != restart_command) {
      EXPECT_EQ(route_for(name, true), Route::refused) << name;
    }
  }
  // The core's commands are never shadowed by a built-in.
  for (auto name : {"get_local_state", "login", "disconnect", "choose_sync_folder", "set_sync_folder",
                    "open_sync_folder", "get_sync_status", "force_rescan", "sync_anyway", "check_for_update",
                    "install_update", "report_issue", "nope", "Exit"}) {
    // Routing does not check that a command exists: "nope" is dispatched like the real ones.
    EXPECT_EQ(route_for(name, true), Route::dispatch) << name;
  }
}

TEST(BridgeTexts, AreWordedExactly) {
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
  EXPECT_EQ(not_allowed_text("show_window"), "Command show_window not allowed by ACL");
}

TEST(PageOrigin, MapsPathsUnderPageAndIconsAndRefusesEverythingElse) {
  const std::string prefix = "/cloud/pelmor/connect";
  struct Case {
    const char* uri;
    // Paths under icons/ sit directly below the prefix, others below page/. The query and fragment
    // are dropped, so main.js?v=1#x gives page/main.js.
    const char* resource;  // nullptr: refused
  };
  for (auto [uri, resource] : std::initializer_list<Case>{
           {"pelmor://localhost/index.html", "/cloud/pelmor/connect/page/index.html"},
           {"pelmor://localhost/main.js?v=1#x", "/cloud/pelmor/connect/page/main.js"},
           {"pelmor://localhost/icons/32x32.png", "/cloud/pelmor/connect/icons/32x32.png"},
           {"pelmor://localhost/", nullptr},
           {"pelmor://localhost/../icons/tray.png", nullptr},
           {"pelmor://localhost/a/./b.js", nullptr},
           {"pelmor://localhost/%2e%2e/x", nullptr},
           {"pelmor://localhost//etc/passwd", nullptr},
           {"pelmor://localhost/dir/", nullptr},
           {"pelmor://elsewhere/index.html", nullptr},
           {"https://localhost/index.html", nullptr},
       }) {
    auto mapped = resource_for(uri, prefix);
    if (resource == nullptr) {
      EXPECT_FALSE(mapped) << uri << " -> " << mapped.value_or("");
    } else {
      // The placeholder makes a URI refused by mistake fail with a readable mismatch instead of
      // reading an empty result.
      EXPECT_EQ(mapped.value_or("<refused>"), resource) << uri;
    }
  }
  EXPECT_TRUE(is_page_uri(page_uri("index.html")));
  // The host must match whole: this one begins with "localhost", so comparing only the start of
  // the URI would let it through.
  EXPECT_FALSE(is_page_uri("pelmor://localhost.evil/index.html"));
}

TEST(PageOrigin, ServesModulesWithAJavaScriptType) {
  // A module script of any other type is refused by the engine.
  EXPECT_EQ(content_type_for("/x/main.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/x/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/x/styles.css"), "text/css; charset=utf-8");
  // A name without an extension falls back to the generic binary type.
  EXPECT_EQ(content_type_for("/x/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace pelmor::shell
