// The texts handed to the desktop's notification service: texts from
// outside (Syncthing's errors name folders and files that other devices
// chose) must show as written, never as markup.
#include "shell/notifications.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::shell {
namespace {

TEST(NotificationText, OutsideTextsShowAsWrittenOnAMarkupService) {
  struct Case {
    std::string text;
    std::string sent;
  };
  for (const auto& [text, sent] : std::initializer_list<Case>{
           // A file name another device chose, made to look like a link.
           {R"(Factures <a href="https://x.example/">Cliquez ici</a>.pdf)",
            R"(Factures &lt;a href="https://x.example/"&gt;Cliquez ici&lt;/a&gt;.pdf)"},
           // An entity written in a name stays the characters typed.
           {"Tom &amp; Jerry & co", "Tom &amp;amp; Jerry &amp; co"},
           {"<b>gras</b> <i>", "&lt;b&gt;gras&lt;/b&gt; &lt;i&gt;"},
           // Quotes and apostrophes mean nothing outside a tag: a service
           // without markup would show their entities as they are.
           {"Le dossier ne se synchronise plus : l'élément \"a\" manque",
            "Le dossier ne se synchronise plus : l'élément \"a\" manque"},
           {"", ""},
           // A path from a file system is bytes: the bus carries UTF-8 only.
           {std::string("/home/u/caf\xe9/<x>"), "/home/u/caf\xef\xbf\xbd/&lt;x&gt;"},
       }) {
    EXPECT_EQ(notification_text(text), sent) << text;
  }
}

}  // namespace
}  // namespace pelmor::shell
