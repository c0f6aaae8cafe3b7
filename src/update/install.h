// Installing a verified package over the running installation. deb and rpm
// go through the system's package tool with the user's consent (pkexec, else
// a password dialog and sudo -S, else a plain sudo); the tool reads the
// package from the sealed memory file as its standard input (/dev/stdin),
// since pkexec and sudo pass on no other descriptor, so root installs
// exactly the bytes that were verified. An AppImage is replaced by renaming
// the verified file beside it over it: the old file stays whole up to the
// rename, which swaps it for the new one at once.
// The running process is left alone: it keeps its old code until it
// restarts.
//
// Threads: blocks its thread while outside programs run, including while the
// user answers a password dialog; call it from a runtime worker. Outside
// programs are taken from one fixed directory, never from PATH, and get
// separate arguments.
#pragma once

#include "update/package.h"
#include "util/result.h"

#include <filesystem>
#include <string_view>

namespace pelmor::update {

inline constexpr std::string_view invalid_format = "invalid updater binary format";
inline constexpr std::string_view install_failed = "Failed to install package";
inline constexpr std::string_view no_appimage_in_archive =
    "binary for the current target not found in the archive";

// Where pkexec, zenity, kdialog, sudo, dpkg and rpm are: the system's own
// directory, never a user-writable one that PATH may name first.
inline constexpr std::string_view system_programs = "/usr/bin";

// By package kind: "deb", "rpm" (a memory file from download), else the
// AppImage procedure on `appimage` (a file beside it from download).
// `programs` is where the outside programs are taken from.
Status install(Package package, std::string_view package_kind, const std::filesystem::path& appimage,
               const std::filesystem::path& programs = system_programs);

}  // namespace pelmor::update
