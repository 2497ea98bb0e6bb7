// The controller's call filter: asked before each of the command-line
// tool's queries (CDllController::GetNodes and the other query methods)
// with the query's name and its arguments; a true answer refuses the call,
// which then returns -2. A build that limits what its tool may read installs
// its own filter; the default one refuses nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nexalis::control {

class IControlVariation {
 public:
  using Ptr = std::shared_ptr<IControlVariation>;

  virtual ~IControlVariation() = default;

  // True refuses the query named `query` ("GetNodes", "GetNodeInfo", ...)
  // with these arguments, in the method's order. Called on the caller's
  // thread, outside the controller's and the model's guards.
  virtual bool RefuseQuery(const std::string& query, const std::vector<std::string>& arguments) = 0;

  // The filter of this build.
  static Ptr CreateDefault();
};

}  // namespace nexalis::control
