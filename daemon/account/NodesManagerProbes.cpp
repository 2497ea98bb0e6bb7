// Reachability of nodes: interface reports, endpoint probes, visibility.
#include "daemon/account/NodesManager.h"

namespace nexalis {

void Session::NodesManager::StartProber(const std::string& sessionName) {
  Core::WorkLoop::Ptr prober = Core::WorkLoop::Create(("nodes:prober:" + sessionName).c_str());
  prober->Launch(timing_.threads);
  std::lock_guard<std::mutex> lock(mutex_);
  prober_ = std::move(prober);
}

void Session::NodesManager::StopProber() {
  Core::WorkLoop::Ptr prober;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prober = std::move(prober_);
  }
  if (prober) prober->Terminate(true);
}

// ---- Stand-ins until the probes are built.

bool Session::NodesManager::ProcessNetworkInterfaces(const NodeId&, const Json::Value&) { return launched_; }
bool Session::NodesManager::IsNodeVisible(const NodeId&, bool*) { return false; }
void Session::NodesManager::ProbeEndpoint(const NodeId&, const Endpoint&) {}

}  // namespace nexalis
