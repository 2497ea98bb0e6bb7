// Identity: the TLS context made from the stored identity (certificate chain
// followed by its private key), the decision when to renew the certificate,
// and the renewal through the master server.
#include <ctime>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "common/platform/Platform.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kCsrEmail = "_";  // "emailAddress" of every signing request

}  // namespace

// Validates the identity, builds a TLS context from it and gives that to the device connector;
// both certificate flags then tell whether all of it worked. An identity that fails validation
// leaves the context in use untouched, while one that validates but yields no context clears it.
bool SessionImpl::SetupIdentity(const std::string& identity) {
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  logger.Info("Setting up Identity of Session '%s'...", email.c_str());
  bool ok = false;
  if (!SSL::ValidateIdentity(identity, true)) {
    logger.Error("Identity of '%s' verification failed.", email.c_str());
  } else {
    SSL::Context context = SSL::CreateContext(identity, std::string(), true);
    {
      // The context, its identity and the cached master context change under one lock, so a reader
      // holding contextMutex_ never sees a mix of old and new.
      std::lock_guard<std::mutex> lock(contextMutex_);
      sslContext_ = context;
      identityInUse_ = context ? identity : std::string();
      masterContext_.reset();
      masterContextHost_.clear();
    }
    if (!context) {
      logger.Error("Failed to create SSL Context with provided identity: '%s'", email.c_str());
    } else if (!connector_->SetSSLContext(context)) {
      logger.Error("Failed to update SSL Context '%s' of Device Connector", email.c_str());
    } else {
      ok = true;
    }
  }
  SetStatusFlag(SSL_CRT_EXISTS, ok);
  SetStatusFlag(SSL_CRT_VALID, ok);
  if (ok) logger.Info("Successfully setup Identity of Session '%s'.", email.c_str());
  return ok;
}

// Gives the number of days before expiry at which renewal starts. An unreadable certificate, a
// validity under kShortValidity and a quotient below 1 all give 1.
int SessionImpl::RenewalAdvanceDays(bool readable, time_t notBefore, time_t notAfter) {
  if (!readable) return 1;
  const time_t validity = notAfter - notBefore;
  if (validity < kShortValidity) return 1;
  const time_t advance = validity / kAdvanceDivisor;
  return advance < 1 ? 1 : static_cast<int>(advance);
}

void SessionImpl::VerifyIdentityExpiration() {
  NX_LOGGER(kLogChannel);
  logger.Info("Verifing Identity expiration of Session '%s'", user_->GetEmail().c_str());
  const std::string identity = user_->GetIdent();
  time_t notBefore = 0;
  time_t notAfter = 0;
  const bool readable = SSL::GetCertificateValidity(identity, notBefore, notAfter);
  const int advance = RenewalAdvanceDays(readable, notBefore, notAfter);
  logger.Debug("re-sign certificate in advance: %d day(s)", advance);

  // Seconds until renewal is due: expiry minus now minus the advance. With expiry 10 days off and
  // an advance of 3 days, 7 days remain; the value turns negative once the renewal time has
  // passed.
  const int64_t remaining = static_cast<int64_t>(SSL::GetCertificateExpiration(identity)) -
                            (static_cast<int64_t>(time(nullptr)) + int64_t{advance} * kSecondsPerDay);
  if (remaining < 0) {
    // Without recorded activity the check is only repeated later, so a control client that
    // connects in the meantime, which sets the flag, makes renewal possible again.
    if (user_->GetActivity()) {
      logger.Info("It's time to resign certificate");
      PostTask([](SessionImpl& session) { session.GetNewCertificate(); }, options_.renewal_request_delay_ms);
    } else {
      logger.Warning("certificate will not be re-signed as there was no activity for a long time");
      PostTask([](SessionImpl& session) { session.VerifyIdentityExpiration(); }, options_.renewal_recheck_ms);
    }
  } else {
    // The extra second makes the next check find a negative value: with 0 left, the timer runs
    // after 1 second and then sees -1.
    PostTask([](SessionImpl& session) { session.VerifyIdentityExpiration(); }, (remaining + 1) * options_.second_ms);
  }
  const int64_t s = remaining + 1;
  logger.Info("Resign of certificate in %d days %02d:%02d:%02d", static_cast<int>(s / kSecondsPerDay),
              static_cast<int>((s % kSecondsPerDay) / 3600), static_cast<int>((s % 3600) / 60),
              static_cast<int>(s % 60));
}

void SessionImpl::GetNewCertificate() {
  NX_LOGGER(kLogChannel);
  const std::string hid = Platform::GetHardwareId();
  const std::string email = user_->GetEmail();
  std::string csr;
  std::string key;
  SSL::GenerateCSR(kCsrBits, hid, kCsrEmail, csr, key);
  if (csr.empty() || key.empty()) {
    logger.Error("Failed to make a certificate signing request for Session '%s'", email.c_str());
    return;
  }
  Json::Value request;
  request[master::kCmd] = master::kGetNewCertificate;
  request[master::kEmail] = email;
  request[master::kHid] = hid;
  request[master::kCsr] = csr;
  // The private key travels in the callback because the reply brings only the certificate, and the
  // two are joined there. The weak pointer lets the session end while the request is pending.
  std::weak_ptr<SessionImpl> weak = Self();
  SendMasterRequest(
      request,
      [weak, key](const Json::Value& reply) {
        NX_LOGGER(kLogChannel);
        std::shared_ptr<SessionImpl> session = weak.lock();
        if (!session) return;
        const std::string certificate = JSON::MaybeGetStringFromJson(reply, master::kCertificate, "");
        const std::string identity = certificate + key;
        // The working identity stays until the renewed one proves usable;
        // storing a bad one would log this computer out at the next link.
        if (certificate.empty() || !SSL::ValidateIdentity(identity, true)) {
          logger.Error("Renewed certificate of Session '%s' is not usable; keeping the current identity.",
                       session->user_->GetEmail().c_str());
          return;
        }
        session->user_->SetIdent(identity);
        // Activity is measured afresh at each renewal: with no device connection and no control
        // client the flag is cleared, and a later expiration check holds renewal back until a
        // client connects.
        const bool activity = !session->connections_->GetConnectionIds().empty() || session->control_->HasClients();
        session->user_->SetActivity(activity);
        session->user_->Save();
        session->SetupIdentity(identity);
      },
      [](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Error("Failed to 'get_new_certificate': %s", error.c_str());
      });
}

}  // namespace nexalis
