// Placeholder until the daemon object lands: starts and stops nothing.
#include "daemon/main/Daemon.h"

namespace nexalis {

Daemon& Daemon::Instance() {
  static Daemon daemon;
  return daemon;
}

bool Daemon::Init() { return true; }
bool Daemon::Start() { return true; }
void Daemon::Stop() {}
unsigned Daemon::StartSessions() { return 0; }
Session::Ptr Daemon::StartSession(Settings::User::Ptr) { return nullptr; }
Session::Ptr Daemon::FindSession(const Settings::User::Ptr&) { return nullptr; }
void Daemon::ClearSessions() {}
void Daemon::SessionLoggedOut(Settings::User::Ptr, const std::string&, const Session::RdpConnections&) {}
void Daemon::ControlClientConnected(Settings::User::Ptr, JSON::Connection::Ptr) {}
void Daemon::RdpChannelConnected(Settings::User::Ptr, RdpConnectionPtr) {}
void Daemon::RdpChannelDisconnected(uint32_t) {}
void Daemon::OnDevicesUpdated(const Devices&) {}
bool Daemon::IsUpgradeRequired() const { return false; }
void Daemon::SetUpgradeRequired(bool) {}

}  // namespace nexalis
