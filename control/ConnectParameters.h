// The parameters of one new device connection, read by the connect command.
#pragma once

#include <memory>
#include <string>

#include <json/value.h>

namespace nexalis::control {

struct ConnectParameters {
  using Ptr = std::shared_ptr<ConnectParameters>;

  std::string device_id;       // the remote device
  std::string server_node_id;  // the computer that shares it
  std::string client_node_id;  // this computer
  std::string compression;     // daemon word: "no", "lz4" or "zlib"
  std::string encryption;      // "crypt_ssl"; no message carries it
  std::string reconnect;       // "true" asks for automatic reconnection; empty leaves it unsaid
  bool keep_device = false;
  Json::Value link;            // sent only when it is an array

  static Ptr Create(const std::string& device_id, const std::string& server_node_id,
                    const std::string& client_node_id, const std::string& compression,
                    const std::string& encryption, const std::string& reconnect);
};

}  // namespace nexalis::control
