// Installing a verified package over the running installation. deb and rpm
// go through the system's package tool with the user's consent (pkexec, else
// a password dialog and sudo -S, else a plain sudo); an AppImage is replaced
// in place, the old file moved back on every failure. The running process is
// left alone: it keeps its old code until it restarts.
//
// Threads: blocks its thread while outside programs run, including while the
// user answers a password dialog; call it from a runtime worker. Outside
// programs are found on PATH and get separate arguments, never a shell.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string_view>

namespace pelmor::update {

inline constexpr std::string_view invalid_format = "invalid updater binary format";
inline constexpr std::string_view no_temp_dir = "failed to create temporary directory";
inline constexpr std::string_view install_failed = "Failed to install package";
inline constexpr std::string_view not_same_mount =
    "temp directory is not on the same mount point as the AppImage";
inline constexpr std::string_view no_appimage_in_archive =
    "binary for the current target not found in the archive";

// By package kind: "deb", "rpm", else the AppImage procedure on `appimage`.
Status install(std::string_view bytes, std::string_view package_kind, const std::filesystem::path& appimage);

}  // namespace pelmor::update
