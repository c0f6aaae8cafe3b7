// The agent token, kept in the desktop's secret store: the freedesktop.org
// Secret Service on the user's session bus.
//
// The store holds one item per desktop user, found by its attributes
// "target" = "default", "service" = "cloud.pelmor.connect" and
// "username" = "agent_token" (or, for an item written without "target", by
// the last two in the collection that the alias "default" names). A new item
// goes into that collection, labelled
// "agent_token@cloud.pelmor.connect:default (pelmor-connect <version>)".
//
// Threads: callable from any thread, also several at once and from the main
// thread while a GLib main loop runs there. Each call opens its own private
// bus connection and Secret Service session, waits on a main context of its
// own and closes everything before it returns; nothing is kept between calls.
// A call blocks its thread for as long as the desktop shows an unlock or
// confirmation prompt.
//
// The token is never logged, printed or written anywhere but the store.
#pragma once

#include "util/result.h"

#include <optional>
#include <string>

namespace pelmor {

// The stored token, or nothing whenever it cannot be read: no item, several
// items, a secret that is not UTF-8, no bus or no Secret Service, a
// dismissed unlock prompt.
std::optional<std::string> load_agent_token();

// Whether a read may show the desktop's unlock prompt.
enum class Prompting { allowed, not_now };

// What a read found, for a caller that may wait for a store that is not
// there yet or still locked (nothing else is worth waiting for).
struct TokenRead {
  std::optional<std::string> token;
  // The bus answered, but nobody provides the Secret Service on it yet.
  bool store_absent = false;
  // The one matching item is in this collection, which stays locked: its
  // unlock prompt failed or was dismissed, or was not shown (not_now).
  std::string locked_collection;

  bool worth_waiting() const { return !token && (store_absent || !locked_collection.empty()); }
};
TokenRead read_agent_token(Prompting prompting);

// Makes sure a token could be stored: the store answers and has a default
// collection, or one is made now under the alias "default" (through the
// Secret Service's CreateCollection; the desktop may ask the user for its
// password). Fails with the store's text, as save_agent_token does, e.g.
// "Couldn't access platform secure storage: Secret Service: unlock prompt
// was dismissed" when the user refused the new collection.
Status prepare_token_store();

// Replaces the secret of the one matching item, or creates the item in the
// default collection. Fails with the store's text, for example
// "Platform secure storage failure: DBus error: <the bus's message>",
// "Couldn't access platform secure storage: Secret Service: unlock prompt was
// dismissed" or "Entry is matched by 2 credentials: <listing>"; when finding
// the item fails, nothing is written.
Status save_agent_token(const std::string& token);

// Deletes the one matching item. Every failure, including no item, is
// ignored; with several matching items none is deleted.
void clear_agent_token();

}  // namespace pelmor
