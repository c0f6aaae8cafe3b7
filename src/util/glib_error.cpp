/*
 * Copies the message before freeing the error, so the caller's pointer is dead afterwards.
 */
#include "util/glib_error.h"

#include <glib.h>

namespace pelmor {

std::string take_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

}  // namespace pelmor
