// A privileged runner that runs nothing: it answers authorize() and each step
// as the test sets up, and records what was asked. Thread-safe (the setup
// runs steps from a background queue).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "gui/app/PrivilegedRunner.h"

namespace nexalis::gui::Testing {

class FakePrivilegedRunner final : public PrivilegedRunner {
 public:
  // What authorize() answers when the rights are not held yet (each such
  // call is one prompt). Answers queued with queueAuthorize() come first.
  void setAuthorizeAnswer(bool granted) {
    std::lock_guard<std::mutex> lock(mutex_);
    authorizeAnswer_ = granted;
  }
  void queueAuthorize(bool granted) {
    std::lock_guard<std::mutex> lock(mutex_);
    authorizeQueue_.push_back(granted);
  }

  // What run(step) answers; steps without an outcome succeed (launched, 0).
  void setOutcome(PrivilegedStep step, PrivilegedOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[step] = std::move(outcome);
  }
  // Convenience: a launched step that exits with the code.
  void setExitCode(PrivilegedStep step, int code) {
    PrivilegedOutcome outcome;
    outcome.launched = true;
    outcome.status = code;
    outcome.waitStatus = (code & 0xff) << 8;
    outcome.pid = 4242;
    setOutcome(step, std::move(outcome));
  }
  // Called by run() (outside the fake's lock) before it answers, on the
  // caller's thread: lets a test block a step or look at the state then.
  void setOnRun(std::function<void(PrivilegedStep)> onRun) {
    std::lock_guard<std::mutex> lock(mutex_);
    onRun_ = std::move(onRun);
  }

  // What lastRefusal() answers after a refused authorize().
  void setRefusal(PrivilegedOutcome refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = std::move(refusal);
  }
  PrivilegedOutcome lastRefusal() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_ ? refusal_ : PrivilegedOutcome{};
  }
  bool authorize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++authorizeCalls_;
    if (authorized_) return true;
    ++prompts_;
    bool granted = authorizeAnswer_;
    if (!authorizeQueue_.empty()) {
      granted = authorizeQueue_.front();
      authorizeQueue_.pop_front();
    }
    authorized_ = granted;
    if (!granted) refused_ = true;
    return granted;
  }
  bool authorized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorized_;
  }
  void release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    authorized_ = false;
    ++releases_;
  }
  PrivilegedOutcome run(PrivilegedStep step) override {
    std::function<void(PrivilegedStep)> onRun;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(step);
      onRun = onRun_;
    }
    if (onRun) onRun(step);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = outcomes_.find(step);
    if (found != outcomes_.end()) return found->second;
    PrivilegedOutcome ok;
    ok.launched = true;
    ok.status = 0;
    ok.pid = 4242;
    return ok;
  }

  // What was asked.
  std::vector<PrivilegedStep> steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  int authorizeCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizeCalls_;
  }
  // authorize() calls made while the rights were not held: the person was asked.
  int prompts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts_;
  }
  int releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }

 private:
  mutable std::mutex mutex_;
  bool authorizeAnswer_ = true;
  std::deque<bool> authorizeQueue_;
  bool authorized_ = false;
  bool refused_ = false;
  PrivilegedOutcome refusal_ = [] {
    PrivilegedOutcome outcome;
    outcome.refusal = PrivilegedRefusal::dismissed;
    return outcome;
  }();
  std::map<PrivilegedStep, PrivilegedOutcome> outcomes_;
  std::function<void(PrivilegedStep)> onRun_;
  std::vector<PrivilegedStep> steps_;
  int authorizeCalls_ = 0;
  int prompts_ = 0;
  int releases_ = 0;
};

// Hands a test's runner to code that makes and owns a runner of its own, so
// the test still sees its fake after that code let its runner go.
class ForwardingRunner final : public PrivilegedRunner {
 public:
  explicit ForwardingRunner(PrivilegedRunner& target) : target_(target) {}
  bool authorize() override { return target_.authorize(); }
  PrivilegedOutcome lastRefusal() const override { return target_.lastRefusal(); }
  bool authorized() const override { return target_.authorized(); }
  void release() override { target_.release(); }
  PrivilegedOutcome run(PrivilegedStep step) override { return target_.run(step); }

 private:
  PrivilegedRunner& target_;
};

}  // namespace nexalis::gui::Testing
