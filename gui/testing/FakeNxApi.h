// Test double of the control library's flat interface: a function table
// whose functions record each call (name and arguments as texts), hand out
// scripted command ids and give out the events a test queued. A test makes
// one FakeNxApi on its stack; while it lives, its table's functions reach it
// (the library's functions take no context, so one fake is current at a
// time, and the destructor gives the place back to the one before).
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/NxApi.h"

namespace nexalis::gui::Testing {

class FakeNxApi {
 public:
  struct Call {
    std::string function;
    std::vector<std::string> arguments;  // texts as given ("(null)" for a null text), numbers in decimal
  };

  FakeNxApi() : previous_(Current()) { Current() = this; }
  ~FakeNxApi() {
    EXPECT_EQ(Current(), this) << "fakes of the library end in the reverse order of their making";
    Current() = previous_;
  }
  FakeNxApi(const FakeNxApi&) = delete;
  FakeNxApi& operator=(const FakeNxApi&) = delete;

  // The table whose functions reach the current fake.
  const NxApi& api() const { return Table(); }

  // Commands: ids handed out from `id` on, one more for each command;
  // 0 makes every command refused until changed.
  void setNextCommandId(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextId_ = id;
  }
  // The reason NX_GetRefusalReason gives for a refused command; empty: none.
  void setRefusalReason(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusalReason_ = reason;
  }

  // Events: queued one by one (an array queues each of its elements); the
  // library's NX_GetEvents hands every queued event out as one array text.
  void queueEvent(const Json::Value& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.isArray()) {
      for (const Json::Value& each : event) events_.push_back(each);
    } else {
      events_.push_back(event);
    }
  }
  // The text the next NX_GetEvents hands out instead of the queued events
  // (for texts the library would never send).
  void queueRawEventsText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    rawTexts_.push_back(text);
  }
  size_t queuedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size() + rawTexts_.size();
  }

  // Runs the callback the bridge gave the library, as the library's thread
  // would; false when none is set.
  bool fireCallback() {
    NX_EventCallback callback = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
    }
    if (callback == nullptr) return false;
    callback();
    return true;
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls of one function, in order.
  std::vector<Call> callsOf(const std::string& function) const {
    std::vector<Call> found;
    for (const Call& call : calls()) {
      if (call.function == function) found.push_back(call);
    }
    return found;
  }
  // Every call of a command function (one that hands out a command id).
  std::vector<Call> commandCalls() const {
    std::vector<Call> found;
    for (const Call& call : calls()) {
      if (call.function.ends_with("Async") || call.function == "NX_DisconnectAll") found.push_back(call);
    }
    return found;
  }
  NX_EventCallback callback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }
  std::optional<bool> eventsQueueEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queueEnabled_;
  }

 private:
  static FakeNxApi*& Current() {
    static FakeNxApi* current = nullptr;
    return current;
  }

  static std::string Text(const char* text) { return text ? text : "(null)"; }
  static std::string Text(int number) { return std::to_string(number); }

  // Records a call of the current fake; without one the call is refused.
  template <class... Args>
  static FakeNxApi* Record(const char* function, Args... arguments) {
    FakeNxApi* fake = Current();
    if (fake == nullptr) {
      ADD_FAILURE() << function << " called with no fake library";
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->calls_.push_back(Call{function, {Text(arguments)...}});
    return fake;
  }

  template <class... Args>
  static int Command(const char* function, Args... arguments) {
    FakeNxApi* fake = Record(function, arguments...);
    if (fake == nullptr) return 0;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    if (fake->nextId_ <= 0) return 0;
    return fake->nextId_++;
  }

  static NX_BOOL GetEvents(int count, char** out) {
    FakeNxApi* fake = Record("NX_GetEvents", count);
    if (fake == nullptr || out == nullptr) return 0;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    std::string text;
    if (!fake->rawTexts_.empty()) {
      text = fake->rawTexts_.front();
      fake->rawTexts_.pop_front();
    } else {
      if (fake->events_.empty()) return 0;
      Json::Value batch(Json::arrayValue);
      while (!fake->events_.empty() && (count < 0 || static_cast<int>(batch.size()) < count)) {
        batch.append(fake->events_.front());
        fake->events_.pop_front();
      }
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      text = Json::writeString(writer, batch);
    }
    *out = strdup(text.c_str());
    return 1;
  }

  static const NxApi& Table() {
    static const NxApi table = {
        .InitNexalisLib = [] { Record("InitNexalisLib"); },
        .DeinitNexalisLib = [] { Record("DeinitNexalisLib"); },
        .NX_SetEventCallback =
            [](NX_EventCallback callback) {
              FakeNxApi* fake = Record("NX_SetEventCallback", callback ? "callback" : "(null)");
              if (fake == nullptr) return 0;
              std::lock_guard<std::mutex> lock(fake->mutex_);
              fake->callback_ = callback;
              return 1;
            },
        .NX_EnableEventsQueue =
            [](NX_BOOL on) {
              FakeNxApi* fake = Record("NX_EnableEventsQueue", on);
              if (fake == nullptr) return 0;
              std::lock_guard<std::mutex> lock(fake->mutex_);
              fake->queueEnabled_ = on != 0;
              return 1;
            },
        .NX_GetEvents = GetEvents,
        .NX_ConnectDeviceLangAsync =
            [](const char* computer, const char* device, const char* parameters, const char* lang, int timeout) {
              return Command("NX_ConnectDeviceLangAsync", computer, device, parameters, lang, timeout);
            },
        .NX_DisconnectDeviceLangAsync =
            [](const char* computer, const char* device, const char* lang, int timeout) {
              return Command("NX_DisconnectDeviceLangAsync", computer, device, lang, timeout);
            },
        .NX_DisconnectByConnIdLangAsync =
            [](const char* connection, const char* lang, int timeout) {
              return Command("NX_DisconnectByConnIdLangAsync", connection, lang, timeout);
            },
        .NX_ChangeExistingConnectionParametersAsync =
            [](const char* computer, const char* device, const char* parameters, int timeout) {
              return Command("NX_ChangeExistingConnectionParametersAsync", computer, device, parameters, timeout);
            },
        .NX_ForgetConnectionAsync =
            [](const char* computer, const char* device, int timeout) {
              return Command("NX_ForgetConnectionAsync", computer, device, timeout);
            },
        .NX_DisconnectAll = [] { return Command("NX_DisconnectAll"); },
        .NX_SetDeviceDescriptionAsync =
            [](const char* computer, const char* device, const char* description, int timeout) {
              return Command("NX_SetDeviceDescriptionAsync", computer, device, description, timeout);
            },
        .NX_LockDeviceAsync =
            [](const char* computer, const char* device, NX_BOOL lock, int timeout) {
              return Command("NX_LockDeviceAsync", computer, device, lock, timeout);
            },
        .NX_SetDeviceStatusAsync =
            [](const char* computer, const char* device, const char* status, int timeout) {
              return Command("NX_SetDeviceStatusAsync", computer, device, status, timeout);
            },
        .NX_SetDeviceStatusExAsync =
            [](const char* computer, const char* device, const char* status, NX_BOOL multiconnect, int timeout) {
              return Command("NX_SetDeviceStatusExAsync", computer, device, status, multiconnect, timeout);
            },
        .NX_MakeInviteLangAsync =
            [](const char* computer, const char* device, const char* email, const char* lang, int timeout) {
              return Command("NX_MakeInviteLangAsync", computer, device, email, lang, timeout);
            },
        .NX_DeleteInviteLangAsync =
            [](const char* invite, const char* lang, int timeout) {
              return Command("NX_DeleteInviteLangAsync", invite, lang, timeout);
            },
        .NX_AcceptInviteLangAsync =
            [](const char* invite, const char* lang, int timeout) {
              return Command("NX_AcceptInviteLangAsync", invite, lang, timeout);
            },
        .NX_SendEmailAsync =
            [](const char* template_name, const char* parameters, int timeout) {
              return Command("NX_SendEmailAsync", template_name, parameters, timeout);
            },
        .NX_SetComputerNameLangAsync =
            [](const char* computer, const char* name, const char* lang, int timeout) {
              return Command("NX_SetComputerNameLangAsync", computer, name, lang, timeout);
            },
        .NX_LogoutComputerLangAsync =
            [](const char* computer, const char* lang, int timeout) {
              return Command("NX_LogoutComputerLangAsync", computer, lang, timeout);
            },
        .NX_LoginComputerLangAsync =
            [](const char* email, const char* password, const char* lang, int timeout) {
              return Command("NX_LoginComputerLangAsync", email, password, lang, timeout);
            },
        .NX_LoginComputerByTokenLangAsync =
            [](const char* token, const char* lang, int timeout) {
              return Command("NX_LoginComputerByTokenLangAsync", token, lang, timeout);
            },
        .NX_GetServerVersionAsync = [](int timeout) { return Command("NX_GetServerVersionAsync", timeout); },
        .NX_SetProxySettingsAsync = [](const char* settings,
                                       int timeout) { return Command("NX_SetProxySettingsAsync", settings, timeout); },
        .NX_GetProxySettings =
            [](char** out, int timeout) {
              Record("NX_GetProxySettings", timeout);
              (void)out;
              return 0;
            },
        .NX_SetDefaultConnectParameters =
            [](const char* parameters) {
              Record("NX_SetDefaultConnectParameters", parameters);
              return 0;
            },
        .NX_GetDefaultConnectParameters =
            [](char** out) {
              Record("NX_GetDefaultConnectParameters");
              (void)out;
              return 0;
            },
        .NX_GetRefusalReason =
            [](char** out) {
              FakeNxApi* fake = Current();
              if (fake == nullptr || out == nullptr) return 0;
              std::lock_guard<std::mutex> lock(fake->mutex_);
              if (fake->refusalReason_.empty()) return 0;
              *out = strdup(fake->refusalReason_.c_str());
              return *out != nullptr ? 1 : 0;
            },
    };
    return table;
  }

  FakeNxApi* const previous_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int nextId_ = 1;
  std::string refusalReason_;
  std::deque<Json::Value> events_;
  std::deque<std::string> rawTexts_;
  NX_EventCallback callback_ = nullptr;
  std::optional<bool> queueEnabled_;
};

}  // namespace nexalis::gui::Testing
