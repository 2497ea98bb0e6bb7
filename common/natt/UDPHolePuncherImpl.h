// The hole puncher's implementation: one worker thread per launch, the
// socket shared between it and Shutdown through an atomic exchange so that
// it is closed or handed over exactly once. Shutdown never closes a socket
// the worker may still be using: it stops the worker, waits for it, and then
// closes what is left.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "common/natt/UDPHolePuncher.h"

namespace nexalis::Net::NATT {

class UDPHolePuncherImpl : public UDPHolePuncher, public std::enable_shared_from_this<UDPHolePuncherImpl> {
 public:
  UDPHolePuncherImpl(const address_v4& local, unsigned short port, const Options& options);
  ~UDPHolePuncherImpl() override;

  // The probe made by Create: true when the NAT keeps the port.
  bool Probe();

  bool Bind(address_v4& external, unsigned short& port) override;
  void Launch(const std::string& host, const std::string& port, Completion completion) override;
  void Shutdown() override;
  void Join() override;

 private:
  void Worker(const std::string& host, const std::string& port, const Completion& completion);
  bool PunchUDPHole(const std::string& host, const std::string& port, int n);
  // Waits until the socket is readable or the puncher stops; true for readable.
  bool WaitReadable(int socket, int ms);

  const address_v4 local_;
  address_v4 external_;
  std::atomic<unsigned short> port_;
  std::atomic<int> socket_;
  Options options_;
  std::string decoy_;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;  // eventfd, signalled by Shutdown
  std::mutex thread_mutex_;
  std::thread worker_;
  std::thread::id worker_id_;
};

}  // namespace nexalis::Net::NATT
