// The shell probe's half in the window process, loaded there as a GTK
// module (GTK_MODULES): it answers the window's dialogs as PROBE_SCENARIO
// asks and records what a user would see of them in PROBE_OUT.
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

GtkWidget* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_window_get_transient_for(GTK_WINDOW(item->data)) == nullptr &&
        gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

void run_scenario(const std::string& scenario) {
  if (scenario == "pick_accept" || scenario == "pick_cancel") {
    // Answers the folder picker as the user would, once it is up.
    static std::string folder = std::getenv("PROBE_FOLDER") ? std::getenv("PROBE_FOLDER") : "/";
    static bool accept = scenario == "pick_accept";
    // First tick: open the folder in the dialog; next tick: answer it.
    g_timeout_add(
        100,
        [](gpointer) -> gboolean {
          static bool folder_set = false;
          GList* windows = gtk_window_list_toplevels();
          bool answered = false;
          for (GList* item = windows; item != nullptr; item = item->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data)) continue;
            if (!folder_set) {
              gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(item->data), folder.c_str());
              folder_set = true;
            } else {
              gtk_dialog_response(GTK_DIALOG(item->data), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
              answered = true;
            }
          }
          g_list_free(windows);
          return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        nullptr);
  } else if (scenario == "confirm") {
    // Records the page's confirmation dialog as the user sees it, then
    // answers it with the button labelled PROBE_ANSWER ("close": the
    // dialog's close; any other: not at all, the test's keys answer it).
    g_timeout_add(
        100,
        [](gpointer) -> gboolean {
          GList* windows = gtk_window_list_toplevels();
          bool answered = false;
          for (GList* item = windows; item != nullptr && !answered; item = item->next) {
            if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
              continue;
            GtkDialog* dialog = GTK_DIALOG(item->data);
            char* text = nullptr;
            g_object_get(dialog, "text", &text, nullptr);
            GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
            GtkWidget* accept = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
            GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
            std::string line = std::string("dialog ") + gtk_window_get_title(GTK_WINDOW(dialog)) + "|" +
                               text + "|" + (cancel ? gtk_button_get_label(GTK_BUTTON(cancel)) : "-") + "|" +
                               (accept ? gtk_button_get_label(GTK_BUTTON(accept)) : "-") + "|" +
                               (gtk_window_get_modal(GTK_WINDOW(dialog)) ? "modal" : "modeless") + "|" +
                               (parent == GTK_WINDOW(main_window()) ? "on-main" : "alone");
            g_free(text);
            std::ofstream(std::getenv("PROBE_OUT"), std::ios::app) << line << "\n";
            const std::string answer = std::getenv("PROBE_ANSWER");
            if (answer == "close") {
              gtk_window_close(GTK_WINDOW(dialog));
            } else {
              // A click destroys the dialog and its buttons.
              if (cancel && answer == gtk_button_get_label(GTK_BUTTON(cancel))) {
                gtk_button_clicked(GTK_BUTTON(cancel));
              } else if (accept && answer == gtk_button_get_label(GTK_BUTTON(accept))) {
                gtk_button_clicked(GTK_BUTTON(accept));
              }
            }
            answered = true;
          }
          g_list_free(windows);
          return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

}  // namespace

// GTK calls this at its start in every process that has GTK_MODULES set;
// only the window process plays the scenario.
extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  const char* scenario = std::getenv("PROBE_SCENARIO");
  if (name != "pelmor-window" || scenario == nullptr) return;
  run_scenario(scenario);
}
