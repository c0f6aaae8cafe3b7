/*
 * Recognises conflict copies by name alone and picks them out of Syncthing's events. conflict_part
 * does the matching, on the last path component; the public functions test its result, cut the
 * span it reports, or filter an event's file names through it. Nothing here reads the disk or
 * keeps state.
 */
#include "syncthing/conflicts.h"

#include <cctype>
#include <optional>

namespace pelmor::syncthing {
namespace {

constexpr std::string_view marker = ".sync-conflict-";

bool digits(std::string_view text) {
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Where the ".sync-conflict-<date>-<time>-<device>" part of `path` starts,
// and its length; nothing when its last component has none.
std::optional<std::pair<std::size_t, std::size_t>> conflict_part(std::string_view path) {
  const std::size_t name_start = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  const std::string_view name = path.substr(name_start);
  // Tries the rightmost marker first, then earlier ones. At 0 the search must stop: at - 1 would
  // wrap to npos and find the same marker for ever.
  for (std::size_t at = name.rfind(marker); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : name.rfind(marker, at - 1)) {
    const std::string_view rest = name.substr(at + marker.size());
    // <8 digits>-<6 digits>-<7 upper-case letters or digits>, then the end or ".<ext>"
    if (rest.size() < 23 || !digits(rest.substr(0, 8)) || rest[8] != '-' || !digits(rest.substr(9, 6)) ||
        rest[15] != '-')
      continue;
    bool device = true;
    for (const char c : rest.substr(16, 7))
      device = device && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'));
    if (!device || (rest.size() > 23 && rest[23] != '.')) continue;
    // The offset counts from the start of `path`: "a/b.sync-conflict-20240102-030405-ABCDEFG.txt"
    // gives {3, 38}, and cutting that leaves "a/b.txt".
    return std::pair{name_start + at, marker.size() + 23};
  }
  return std::nullopt;
}

}  // namespace

bool is_conflict_copy(std::string_view path) { return conflict_part(path).has_value(); }

std::string original_of_conflict(std::string_view path) {
  std::string original(path);
  if (const auto part = conflict_part(path)) original.erase(part->first, part->second);
  return original;
}

// Each value's type is checked before get, which throws on a mismatch, so a malformed event yields
// an empty list.
std::vector<std::string> conflict_copies_in(const nlohmann::json& event, std::string_view folder_id) {
  std::vector<std::string> found;
  if (!event.is_object()) return found;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string() || type->get<std::string>() != "LocalIndexUpdated")
    return found;
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return found;
  const auto folder = data->find("folder");
  if (folder == data->end() || !folder->is_string() || folder->get<std::string>() != folder_id) return found;
  const auto names = data->find("filenames");
  if (names == data->end() || !names->is_array()) return found;
  // Entries that are not strings are skipped; repeated names stay repeated.
  for (const auto& name : *names) {
    if (name.is_string() && is_conflict_copy(name.get<std::string>()))
      found.push_back(name.get<std::string>());
  }
  return found;
}

}  // namespace pelmor::syncthing
