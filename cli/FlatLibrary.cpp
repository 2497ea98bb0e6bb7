// ILibrary over the control library's flat C functions: each call passes
// its texts as C texts and takes over the strdup copies the library hands
// out, freeing them once they are strings.
#include <cstdlib>
#include <string>

#include "cli/Library.h"
#include "control/flat/NxLib.h"
#include "control/query/NxQuery.h"

namespace nexalis::cli {

namespace {

// Takes a text the library handed out: copies it into *out (when given)
// and frees it.
void Adopt(char* text, std::string* out) {
  // With no text *out keeps its old value, so callers go by the returned result and not by whether
  // *out is empty.
  if (text == nullptr) return;
  if (out != nullptr) *out = text;
  // strdup allocates with malloc, so the text goes back through free; delete would be undefined
  // behaviour.
  std::free(text);
}

// Holds no state of its own: each method converts arguments and results and makes one flat call.
// Texts handed out go through Adopt, directly or by way of Text, so that none is left unfreed when
// the result is a failure.
class FlatLibrary : public ILibrary {
 public:
  // Compared with 1 and not with 0, so a negative answer counts as not logged in.
  bool IsLoggedIn() override { return NX_IsLoggedIn() == 1; }
  bool GetStatus(std::string* out) override { return Text(NX_GetStatus, out) > 0; }
  void LimitPipeSetUpWait(int ms) override { NX_LimitPipeSetUpWait(ms); }
  // The text is taken over whatever the count is. A caller checks the count first: negative is a
  // failure, 0 an empty list.
  int GetComputers(const std::string& filter, std::string* out) override {
    char* text = nullptr;
    const int count = NX_GetComputers(filter.c_str(), &text);
    Adopt(text, out);
    return count;
  }
  bool GetComputerInfo(const std::string& computer, std::string* out) override {
    char* text = nullptr;
    const int found = NX_GetComputerInfo(computer.c_str(), &text);
    // When nothing was found the null target makes Adopt free the text without touching *out. The
    // other info queries do the same.
    Adopt(text, found > 0 ? out : nullptr);
    return found > 0;
  }
  int GetComputerDevices(const std::string& computer, std::string* out) override {
    char* text = nullptr;
    const int count = NX_GetComputerDevices(computer.c_str(), &text);
    Adopt(text, out);
    return count;
  }
  bool GetDeviceInfo(const std::string& computer, const std::string& device, std::string* out) override {
    char* text = nullptr;
    const int found = NX_GetDeviceInfo(computer.c_str(), device.c_str(), &text);
    Adopt(text, found > 0 ? out : nullptr);
    return found > 0;
  }
  bool GetInviteInfo(const std::string& invite, std::string* out) override {
    char* text = nullptr;
    const int found = NX_GetInviteInfo(invite.c_str(), &text);
    Adopt(text, found > 0 ? out : nullptr);
    return found > 0;
  }
  bool GetEmail(std::string* out) override { return Text(NX_GetEmail, out) > 0; }
  bool GetVersion(std::string* out) override { return Text(NX_GetVersion, out) > 0; }

  // The callback is a plain function pointer without a context argument, so whatever it works on
  // must be reachable from process-wide state.
  bool SetEventCallback(EventCallback callback) override { return NX_SetEventCallback(callback) != 0; }
  bool EnableEventsQueue(bool on) override { return NX_EnableEventsQueue(on ? 1 : 0) != 0; }
  // A success without a text counts as no events: the answer is false and *out stays as it was.
  bool GetEvents(int count, std::string* out) override {
    char* text = nullptr;
    const bool got = NX_GetEvents(count, &text) != 0;
    Adopt(text, got ? out : nullptr);
    return got && text != nullptr;
  }

  // The commands from here on return the flat function's id unchanged; WaitCommandResult later
  // compares it with the event's "id_cmd". Texts go as C texts, so an embedded null character
  // would end one early.
  int LoginComputerAsync(const std::string& email, const std::string& password, int timeout) override {
    return NX_LoginComputerAsync(email.c_str(), password.c_str(), timeout);
  }
  int LogoutComputerAsync(const std::string& computer, int timeout) override {
    return NX_LogoutComputerAsync(computer.c_str(), timeout);
  }
  int SetComputerNameAsync(const std::string& computer, const std::string& name, int timeout) override {
    return NX_SetComputerNameAsync(computer.c_str(), name.c_str(), timeout);
  }
  int ConnectDeviceAsync(const std::string& computer, const std::string& device, const std::string& parameters,
                         int timeout) override {
    return NX_ConnectDeviceAsync(computer.c_str(), device.c_str(), parameters.c_str(), timeout);
  }
  int DisconnectDeviceAsync(const std::string& computer, const std::string& device, int timeout) override {
    return NX_DisconnectDeviceAsync(computer.c_str(), device.c_str(), timeout);
  }
  int ForgetConnectionAsync(const std::string& computer, const std::string& device, int timeout) override {
    return NX_ForgetConnectionAsync(computer.c_str(), device.c_str(), timeout);
  }
  int ChangeExistingConnectionParametersAsync(const std::string& computer, const std::string& device,
                                              const std::string& parameters, int timeout) override {
    return NX_ChangeExistingConnectionParametersAsync(computer.c_str(), device.c_str(), parameters.c_str(), timeout);
  }
  int SetDeviceDescriptionAsync(const std::string& computer, const std::string& device,
                                const std::string& description, int timeout) override {
    return NX_SetDeviceDescriptionAsync(computer.c_str(), device.c_str(), description.c_str(), timeout);
  }
  int LockDeviceAsync(const std::string& computer, const std::string& device, bool lock, int timeout) override {
    return NX_LockDeviceAsync(computer.c_str(), device.c_str(), lock ? 1 : 0, timeout);
  }
  int MakeInviteAsync(const std::string& computer, const std::string& device, const std::string& email,
                      int timeout) override {
    return NX_MakeInviteAsync(computer.c_str(), device.c_str(), email.c_str(), timeout);
  }
  int DeleteInviteAsync(const std::string& invite, int timeout) override {
    return NX_DeleteInviteAsync(invite.c_str(), timeout);
  }
  int AcceptInviteAsync(const std::string& invite, int timeout) override {
    return NX_AcceptInviteAsync(invite.c_str(), timeout);
  }
  int SetProxySettingsAsync(const std::string& settings, int timeout) override {
    return NX_SetProxySettingsAsync(settings.c_str(), timeout);
  }
  bool GetRefusalReason(std::string* out) override {
    char* text = nullptr;
    const bool got = NX_GetRefusalReason(&text) != 0;
    Adopt(text, got ? out : nullptr);
    return got && text != nullptr;
  }

  bool GetProxySettings(std::string* out, int timeout) override {
    char* text = nullptr;
    const bool got = NX_GetProxySettings(&text, timeout) != 0;
    Adopt(text, got ? out : nullptr);
    return got && text != nullptr;
  }
  bool GetDefaultConnectParameters(std::string* out) override { return Text(NX_GetDefaultConnectParameters, out) > 0; }
  bool SetDefaultConnectParameters(const std::string& parameters) override {
    return NX_SetDefaultConnectParameters(parameters.c_str()) != 0;
  }

 private:
  // A function that hands out one text: its result, the text taken over
  // only when it reports success.
  static int Text(int (*function)(char**), std::string* out) {
    char* text = nullptr;
    const int result = function(&text);
    // Both a positive result and a text are needed. Result 1 with a text fills *out and returns 1;
    // result 1 without one returns 0; result -1 with a text frees it and returns 0. Callers can
    // therefore test for > 0 alone.
    if (result <= 0 || text == nullptr) {
      Adopt(text, nullptr);
      return 0;
    }
    Adopt(text, out);
    return result;
  }
};

// Built on the first call, which C++ makes thread-safe for a local static. That matters because
// the event callback may ask for the library on another thread.
FlatLibrary& Flat() {
  static FlatLibrary library;
  return library;
}

// Not owned: whoever creates a ScopedLibrary keeps its library alive for as long as it is
// installed.
ILibrary* installed = nullptr;  // null: the flat library

}  // namespace

// Looked up on each call, so a newly installed library takes effect at once; a reference kept from
// an earlier call does not follow the change.
ILibrary& Lib() { return installed != nullptr ? *installed : Flat(); }

// The old pointer is saved in the initializer, before the body replaces it.
ScopedLibrary::ScopedLibrary(ILibrary& library) : previous_(installed) { installed = &library; }

// Scopes must end in reverse order. With B installed over A, the end of B brings A back and the
// end of A brings back what was there before.
ScopedLibrary::~ScopedLibrary() { installed = previous_; }

}  // namespace nexalis::cli
