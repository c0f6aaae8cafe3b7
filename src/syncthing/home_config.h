// The agent's Syncthing home: made once with `syncthing generate`, and given
// the API key in its config.xml before each start. The key never goes on a
// command line, where every local user could read it in /proc.
//
// Threads: any. write_gui_api_key does file I/O on the calling thread (a
// small local file); prepare_home awaits `syncthing generate` on the runtime.
#pragma once

#include "runtime/runtime.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace pelmor::syncthing {

// Sets <configuration><gui><apikey> of `config_xml` to `api_key` (creating the
// elements when missing), keeping everything else; written atomically with
// mode 0600. Fails with libxml2's or the system's description.
Status write_gui_api_key(const std::filesystem::path& config_xml, const std::string& api_key);

// Makes `home` a Syncthing home when it holds no config.xml yet (running
// `executable generate --home <home> --no-default-folder --skip-port-probing`),
// then writes the key into its config.xml.
boost::asio::awaitable<Status> prepare_home(Runtime& runtime, std::filesystem::path executable,
                                            std::filesystem::path home, std::string api_key);

}  // namespace pelmor::syncthing
