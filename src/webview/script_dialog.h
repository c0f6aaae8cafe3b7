// The page's confirm() as the application's own modal dialog. GTK and WebKit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace pelmor::webview {

struct ConfirmTexts {
  std::string title;   // the dialog's title
  std::string cancel;  // the button that answers false
  std::string accept;  // the button that answers true
};

// From now on, a confirm() of the page in `view` shows a modal dialog on
// `parent` with the page's text and these titles; Escape and closing the
// dialog answer false. A view that WebDriver controls keeps WebKit's own
// handling, which its user-prompt commands answer. Other script dialogs
// (alert, prompt) stay WebKit's.
void use_own_confirm_dialog(WebKitWebView* view, GtkWindow* parent, ConfirmTexts texts);

}  // namespace pelmor::webview
