// The base user client: the dispatch entry's counts and sizes are enforced
// before a method runs; privileges follow the task's user.
#include "platform/kernel/IOUserClient.h"

#include <gtest/gtest.h>

#include <vector>

namespace nxkernel {
namespace {

// Remembers what the dispatch function was handed, so the test can tell which object and reference
// a call reached, and how often.
class CountingClient : public IOUserClient {
  NX_KERNEL_CLASS(CountingClient, IOUserClient)
 public:
  int calls = 0;
  OSObject* lastTarget = nullptr;
  void* lastReference = nullptr;
};

// The function behind the table's entries. It counts on the target it receives, not on the client
// that was called, which lets the test tell the two apart. It writes a scalar only when the count
// is 1, so entries without scalar output leave the array alone.
IOReturn Count(OSObject* target, void* reference, IOExternalMethodArguments* arguments) {
  auto* client = OSDynamicCast<CountingClient>(target);
  if (client == nullptr) return kIOReturnError;
  ++client->calls;
  client->lastTarget = target;
  client->lastReference = reference;
  if (arguments->scalarOutputCount == 1) arguments->scalarOutput[0] = 42;
  return kIOReturnSuccess;
}

constexpr uint32_t kVariable = kIOUCVariableStructureSize;

TEST(IOUserClient, DispatchEntryCountsAndSizesAreEnforced) {
  auto client = OSPtr<CountingClient>::adopt(new CountingClient());
  ASSERT_TRUE(client->initWithTask(UserTask(300, 0), nullptr, 1, nullptr));
  EXPECT_EQ(client->getOwningTask(), UserTask(300, 0));

  // Each row holds the function, scalars in, structure bytes in, scalars out and structure bytes
  // out. A row's position is the selector that the cases use as an index.
  IOExternalMethodDispatch table[] = {
      {Count, 0, 24, 0, 0},                  // 0: a 24-byte record
      {Count, 0, 16, 0, 4},                  // 1: 16 bytes in, 4 out
      {Count, 1, 0, 0, 0},                   // 2: one scalar in
      {Count, 0, 0, 1, 0},                   // 3: one scalar out
      {Count, kVariable, kVariable, 0, 0},   // 4: anything in
      {Count, 0, 0, 0, kVariable},           // 5: any room out
      {nullptr, 0, 0, 0, 0},                 // 6: no function
  };
  // One call: the selector, then the four counts or sizes in the order of a dispatch entry, then
  // the answer expected.
  struct Case {
    const char* what;
    uint32_t selector;
    uint32_t scalarsIn;
    uint32_t structIn;
    uint32_t scalarsOut;
    uint32_t structOut;
    IOReturn expected;
  };
  const Case cases[] = {
      {"record of the declared size", 0, 0, 24, 0, 0, kIOReturnSuccess},
      {"record larger than declared", 0, 0, 104, 0, 0, kIOReturnBadArgument},
      {"record smaller than declared", 0, 0, 23, 0, 0, kIOReturnBadArgument},
      {"a scalar where none is declared", 0, 1, 24, 0, 0, kIOReturnBadArgument},
      {"struct in and out as declared", 1, 0, 16, 0, 4, kIOReturnSuccess},
      {"too little room for the output", 1, 0, 16, 0, 2, kIOReturnBadArgument},
      {"more room than the output", 1, 0, 16, 0, 8, kIOReturnBadArgument},
      {"one scalar in", 2, 1, 0, 0, 0, kIOReturnSuccess},
      {"no scalar in", 2, 0, 0, 0, 0, kIOReturnBadArgument},
      {"two scalars in", 2, 2, 0, 0, 0, kIOReturnBadArgument},
      {"one scalar out", 3, 0, 0, 1, 0, kIOReturnSuccess},
      {"no room for the scalar out", 3, 0, 0, 0, 0, kIOReturnBadArgument},
      {"variable: nothing", 4, 0, 0, 0, 0, kIOReturnSuccess},
      {"variable: much", 4, 5, 4096, 0, 0, kIOReturnSuccess},
      {"variable input, output not declared", 4, 0, 8, 1, 0, kIOReturnBadArgument},
      {"variable output room", 5, 0, 0, 0, 100, kIOReturnSuccess},
      {"entry without a function", 6, 0, 0, 0, 0, kIOReturnUnsupported},
  };
  // Sized for the largest claims among the cases: 5 scalars and 4096 bytes in, 1 scalar and 100
  // bytes out.
  std::vector<uint64_t> scalarsIn(8, 1), scalarsOut(8, 0);
  std::vector<uint8_t> structIn(4096), structOut(128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter runs on through all cases, so each case is judged by the difference.
    const int before = client->calls;
    // A new object for each case keeps both descriptors null, so the inline sizes are the ones
    // checked.
    IOExternalMethodArguments arguments;
    arguments.selector = c.selector;
    arguments.scalarInput = scalarsIn.data();
    arguments.scalarInputCount = c.scalarsIn;
    arguments.structureInput = structIn.data();
    arguments.structureInputSize = c.structIn;
    arguments.scalarOutput = scalarsOut.data();
    arguments.scalarOutputCount = c.scalarsOut;
    arguments.structureOutput = structOut.data();
    arguments.structureOutputSize = c.structOut;
    // The entry is chosen here, as a subclass would do it; the base does not use the selector it
    // is passed.
    EXPECT_EQ(client->externalMethod(c.selector, &arguments, &table[c.selector]), c.expected);
    EXPECT_EQ(client->calls - before, c.expected == kIOReturnSuccess ? 1 : 0);  // refused calls never run
  }

  // Target and reference: the client itself unless given.
  IOExternalMethodArguments arguments;
  // Entry 0 wants 24 bytes and nothing else, so the remaining defaults of zero pass the check.
  arguments.structureInputSize = 24;
  int reference = 0;
  ASSERT_EQ(client->externalMethod(0, &arguments, &table[0], nullptr, &reference), kIOReturnSuccess);
  EXPECT_EQ(client->lastTarget, client.get());
  EXPECT_EQ(client->lastReference, &reference);
  auto other = OSPtr<CountingClient>::adopt(new CountingClient());
  // The count of 1 appears on the other object, because the function counts on its target.
  ASSERT_EQ(client->externalMethod(0, &arguments, &table[0], other.get()), kIOReturnSuccess);
  EXPECT_EQ(other->calls, 1);

  // No entry, or no arguments.
  EXPECT_EQ(client->externalMethod(0, &arguments), kIOReturnUnsupported);
  // The entry has a function, so the null arguments are what is refused here.
  EXPECT_EQ(client->externalMethod(0, nullptr, &table[0]), kIOReturnBadArgument);

  // The base has no memory, ports or close of its own; died means close.
  IOOptionBits options = 0;
  IOMemoryDescriptor* memory = nullptr;
  EXPECT_EQ(client->clientMemoryForType(0, &options, &memory), kIOReturnUnsupported);
  EXPECT_EQ(client->registerNotificationPort(nullptr, 0, 0), kIOReturnUnsupported);
  EXPECT_EQ(client->clientClose(), kIOReturnUnsupported);
  EXPECT_EQ(client->clientDied(), kIOReturnUnsupported);
  EXPECT_TRUE(client->conformsTo("IOUserClient"));
  EXPECT_TRUE(client->conformsTo("IOService"));
}

TEST(IOUserClient, AdministratorPrivilegeIsUserZero) {
  EXPECT_EQ(IOUserClient::clientHasPrivilege(UserTask(310, 0), kIOClientPrivilegeAdministrator), kIOReturnSuccess);
  // The kernel's own task counts as user 0 too.
  EXPECT_EQ(IOUserClient::clientHasPrivilege(kernel_task, kIOClientPrivilegeAdministrator), kIOReturnSuccess);
  EXPECT_EQ(IOUserClient::clientHasPrivilege(UserTask(311, 501), kIOClientPrivilegeAdministrator),
            kIOReturnNotPrivileged);
  // The cast selects the task_t overload; a bare nullptr would suit both overloads equally and not
  // compile.
  EXPECT_EQ(IOUserClient::clientHasPrivilege(static_cast<task_t>(nullptr), kIOClientPrivilegeAdministrator),
            kIOReturnBadArgument);
  // The task is user 0, so the refusal comes from the name alone.
  EXPECT_EQ(IOUserClient::clientHasPrivilege(UserTask(310, 0), "console"), kIOReturnUnsupported);
  // As a void* the task goes through the token overload, which casts it back.
  void* securityToken = UserTask(312, 0);
  EXPECT_EQ(IOUserClient::clientHasPrivilege(securityToken, kIOClientPrivilegeAdministrator), kIOReturnSuccess);
}

}  // namespace
}  // namespace nxkernel
