// What the agent fixes about Syncthing: where its REST interface listens and
// the names of the things it keeps in a synchronised folder.
#pragma once

#include <string_view>

namespace pelmor::syncthing {

// The GUI/REST address given on Syncthing's command line, and the base of
// every REST URL (the path is appended with no separator).
inline constexpr std::string_view gui_address = "127.0.0.1:8384";
inline constexpr std::string_view gui_host = "127.0.0.1";
inline constexpr unsigned short gui_port = 8384;
inline constexpr std::string_view rest_base = "http://127.0.0.1:8384";

// Syncthing refuses to use a folder whose top holds no entry of this name.
inline constexpr std::string_view folder_marker = ".stfolder";

}  // namespace pelmor::syncthing
