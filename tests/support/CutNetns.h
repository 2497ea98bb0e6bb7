// Test helper: a network namespace of the test's own whose outgoing packets
// pass the nftables chain "inet cut out" (policy accept): a rule added there
// cuts a path without a reset or an answer, and flushing the chain lifts
// the cut. Fixtures start their threads inside it (Netns::Run), so that
// every socket of the code under test lives on its loopback. Needs root:
// ask Testbed::Netns::Available first.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "testbed/netns/Netns.h"

namespace nexalis::Testing {

class CutNetns : public Testbed::Netns {
 public:
  explicit CutNetns(const std::string& tag) : Netns(tag) {
    ready_ = ok() && Nft("add table inet cut") &&
             Nft("add chain inet cut out { type filter hook output priority 0 ; policy accept ; }");
  }

  // The namespace and its chain were made.
  bool ready() const { return ready_; }

  // Runs fn on a thread inside the namespace; false when that thread could
  // not enter it (fn did not run).
  template <typename F>
  bool RunInside(F fn) {
    return Run([&fn] {
      fn();
      return true;
    });
  }

  // "nft <command>" in the namespace, the command split at white space.
  bool Nft(const std::string& command) {
    std::vector<std::string> argv{"nft"};
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
    return Exec(argv);
  }

 private:
  bool ready_ = false;
};

}  // namespace nexalis::Testing
