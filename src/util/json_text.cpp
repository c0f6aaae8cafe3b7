/*
 * Screens the text before nlohmann's parser sees it; a refused text and a syntax error both come
 * back as a discarded value, without an exception.
 */
#include "util/json_text.h"

namespace pelmor {

bool whole_json_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF");
}

nlohmann::json parse_json_text(std::string_view text, nlohmann::json::parser_callback_t callback) {
  if (!whole_json_text(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, std::move(callback), /*allow_exceptions=*/false);
}

}  // namespace pelmor
