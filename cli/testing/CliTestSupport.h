// Test support for nxcli's device commands and listings: a fixture that
// installs a FakeLibrary with short waits and runs one command line through
// the command set, capturing what it prints, and helpers that fill the
// double's answers for a computer and its devices.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cli/CommandLineDevKit.h"
#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Output.h"
#include "cli/testing/FakeLibrary.h"

namespace nexalis::cli::testing {

inline std::string JsonText(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

inline Json::Value ParseText(const std::string& text) {
  Json::Value value;
  ParseJsonText(text.c_str(), &value);
  return value;
}

// One device of a computer: its id and the object the library hands out.
using DeviceEntry = std::pair<std::string, Json::Value>;

// The library's answers for one computer: its info under `key` ("local" for
// this computer, else its node id), its device id list and each device's
// info under the node id.
inline void AddComputer(FakeLibrary& fake, const std::string& key, const Json::Value& info,
                        const std::vector<DeviceEntry>& devices) {
  fake.computer_info[key] = JsonText(info);
  const std::string node = info["id_comp"].asString();
  Json::Value ids(Json::arrayValue);
  for (const auto& [id, device] : devices) {
    ids.append(id);
    Json::Value stored = device;
    stored["id_device"] = id;
    fake.device_info[{node, id}] = JsonText(stored);
  }
  fake.computer_devices[node] = {static_cast<int>(devices.size()), JsonText(ids)};
}

inline Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : members) object[name] = value;
  return object;
}

inline Json::Value Array(std::initializer_list<Json::Value> elements) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& element : elements) array.append(element);
  return array;
}

struct RunResult {
  int status = -1;
  std::string output;
};

class CliTest : public ::testing::Test {
 protected:
  CliTest() : library_(fake), timing_(ShortTiming()) { fake.logged_in = true; }
  // The double's delivery threads call back into Lib(): they end before the
  // double is uninstalled.
  ~CliTest() override { fake.JoinDeliveries(); }

  static Timing ShortTiming() {
    Timing timing;
    timing.poll_scale = 0.01;
    // Bounds only: the double answers at once.
    timing.command_wait = std::chrono::seconds(20);
    timing.connect_wait = std::chrono::seconds(20);
    timing.login_wait = std::chrono::seconds(20);
    return timing;
  }

  RunResult Run(const std::vector<std::string>& words) {
    Arguments arguments(words.begin(), words.end());
    CapturedOutput output;
    RunResult result;
    {
      CCommandLineDevKit kit;
      result.status = kit.Run(arguments);
    }
    fake.JoinDeliveries();
    result.output = output.Text();
    return result;
  }

  // The help block the command prints after an argument error.
  std::string HelpOf(const std::string& command) {
    CapturedOutput output;
    CCommandLineDevKit kit;
    kit.ShowHelpFor(command);
    return output.Text();
  }

  std::vector<FakeLibrary::Call> CommandCalls() { return fake.Calls(); }

  FakeLibrary fake;

 private:
  ScopedLibrary library_;
  ScopedTiming timing_;
};

}  // namespace nexalis::cli::testing
