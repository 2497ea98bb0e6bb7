// The session's link to the master server: TCP to "server_host" on
// "server_port", then "server_port_alt"; TLS with the session's identity as
// client certificate, checking that the server's certificate names
// "server_host"; the message channel "Master" on top. Every failure leads to
// a new attempt 3 s later until the session terminates or logs out.
#include "daemon/session/SessionImpl.h"

#include <unistd.h>

#include <ctime>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/platform/Platform.h"
#include "common/settings/Global.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kChannelName = "Master";

}  // namespace

// Queues an attempt on the session's loop, or returns false when terminating or already active.
// The delay is scaled by second_ms: 3 seconds at 1000 give 3000 ms, at 10 they give 30 ms; zero or
// less means no delay.
bool SessionImpl::ConnectToMasterAsync(int seconds) {
  if (terminating_ || active_) return false;
  return PostTask([](SessionImpl& session) { session.ConnectToMaster(); },
                  seconds > 0 ? seconds * options_.second_ms : 0);
}

// Keeps one context, builds a new one when the host name changes, and tries again after a failed
// creation. Without an identity it returns null, which the caller answers with a delayed retry.
SSL::Context SessionImpl::MakeMasterContext(const std::string& host) {
  std::lock_guard<std::mutex> lock(contextMutex_);
  if (identityInUse_.empty()) return nullptr;
  if (!masterContext_ || masterContextHost_ != host) {
    masterContext_ = SSL::CreateContext(identityInUse_, std::string(), true, host);
    masterContextHost_ = host;
  }
  return masterContext_;
}

// Returns true when an attempt was started, not when it succeeded; the outcome arrives in the
// callback given to the connector. Failures before that queue a retry themselves, apart from
// termination, an active session and a bad identity.
bool SessionImpl::ConnectToMaster() {
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  logger.Info("Connecting Session '%s' to Master Server...", email.c_str());
  if (terminating_) {
    logger.Warning("Won't perform connect to Master Server because we're terminating.");
    return false;
  }
  if (active_) {
    logger.Warning("We're already Connected to Master Server.");
    return false;
  }
  if (!SSL::ValidateIdentity(user_->GetIdent(), true)) {
    logger.Error("Identity of '%s' verification failed.", email.c_str());
    // This path logs the session out instead of queueing a retry.
    PostTask([](SessionImpl& session) { session.NotifyLogout("bad_certificate"); });
    return false;
  }

  Net::TCPConnector::Ptr connector = options_.create_connector
                                         ? options_.create_connector()
                                         : Net::TCPConnector::Create(Net::TCPConnector::ProxyIfEnabled);
  if (!connector) {
    logger.Error("Failed to create TCPConnector. So we're unable to connect to Master Server.");
    logger.Info("We'll retry connecting Session to Master Server in couple seconds.");
    ConnectToMasterAsync(kReconnectDelay);
    return false;
  }

  const std::string host = Settings::Global::Get("server_host", kDefaultServerHost, true);
  const std::string port = Settings::Global::Get("server_port", kDefaultServerPort, true);
  const std::string portAlt = Settings::Global::Get("server_port_alt", kDefaultServerPortAlt, true);
  // The master server must prove the name it is reached by: a certificate of
  // another node, issued by the same authority, cannot stand in for it.
  SSL::Context context = MakeMasterContext(host);
  if (!context) {
    logger.Error("Failed to create SSL Context for Master Server '%s'", host.c_str());
    logger.Info("We'll retry connecting Session to Master Server in couple seconds.");
    ConnectToMasterAsync(kReconnectDelay);
    return false;
  }

  Net::TCPConnector::Endpoints endpoints;
  endpoints.emplace_back(host, port);
  endpoints.emplace_back(host, portAlt);
  std::weak_ptr<SessionImpl> weak = Self();
  // The weak reference lets the session end during an attempt. The callback owns a non-negative
  // descriptor until a transport takes it over, so it closes it when the session is gone or no
  // transport could be made.
  const bool started = connector->Connect(endpoints, [weak, context](int descriptor, const std::string& description) {
    NX_LOGGER(kLogChannel);
    std::shared_ptr<SessionImpl> session = weak.lock();
    if (descriptor >= 0 && !session) {
      close(descriptor);
      return;
    }
    if (descriptor >= 0) {
      logger.Info("Connected to Master Server. Creating SSL Transport...");
      IO::Transport::Ptr transport = IO::CreateSSLTransport(description, descriptor, context, false, nullptr);
      if (transport) {
        logger.Info("SSL Transport to Master Server created.");
        // If the task is refused, nothing will launch a channel on this transport, so it is shut
        // down here.
        if (!session->PostTask([transport](SessionImpl& s) { s.LaunchMasterConnection(transport); })) {
          transport->Shutdown();
        }
        return;
      }
      logger.Error("Failed to create SSL Transport to Master Server.");
      close(descriptor);
    }
    if (!session) return;
    logger.Info("We'll retry connecting Session to Master Server in couple seconds.");
    session->ConnectToMasterAsync(kReconnectDelay);
  });
  // When the start itself fails, the retry is queued here instead of in the callback.
  if (!started) {
    logger.Error("Failed to start connecting to Master Server.");
    logger.Info("We'll retry connecting Session to Master Server in couple seconds.");
    ConnectToMasterAsync(kReconnectDelay);
  }
  return started;
}

// Swaps the channel under the lock but terminates the old one after releasing it: a failure
// callback that calls GetMasterConnection during Terminate would otherwise block on the same
// mutex. By then the old channel no longer matches the stored one, so its failure is ignored.
void SessionImpl::SetMasterConnection(JSON::Connection::Ptr connection) {
  JSON::Connection::Ptr previous;
  {
    std::lock_guard<std::mutex> lock(masterMutex_);
    previous = std::move(master_);
    master_ = std::move(connection);
  }
  // A replaced channel would keep its link open for nothing.
  if (previous) previous->Terminate();
}

JSON::Connection::Ptr SessionImpl::GetMasterConnection() {
  std::lock_guard<std::mutex> lock(masterMutex_);
  return master_;
}

void SessionImpl::LaunchMasterConnection(IO::Transport::Ptr transport) {
  NX_LOGGER(kLogChannel);
  // This runs as a task after the connector's callback, so the session may have terminated or
  // become active meanwhile; the transport is then shut down unused.
  if (terminating_ || active_) {
    transport->Shutdown();
    return;
  }
  const std::string prefix = "master-" + Platform::GetHostName() + "-" + std::to_string(time(nullptr)) + "-";
  logger.Info("Launching JSON Connection...");
  JSON::Connection::Ptr channel = JSON::Connection::Create(transport, kChannelName, prefix, options_.channel);
  // Stored before Launch, because the hello handler fetches the channel with GetMasterConnection
  // and the failure callback compares against it.
  SetMasterConnection(channel);
  // After the commands of the previous link already queued, before any of
  // this one's.
  PostTask([](SessionImpl& session) { session.ForgetEndedConnections(); });

  std::weak_ptr<SessionImpl> weak = Self();
  // Used for comparison and never dereferenced; a shared pointer in the callback could make the
  // channel keep itself alive.
  JSON::Connection* raw = channel.get();
  auto onRequest = [weak](const std::string& cmd, const std::string& tag, const Json::Value& message) {
    if (auto session = weak.lock()) session->OnMasterCommand(cmd, tag, message);
  };
  auto onFailure = [weak, raw](const std::error_code& error) {
    std::shared_ptr<SessionImpl> session = weak.lock();
    // A failure of a channel that was already replaced changes nothing.
    if (session && session->GetMasterConnection().get() == raw) session->OnMasterConnectionFailure(error);
  };
  if (!channel->Launch(onRequest, onFailure, workLoop_)) {
    logger.Error("Failed to launch JSON Connection to Master Server.");
    // Clearing the stored channel also terminates it, before the next attempt is queued.
    SetMasterConnection(nullptr);
    ConnectToMasterAsync(kReconnectDelay);
    return;
  }
  logger.Info("JSON Connection to Master Server created and launched.");
  SetStatusFlag(SERVER_CONNECTED, true);
  // Arms a check for a server that accepts the link but never completes the login.
  PostTask([](SessionImpl& session) { session.MasterConnectionChecker(); }, options_.login_watchdog_ms);
  logger.Info("Session successfully conected to Master Server.");
}

// Does nothing once the session is active; otherwise it deactivates the session and queues a fresh
// attempt.
void SessionImpl::MasterConnectionChecker() {
  NX_LOGGER(kLogChannel);
  if (active_) return;
  logger.Warning(
      "Sessions '%s' connection to Master Server was established some time ago but we still haven't logged in. "
      "Deactivating and reconnecting...",
      user_->GetEmail().c_str());
  Deactivate();
  ConnectToMasterAsync(kReconnectDelay);
}

// During termination the loss is only logged. Otherwise a loop task lowers both status flags and
// deactivates before asking for a reconnect, which ConnectToMasterAsync declines while the session
// is active.
void SessionImpl::OnMasterConnectionFailure(const std::error_code& error) {
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  logger.Warning("Master Server connection of Session '%s' closed with %d: %s", email.c_str(), error.value(),
                 Compat::strerror(error.value()).c_str());
  if (terminating_) {
    logger.Warning("Session '%s' is terminating and won't reconnect", email.c_str());
    return;
  }
  PostTask([](SessionImpl& session) {
    session.SetStatusFlag(SERVER_LOGGED, false);
    session.SetStatusFlag(SERVER_CONNECTED, false);
    session.Deactivate();
    session.ConnectToMasterAsync(kReconnectDelay);
  });
}

}  // namespace nexalis
