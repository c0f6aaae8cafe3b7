// Where the running agent's program lives on disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelmor {

// The running executable (/proc/self/exe), also after it was replaced or
// removed on disk; empty when the link cannot be read.
std::filesystem::path program_file();

// The file a user launches to start this agent: the AppImage when the agent
// runs from one, else the program file. $APPIMAGE counts only for a build
// packaged as an AppImage whose running executable lies inside the mounted
// image ($APPDIR): programs packaged that way pass both variables on to
// everything they start, and the agent started by one must not take that
// other program for itself.
std::filesystem::path installed_program(std::string_view package_kind);

// The rule above on given values: `appimage` when it is trusted, else `exe`.
std::filesystem::path trusted_program(std::string_view package_kind, const char* appimage,
                                      const char* appdir, const std::filesystem::path& exe);

}  // namespace pelmor
