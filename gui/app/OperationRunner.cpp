/*
 * Ties a signal's course to a page's busy state and turns a command's result code into one handler
 * call. The table form of run() merges the handlers and passes two callbacks to the plain form,
 * which starts the operation, subscribes, and stops it on completion or on an error that has a
 * handler. Both callbacks end in dispatch(), which queues the handler or logs and shows the
 * general notice. The host is held by reference and must outlive the runner.
 */
#include "gui/app/OperationRunner.h"

#include <json/writer.h>

#include <utility>

#include "common/core/Logging.h"
#include "gui/base/Localizer.h"
#include "gui/bridge/Vocabulary.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;
// The code of a bridge command's failure (its domain is the command status).
constexpr int kCommandErrorCode = -1;

std::string DescribeResult(const Json::Value& result) {
  if (result.isNull()) return "(null)";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, result);
}

}  // namespace

OperationRunner::OperationRunner(OperationHost& host, rx::MainQueue* mainQueue)
    : host_(host), mainQueue_(mainQueue) {}

// Disposing does not reach a handler already on the main queue; that one finds its weak pointer to
// alive_ expired once the members are destroyed.
OperationRunner::~OperationRunner() {
  *alive_ = false;
  subscriptions_.dispose();
}

rx::MainQueue& OperationRunner::queue() const { return mainQueue_ != nullptr ? *mainQueue_ : rx::Main(); }

void OperationRunner::start(const std::string& name) {
  host_.operationDidStart();
  operation_ = name;
}

void OperationRunner::stop() {
  host_.operationDidStop();
  operation_.reset();
}

rx::Disposable OperationRunner::run(const std::string& name, const rx::Signal<Json::Value>& signal,
                                    std::function<void(const Json::Value&)> next,
                                    std::function<void(const rx::Error&)> error) {
  // Starting comes before subscribing, because a signal may complete during subscribe() and its
  // stop() has to follow the start.
  start(name);
  std::weak_ptr<bool> alive = alive_;
  std::function<void(const rx::Error&)> onError;
  if (error) {
    onError = [this, alive, error = std::move(error)](const rx::Error& e) {
      if (alive.expired()) return;
      stop();
      error(e);
    };
  }
  rx::Disposable subscription = signal.subscribe(
      [alive, next = std::move(next)](const Json::Value& value) {
        if (!alive.expired() && next) next(value);
      },
      std::move(onError),
      [this, alive] {
        if (!alive.expired()) stop();
      });
  subscriptions_.add(subscription);
  return subscription;
}

rx::Disposable OperationRunner::run(const std::string& name, const rx::Signal<Json::Value>& command,
                                    OperationHandlers handlers) {
  OperationHandlers table = builtInHandlers(name, host_);
  // Assignment replaces a built-in entry of the same code, so a caller's "timeout" handler also
  // takes away the built-in warning and notice.
  for (auto& [code, handler] : handlers) table[code] = std::move(handler);
  auto shared = std::make_shared<OperationHandlers>(std::move(table));
  return run(
      name, command,
      [this, name, shared](const Json::Value& result) {
        // get() needs an object, hence the check. A code that is not a string counts as none, so
        // {"error": 7} cannot match an entry "7".
        Json::Value code = result.isObject() ? result.get(NexalisKey_CmdResult_Error, Json::Value()) : Json::Value();
        dispatch(name, *shared, code.isString() ? code.asString() : std::string(), result);
      },
      [this, name, shared](const rx::Error& error) {
        if (error.code != kCommandErrorCode) return;
        dispatch(name, *shared, error.domain, error.userInfo);
      });
}

void OperationRunner::dispatch(const std::string& name, const OperationHandlers& handlers, const std::string& code,
                               const Json::Value& result) {
  // An empty code skips the table, and an entry holding an empty function counts as no handler.
  auto found = code.empty() ? handlers.end() : handlers.find(code);
  if (found != handlers.end() && found->second) {
    std::weak_ptr<bool> alive = alive_;
    // Posted, not called: for a result value the completion that stops this operation is still to
    // come, and it would also stop a next operation started by the handler right here. The closure
    // owns copies of the handler and the result, so it does not depend on the table or the
    // signal's value.
    queue().post([alive, handler = found->second, result] {
      if (!alive.expired()) handler(result);
    });
    return;
  }
  // This branch runs at once, so for a result value the notice reaches the page before the
  // operation stops.
  NX_LOGGER(kLogChannel);
  logger.Warning("nexalis operation `%s` response is not handled: %s", name.c_str(), DescribeResult(result).c_str());
  notifyOperationError();
}

void OperationRunner::notifyOperationError() {
  host_.notifyError(Localizer::localizedStringForKey("https-operation-error"));
}

OperationHandlers OperationRunner::builtInHandlers(const std::string& name, OperationHost& host) {
  OperationHandlers table;
  table[NexalisCmdStatus_Timeout] = [name, &host](const Json::Value&) {
    NX_LOGGER(kLogChannel);
    logger.Warning("`%s` timout", name.c_str());
    host.notifyError(Localizer::localizedStringForKey("https-connection-timeout"));
  };
  table[NexalisError_HttpConnectionError] = [name, &host](const Json::Value&) {
    NX_LOGGER(kLogChannel);
    logger.Warning("`%s` connection error", name.c_str());
    host.notifyError(Localizer::localizedStringForKey("https-connection-error"));
  };
  table[NexalisError_Errmsg] = [name](const Json::Value&) {
    NX_LOGGER(kLogChannel);
    logger.Warning("`%s` already processed", name.c_str());
  };
  return table;
}

}  // namespace nexalis::gui
