// The two values every call to Syncthing takes: the Syncthing it talks to
// (OurSyncthing: the runtime, the API key, the REST base and who may
// receive the key) and the folder shared with the server (OurFolder: the
// folder's ID and the server's device ID). Both are built once from the
// enrollment's LocalConfig, so the key travels as one value from the login
// that made it to every request that carries it.
//
// Threads: plain values; copy them freely. Name one before handing it to a
// call in a co_await expression: g++ 12 destroys a braced temporary there
// twice.
#pragma once

#include "creds/local_config.h"
#include "runtime/runtime.h"
#include "syncthing/interface.h"
#include "syncthing/key_check.h"

#include <string>

namespace pelmor::syncthing {

struct OurSyncthing {
  Runtime& runtime;
  std::string api_key;
  // The product's constant rest_base; tests hand another loopback origin.
  std::string base = std::string(rest_base);
  // Who may receive the key (key_check.h): the supervised Syncthing, unless
  // the stop of a Syncthing nobody supervises names that one.
  KeyHolders holders = supervised_syncthing;
};

struct OurFolder {
  std::string folder_id;
  std::string server_device_id;
};

// The Syncthing that `config`'s key belongs to, at rest_base.
inline OurSyncthing our_syncthing(Runtime& runtime, const LocalConfig& config) {
  return {runtime, config.syncthing_api_key};
}

// The folder `config` shares with the server.
inline OurFolder our_folder(const LocalConfig& config) { return {config.folder_id, config.server_device_id}; }

}  // namespace pelmor::syncthing
