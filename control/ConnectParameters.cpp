/*
 * Puts six strings into a new shared ConnectParameters unchanged, without checking their words.
 * The keep_device flag stays false and link stays null, so a caller that needs either sets it on
 * the returned object.
 */
#include "control/ConnectParameters.h"

namespace nexalis::control {

ConnectParameters::Ptr ConnectParameters::Create(const std::string& device_id, const std::string& server_node_id,
                                                 const std::string& client_node_id, const std::string& compression,
                                                 const std::string& encryption, const std::string& reconnect) {
  auto parameters = std::make_shared<ConnectParameters>();
  parameters->device_id = device_id;
  parameters->server_node_id = server_node_id;
  parameters->client_node_id = client_node_id;
  parameters->compression = compression;
  parameters->encryption = encryption;
  parameters->reconnect = reconnect;
  return parameters;
}

}  // namespace nexalis::control
