// What nxcli calls in the control library, behind one interface: the
// program uses the flat functions (FlatLibrary.cpp); tests install a double
// for as long as a ScopedLibrary lives. Texts come back as strings (the
// flat library frees its copies); every other result is the flat
// function's own: command ids (0 refused), counts (-1 none), true/false.
#pragma once

#include <string>

namespace nexalis::cli {

class ILibrary {
 public:
  using EventCallback = void (*)();
  virtual ~ILibrary() = default;

  // ---- queries ----
  virtual bool IsLoggedIn() = 0;
  virtual bool GetStatus(std::string* out) = 0;
  // The longest the queries wait for a link to the daemon being set up.
  virtual void LimitPipeSetUpWait(int ms) = 0;
  virtual int GetComputers(const std::string& filter, std::string* out) = 0;
  virtual bool GetComputerInfo(const std::string& computer, std::string* out) = 0;
  virtual int GetComputerDevices(const std::string& computer, std::string* out) = 0;
  virtual bool GetDeviceInfo(const std::string& computer, const std::string& device, std::string* out) = 0;
  virtual bool GetInviteInfo(const std::string& invite, std::string* out) = 0;
  virtual bool GetEmail(std::string* out) = 0;
  virtual bool GetVersion(std::string* out) = 0;

  // ---- events ----
  virtual bool SetEventCallback(EventCallback callback) = 0;
  virtual bool EnableEventsQueue(bool on) = 0;
  // All queued events (count < 0) or up to count, as one JSON array text.
  virtual bool GetEvents(int count, std::string* out) = 0;

  // ---- commands: a command id, 0 when refused ----
  virtual int LoginComputerAsync(const std::string& email, const std::string& password, int timeout) = 0;
  virtual int LogoutComputerAsync(const std::string& computer, int timeout) = 0;
  virtual int SetComputerNameAsync(const std::string& computer, const std::string& name, int timeout) = 0;
  virtual int ConnectDeviceAsync(const std::string& computer, const std::string& device,
                                 const std::string& parameters, int timeout) = 0;
  virtual int DisconnectDeviceAsync(const std::string& computer, const std::string& device, int timeout) = 0;
  virtual int ForgetConnectionAsync(const std::string& computer, const std::string& device, int timeout) = 0;
  virtual int ChangeExistingConnectionParametersAsync(const std::string& computer, const std::string& device,
                                                      const std::string& parameters, int timeout) = 0;
  virtual int SetDeviceDescriptionAsync(const std::string& computer, const std::string& device,
                                        const std::string& description, int timeout) = 0;
  virtual int LockDeviceAsync(const std::string& computer, const std::string& device, bool lock, int timeout) = 0;
  virtual int MakeInviteAsync(const std::string& computer, const std::string& device, const std::string& email,
                              int timeout) = 0;
  virtual int DeleteInviteAsync(const std::string& invite, int timeout) = 0;
  virtual int AcceptInviteAsync(const std::string& invite, int timeout) = 0;
  virtual int SetProxySettingsAsync(const std::string& settings, int timeout) = 0;
  // Why the latest command call on this thread was refused, when the
  // library gave a reason.
  virtual bool GetRefusalReason(std::string* out) = 0;

  // ---- settings ----
  virtual bool GetProxySettings(std::string* out, int timeout) = 0;
  virtual bool GetDefaultConnectParameters(std::string* out) = 0;
  virtual bool SetDefaultConnectParameters(const std::string& parameters) = 0;
};

// The library in use: the flat one unless a test installed another.
ILibrary& Lib();

class ScopedLibrary {
 public:
  explicit ScopedLibrary(ILibrary& library);
  ~ScopedLibrary();
  ScopedLibrary(const ScopedLibrary&) = delete;
  ScopedLibrary& operator=(const ScopedLibrary&) = delete;

 private:
  ILibrary* previous_;
};

}  // namespace nexalis::cli
