// One bridge command at a time on a page: while it runs the page's controls
// are disabled, its indicator turns and the page refuses to be left; the
// command's result code picks a handler from a table (built-in entries for
// time-outs, connection errors and messages already shown, the caller's
// entries over them), and a code without a handler gives the page the notice
// "https-operation-error".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "gui/rx/Disposable.h"
#include "gui/rx/MainQueue.h"
#include "gui/rx/Signal.h"

namespace nexalis::gui {

using OperationHandler = std::function<void(const Json::Value& result)>;
// Result code -> handler.
using OperationHandlers = std::map<std::string, OperationHandler>;

// The page an operation runs on.
class OperationHost {
 public:
  virtual ~OperationHost() = default;
  // Disables the page's controls, shows and starts its indicator.
  virtual void operationDidStart() = 0;
  // Enables the controls again, stops and hides the indicator.
  virtual void operationDidStop() = 0;
  virtual void notifyError(const std::string& text) = 0;
};

class OperationRunner {
 public:
  // The main queue runs the handlers (nullptr: rx::Main() at each use).
  explicit OperationRunner(OperationHost& host, rx::MainQueue* mainQueue = nullptr);
  // Ends the subscriptions; handlers already queued do not run.
  ~OperationRunner();
  OperationRunner(const OperationRunner&) = delete;
  OperationRunner& operator=(const OperationRunner&) = delete;

  // The running operation's name; nothing while idle.
  const std::optional<std::string>& operation() const { return operation_; }
  bool isRunning() const { return operation_.has_value(); }

  // A second start while running replaces the name without stopping.
  void start(const std::string& name);
  void stop();

  // Starts the operation and subscribes: values go to next; an error stops
  // the operation, then goes to error; completion stops it. Without an error
  // handler an error leaves the operation running.
  rx::Disposable run(const std::string& name, const rx::Signal<Json::Value>& signal,
                     std::function<void(const Json::Value&)> next,
                     std::function<void(const rx::Error&)> error = {});

  // A bridge command with a table of handlers by result code: the result's
  // "error" word, or for a command error (code -1) the error's domain with
  // its user information. The handler runs on the main queue after the
  // operation stopped.
  rx::Disposable run(const std::string& name, const rx::Signal<Json::Value>& command, OperationHandlers handlers);

  // The built-in entries for an operation and a page ("timeout",
  // "http_connection_error", "__errmsg").
  static OperationHandlers builtInHandlers(const std::string& name, OperationHost& host);

  // notifyError with the text of "https-operation-error".
  void notifyOperationError();

 private:
  void dispatch(const std::string& name, const OperationHandlers& handlers, const std::string& code,
                const Json::Value& result);
  rx::MainQueue& queue() const;

  OperationHost& host_;
  rx::MainQueue* mainQueue_;
  std::optional<std::string> operation_;
  rx::CompositeDisposable subscriptions_;
  // Queued handlers run only while the runner lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nexalis::gui
