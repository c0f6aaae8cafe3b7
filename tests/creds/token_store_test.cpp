#include "creds/token_store.h"

#include "scoped_env.h"
#include "support/secret_service.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

namespace pelmor {
namespace {

using testing::SecretItem;
using testing::SecretServiceBus;

const std::string label = "agent_token@cloud.pelmor.connect:default (pelmor-connect 0.3.0)";
const std::string dismissed =
    "Couldn't access platform secure storage: Secret Service: unlock prompt was dismissed";
const std::string bus_failure = "Platform secure storage failure: DBus error: ";

// What a save answered, printable when a check fails.
std::string outcome(const Status& status) { return status ? "success" : status.error(); }

// The item's attributes without the "xdg:schema" that gnome-keyring adds.
std::map<std::string, std::string> own_attributes(const SecretItem& item) {
  auto attributes = item.attributes;
  attributes.erase("xdg:schema");
  return attributes;
}

// ---- Against gnome-keyring ------------------------------------------------

class GnomeKeyring : public ::testing::Test {
 protected:
  void SetUp() override { bus.use_as_session_bus(); }
  SecretServiceBus bus;
};

TEST_F(GnomeKeyring, load_and_clear_without_item_find_nothing) {
  EXPECT_EQ(load_agent_token(), std::nullopt);
  // A store that answers without the token: nothing to wait for.
  EXPECT_FALSE(read_agent_token(Prompting::allowed).worth_waiting());
  clear_agent_token();
  EXPECT_TRUE(bus.items().empty());
  // Its default collection is there: nothing to make.
  EXPECT_EQ(outcome(prepare_token_store()), "success");
  ASSERT_EQ(outcome(save_agent_token("token")), "success");
  EXPECT_EQ(read_agent_token(Prompting::not_now).token, "token");
}

TEST_F(GnomeKeyring, save_creates_one_item_then_replaces_only_its_secret) {
  ASSERT_EQ(outcome(save_agent_token("first-token")), "success");
  auto items = bus.items();
  ASSERT_EQ(items.size(), 1u);
  const SecretItem created = items[0];
  EXPECT_EQ(created.collection, "/org/freedesktop/secrets/collection/login");
  EXPECT_EQ(created.label, label);
  EXPECT_EQ(own_attributes(created), (std::map<std::string, std::string>{{"application", "pelmor-connect"},
                                                                         {"service", "cloud.pelmor.connect"},
                                                                         {"target", "default"},
                                                                         {"username", "agent_token"}}));
  EXPECT_EQ(created.secret, "first-token");

  ASSERT_EQ(outcome(save_agent_token("second-token")), "success");
  items = bus.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, created.path);
  EXPECT_EQ(items[0].label, created.label);
  EXPECT_EQ(own_attributes(items[0]), own_attributes(created));
  EXPECT_EQ(items[0].secret, "second-token");
  EXPECT_EQ(load_agent_token(), "second-token");

  clear_agent_token();
  EXPECT_TRUE(bus.items().empty());
  EXPECT_EQ(load_agent_token(), std::nullopt);
}

TEST_F(GnomeKeyring, tokens_round_trip_byte_for_byte) {
  const std::string tokens[] = {
      "",
      "jeton-\xC3\xA9\xE2\x9C\x93-\xF0\x9F\x94\x91",  // é ✓ and a four-byte letter
      std::string("nul\0inside", 10),
      std::string(8192, 'x'),
  };
  for (const auto& token : tokens) {
    ASSERT_EQ(outcome(save_agent_token(token)), "success") << token.size();
    EXPECT_EQ(load_agent_token(), token) << token.size();
  }
  EXPECT_EQ(bus.items().size(), 1u);
}

TEST_F(GnomeKeyring, item_without_target_is_found_updated_in_place_and_deleted) {
  const std::map<std::string, std::string> legacy_attributes{{"service", "cloud.pelmor.connect"},
                                                             {"username", "agent_token"}};
  const auto path = bus.create_item("legacy entry", legacy_attributes, "legacy-token");

  EXPECT_EQ(load_agent_token(), "legacy-token");

  ASSERT_EQ(outcome(save_agent_token("new-token")), "success");
  auto items = bus.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, path);
  EXPECT_EQ(items[0].label, "legacy entry");
  EXPECT_EQ(own_attributes(items[0]), legacy_attributes);
  EXPECT_EQ(items[0].secret, "new-token");

  clear_agent_token();
  EXPECT_TRUE(bus.items().empty());
}

TEST_F(GnomeKeyring, item_of_another_user_name_or_service_is_not_touched) {
  bus.create_item("other", {{"service", "cloud.pelmor.connect"}, {"username", "someone"}}, "a");
  bus.create_item("other", {{"service", "elsewhere"}, {"username", "agent_token"}}, "b");

  EXPECT_EQ(load_agent_token(), std::nullopt);
  ASSERT_EQ(outcome(save_agent_token("mine")), "success");
  clear_agent_token();
  auto items = bus.items();
  ASSERT_EQ(items.size(), 2u);
  std::set<std::optional<std::string>> secrets{items[0].secret, items[1].secret};
  EXPECT_EQ(secrets, (std::set<std::optional<std::string>>{"a", "b"}));
}

// Each call has its own connection and main context; calls from many
// threads at once must neither interfere nor leave a second item.
TEST_F(GnomeKeyring, concurrent_calls_from_many_threads_leave_one_item) {
  constexpr int thread_count = 8;
  std::vector<std::string> tokens;
  for (int i = 0; i < thread_count; ++i) tokens.push_back("token-" + std::to_string(i));
  std::vector<Status> saved(thread_count);
  std::vector<std::optional<std::string>> loaded(thread_count);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < thread_count; ++i)
      threads.emplace_back([&, i] {
        saved[i] = save_agent_token(tokens[i]);
        loaded[i] = load_agent_token();
      });
  }
  for (int i = 0; i < thread_count; ++i) {
    EXPECT_EQ(outcome(saved[i]), "success") << i;
    ASSERT_TRUE(loaded[i].has_value()) << i;
    EXPECT_NE(std::ranges::find(tokens, *loaded[i]), tokens.end()) << *loaded[i];
  }
  auto items = bus.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(load_agent_token(), items[0].secret);
}

// The agent lives for days and reads its token for every report and
// heartbeat: a call must give back every descriptor it opened (its bus
// connection, its main context's wake-up), on a thread that stays.
TEST_F(GnomeKeyring, calls_leave_no_descriptor_behind) {
  ASSERT_EQ(outcome(save_agent_token("token")), "success");
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  std::jthread([&] {
    (void)load_agent_token();  // GLib's own first-use descriptors
    const auto before = open_descriptors();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(load_agent_token(), "token");
    // GDBus finishes closing a connection on its worker thread, so the
    // count taken before may still hold the first call's: fewer is fine.
    auto after = open_descriptors();
    for (int wait = 0; wait < 50 && after > before; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = open_descriptors();
    }
    EXPECT_LE(after, before);
  });
}

// ---- Faults that only a scripted service shows ----------------------------

class ScriptedService : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    const std::string script = std::string(PELMOR_TEST_SUPPORT_DIR) + "/scripted_secret_service.py";
    bus.emplace(std::vector<std::string>{PELMOR_SYSTEM_PYTHON, script, mode});
    bus->use_as_session_bus();
  }
  std::optional<SecretServiceBus> bus;
};

TEST_F(ScriptedService, dismissed_unlock_of_the_item_fails_everything_and_writes_nothing) {
  start("locked_item_dismiss");
  EXPECT_EQ(load_agent_token(), std::nullopt);
  EXPECT_EQ(outcome(save_agent_token("new-token")), dismissed);
  clear_agent_token();
  auto items = bus->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].locked);
}

TEST_F(ScriptedService, accepted_unlock_prompt_is_waited_for) {
  start("locked_item_accept");
  EXPECT_EQ(load_agent_token(), "stored-token");
}

// The collection stays locked, so the item cannot be created in it.
TEST_F(ScriptedService, dismissed_unlock_of_the_default_collection_fails_the_save) {
  start("locked_empty_dismiss");
  EXPECT_EQ(outcome(save_agent_token("new-token")),
            "Couldn't access platform secure storage: Secret Service: object locked");
  EXPECT_TRUE(bus->items().empty());
}

TEST_F(ScriptedService, dismissed_creation_prompt_fails_the_save) {
  start("create_prompt_dismiss");
  EXPECT_EQ(outcome(save_agent_token("new-token")), dismissed);
}

TEST_F(ScriptedService, without_default_alias_save_fails_and_creates_nothing) {
  start("no_alias");
  EXPECT_EQ(load_agent_token(), std::nullopt);
  EXPECT_EQ(outcome(save_agent_token("new-token")),
            "Couldn't access platform secure storage: Secret Service: no result found");
  EXPECT_TRUE(bus->items().empty());
}

// Only a store not there yet, or an item whose collection stays locked, is
// worth waiting for; a read that may not prompt leaves a locked item locked.
TEST_F(ScriptedService, read_says_what_is_worth_waiting_for) {
  const std::string login = "/org/freedesktop/secrets/collection/login";
  struct Case {
    const char* mode;
    Prompting prompting;
    std::optional<std::string> token;
    std::string locked_collection;
  };
  const Case cases[] = {
      {"locked_item_dismiss", Prompting::allowed, std::nullopt, login},
      {"locked_item_accept", Prompting::not_now, std::nullopt, login},
      {"locked_item_accept", Prompting::allowed, "stored-token", ""},
      {"locked_empty_dismiss", Prompting::allowed, std::nullopt, ""},
      {"two_items", Prompting::allowed, std::nullopt, ""},
      {"not_utf8", Prompting::allowed, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    bus.reset();
    start(c.mode);
    const TokenRead read = read_agent_token(c.prompting);
    EXPECT_EQ(read.token, c.token);
    EXPECT_EQ(read.locked_collection, c.locked_collection);
    EXPECT_FALSE(read.store_absent);
    EXPECT_EQ(read.worth_waiting(), !c.locked_collection.empty());
  }
}

TEST_F(ScriptedService, prepare_makes_the_default_collection_where_there_is_none) {
  start("no_collection");
  ASSERT_EQ(outcome(prepare_token_store()), "success");
  ASSERT_EQ(outcome(save_agent_token("new-token")), "success");
  EXPECT_EQ(load_agent_token(), "new-token");
  EXPECT_EQ(bus->items().size(), 1u);
  // Made once: the next login finds it.
  ASSERT_EQ(outcome(prepare_token_store()), "success");
}

TEST_F(ScriptedService, prepare_fails_with_the_stores_text_when_the_new_collection_is_refused) {
  start("no_collection_refused");
  EXPECT_EQ(outcome(prepare_token_store()), dismissed);
  EXPECT_EQ(outcome(save_agent_token("new-token")),
            "Couldn't access platform secure storage: Secret Service: no result found");
}

TEST_F(ScriptedService, two_matching_items_are_ambiguous_and_left_alone) {
  start("two_items");
  const std::string attributes =
      "{application=\"pelmor-connect\", service=\"cloud.pelmor.connect\", "
      "target=\"default\", username=\"agent_token\"}";
  EXPECT_EQ(load_agent_token(), std::nullopt);
  EXPECT_EQ(outcome(save_agent_token("new-token")), "Entry is matched by 2 credentials: \"" + label + "\" " +
                                                        attributes + "; \"second " + label + "\" " +
                                                        attributes);
  clear_agent_token();
  auto items = bus->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].secret, "first-token");
  EXPECT_EQ(items[1].secret, "second-token");
}

TEST_F(ScriptedService, secret_that_is_not_utf8_is_not_loaded_but_can_be_replaced) {
  start("not_utf8");
  EXPECT_EQ(load_agent_token(), std::nullopt);
  ASSERT_EQ(outcome(save_agent_token("fresh-token")), "success");
  EXPECT_EQ(load_agent_token(), "fresh-token");
}

// Without this the caller would wait a year for a prompt nobody can answer.
TEST_F(ScriptedService, service_leaving_the_bus_during_a_prompt_ends_the_wait) {
  start("prompt_vanishes");
  EXPECT_EQ(outcome(save_agent_token("new-token")),
            bus_failure + "org.freedesktop.secrets left the bus before its prompt completed");
}

TEST_F(ScriptedService, completion_sent_by_another_peer_is_ignored) {
  start("forged_completion");
  EXPECT_EQ(outcome(save_agent_token("new-token")), dismissed);
}

// The shell runs a GLib main loop on the main thread; a call must work from a
// worker thread meanwhile, and from a handler of that loop itself.
TEST_F(ScriptedService, prompt_is_waited_for_from_a_worker_thread_while_the_main_loop_runs) {
  start("locked_item_accept");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<std::string> loaded;
  std::jthread worker([&] {
    loaded = load_agent_token();
    g_idle_add(
        [](gpointer data) {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(loaded, "stored-token");
}

TEST_F(ScriptedService, prompt_is_waited_for_from_inside_the_main_loop) {
  start("locked_item_accept");
  struct Context {
    GMainLoop* loop;
    std::optional<std::string> loaded;
  } context{g_main_loop_new(nullptr, FALSE), std::nullopt};
  g_idle_add(
      [](gpointer data) {
        auto* context = static_cast<Context*>(data);
        context->loaded = load_agent_token();
        g_main_loop_quit(context->loop);
        return G_SOURCE_REMOVE;
      },
      &context);
  g_main_loop_run(context.loop);
  g_main_loop_unref(context.loop);
  EXPECT_EQ(context.loaded, "stored-token");
}

// ---- No Secret Service reachable ------------------------------------------

struct Unreachable {
  const char* name;
  const char* message;  // the bus's own, as GLib words it
};

class NoSecretService : public ::testing::TestWithParam<Unreachable> {};

TEST_P(NoSecretService, load_gives_nothing_save_fails_with_bus_message_clear_is_silent) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  const auto scratch = std::filesystem::path(::testing::TempDir()) / "no-secret-service";
  std::filesystem::create_directories(scratch);
  std::optional<SecretServiceBus> empty_bus;
  const std::string name = GetParam().name;
  if (name == "address_unset") {
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("XDG_RUNTIME_DIR", scratch.string());  // no "bus" socket in it
  } else if (name == "socket_missing") {
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "missing").string());
  } else {
    empty_bus.emplace(SecretServiceBus::Service::none);
    empty_bus->use_as_session_bus();
  }

  EXPECT_EQ(load_agent_token(), std::nullopt);
  EXPECT_EQ(outcome(save_agent_token("token")), bus_failure + GetParam().message);
  EXPECT_EQ(outcome(prepare_token_store()), bus_failure + GetParam().message);
  clear_agent_token();
  // Only a bus without the service may see it come.
  EXPECT_EQ(read_agent_token(Prompting::allowed).worth_waiting(), name == "bus_without_service");
}

INSTANTIATE_TEST_SUITE_P(
    TokenStore, NoSecretService,
    ::testing::Values(Unreachable{"address_unset", "Cannot autolaunch D-Bus without X11 $DISPLAY"},
                      Unreachable{"socket_missing", "Could not connect: No such file or directory"},
                      Unreachable{"bus_without_service",
                                  "The name org.freedesktop.secrets was not provided by any .service files"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmor
