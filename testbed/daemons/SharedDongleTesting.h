// Test support for the two-daemon tests of a shared dongle: computers a and
// b of one account, a sharing the simulated dongle on a bus port, and a raw
// control client of b's daemon that has heard of it, so b may ask for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"

namespace nexalis::testbed {

struct SharedDongle {
  std::unique_ptr<Daemons> daemons;
  std::string devid;
  RawControlClient::Options clientOptions;  // of b's daemon, for more clients
  std::unique_ptr<RawControlClient> client;  // of b's daemon
};

// Starts the daemons with the back-off shortened to `backoffMs`; each wait
// bounded by `bound`. Use with ASSERT_NO_FATAL_FAILURE.
inline void StartSharedDongle(int backoffMs, int port, std::chrono::milliseconds bound, SharedDongle* out) {
  Daemons::Options options;
  options.computers = 2;
  options.reconnectBackoffMs = backoffMs;
  std::string error;
  out->daemons = Daemons::Start(options, &error);
  ASSERT_NE(out->daemons, nullptr) << error;
  const Daemons::Computer& a = out->daemons->At(0);
  const Daemons::Computer& b = out->daemons->At(1);
  out->devid = out->daemons->PlugAndShareDongle(0, port, &error);
  ASSERT_FALSE(out->devid.empty()) << error;

  out->clientOptions.port = std::to_string(b.guiPort);
  out->clientOptions.bound = bound;
  out->client = RawControlClient::Connect(out->clientOptions, &error);
  ASSERT_NE(out->client, nullptr) << error;
  // b's daemon knows a's dongle before it asks for it.
  const std::string& devid = out->devid;
  ASSERT_TRUE(out->client
                  ->WaitPush(
                      [&](const Json::Value& push) {
                        return push["cmd"].asString() == "notify_list_devs" && push["nid"].asString() == a.nid &&
                               push["devs"].isMember(devid);
                      },
                      bound)
                  .isObject())
      << out->client->Failure();
}

}  // namespace nexalis::testbed
