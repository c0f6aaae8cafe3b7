// Where the running agent's program lives on disk.
#pragma once

#include <filesystem>

namespace pelmor {

// The running executable (/proc/self/exe), also after it was replaced or
// removed on disk; empty when the link cannot be read.
std::filesystem::path program_file();

// The file a user launches to start this agent: the AppImage when the agent
// runs from one ($APPIMAGE, an absolute path), else the program file.
std::filesystem::path installed_program();

}  // namespace pelmor
