#include "webview/script_dialog.h"

namespace pelmor::webview {

namespace {

struct Owner {
  GtkWindow* parent;
  ConfirmTexts texts;
};

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const auto& owner = *static_cast<Owner*>(data);

  GtkWidget* box = gtk_message_dialog_new(
      owner.parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), owner.texts.title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(box), owner.texts.cancel.c_str(), GTK_RESPONSE_CANCEL,
                         owner.texts.accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  // The action asked about is the one that cannot be undone: Enter does not
  // pick it by accident.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);

  // Answered when the user answers; the page's script waits meanwhile and
  // the main loop goes on.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(data);
                     webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_ACCEPT);
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   dialog);
  // Shown and given the keyboard, so that Escape (Annuler) and Enter reach
  // it at once, also where a window manager keeps new windows from taking
  // the focus by themselves.
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

}  // namespace

void use_own_confirm_dialog(WebKitWebView* view, GtkWindow* parent, ConfirmTexts texts) {
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(on_script_dialog), new Owner{parent, std::move(texts)},
      [](gpointer data, GClosure*) { delete static_cast<Owner*>(data); }, GConnectFlags(0));
}

}  // namespace pelmor::webview
