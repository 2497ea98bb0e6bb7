// Every link path between two peer connectors, with every outcome of its
// checks: the fixture (tests/conn/PeerLinks.h) draws the topology.
#include "tests/conn/PeerLinks.h"

namespace nexalis::Testing {
namespace {

// ---- Every path, every outcome ------------------------------------------------------

enum class Fault {
  kNone,
  kSerial,       // the client's ticket names another serial for the server
  kMismatch,     // "zip" differs between the two tickets ("phase" for a channel)
  kEmptyHeader,  // both send two empty headers before their handshake
  kForeignType,  // both send a header of type 7 before their handshake
};

enum class Outcome {
  kUp,         // the link is handed to the session
  kFailsOwn,   // fails with -1 (a check of the connector)
  kFails,      // fails (any error)
  kNoSuccess,  // never succeeds; its ticket is still pending afterwards
  // Never succeeds, and which of two outcomes it gets depends on when the
  // peer's close reaches it: still pending when its link was already
  // waiting for the peer's handshake (that link names no ticket when it
  // fails), failed with an error when the close came during one of its own
  // steps of the path (a TLS accept, the relay's dummy bytes), each of which
  // completes the ticket with its failure.
  kNoSuccessOrFails,
};

struct PathCase {
  Path path;
  Fault fault;
  Outcome client;
  Outcome server;
};

const char* FaultName(Fault fault) {
  static const char* faults[] = {"ok", "serial", "mismatch", "empty_header", "type7"};
  return faults[static_cast<int>(fault)];
}

const char* OutcomeName(Outcome outcome) {
  static const char* outcomes[] = {"up", "fails_own", "fails", "no_success", "no_success_or_fails"};
  return outcomes[static_cast<int>(outcome)];
}

// gtest prints parameters byte by byte otherwise.
void PrintTo(const PathCase& c, std::ostream* out) {
  *out << "{path " << PathName(c.path) << ", fault " << FaultName(c.fault) << ", client " << OutcomeName(c.client)
       << ", server " << OutcomeName(c.server) << "}";
}

std::string CaseName(const ::testing::TestParamInfo<PathCase>& info) {
  return PathName(info.param.path) + "_" + FaultName(info.param.fault);
}

class PeerPathTest : public PeerLinksTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PeerPathTest, LinkOutcome) {
  const PathCase& param = GetParam();
  // RDP carries only channels; the other paths are tried with connections.
  const bool channel = param.path == Path::kRdp;
  Connector::Options options = FastOptions();
  if (param.fault == Fault::kEmptyHeader) {
    const auto empty = PeerHandshake::BuildEmptyHeader();
    options.handshakePreamble = std::string(empty.begin(), empty.end()) + std::string(empty.begin(), empty.end());
  } else if (param.fault == Fault::kForeignType) {
    options.handshakePreamble = std::string("\x07\0\0\0\0\0\0\0", 8);
  }
  Computer& client = Add(kClient, options);
  Computer& server = Add(kServer, options);
  Json::Value clientChanges;
  if (param.fault == Fault::kSerial) clientChanges[channel ? "peer_crt" : "ssl_crt_other"] = Serial(kStranger);
  if (param.fault == Fault::kMismatch) clientChanges[channel ? "phase" : "zip"] = channel ? "2" : "zlib";
  const std::string id = "1042";
  Link(param.path, id, channel, client, server, clientChanges);

  const std::string up = channel ? "channel" : "connection";
  const std::string failed = channel ? "channel_failed" : "connection_failed";
  auto check = [&](Computer& side, Outcome outcome, const char* who) {
    SCOPED_TRACE(who);
    Event event;
    switch (outcome) {
      case Outcome::kUp:
        ASSERT_TRUE(side.delegate->WaitFor(up, id, &event, kLinkWait));
        EXPECT_TRUE(event.onLoop);
        EXPECT_TRUE(event.transport);
        if (!channel) {
          EXPECT_EQ(event.parameters["zip"].asString(), "lz4");
        }
        break;
      case Outcome::kFailsOwn:
        ASSERT_TRUE(side.delegate->WaitFor(failed, id, &event, kLinkWait));
        EXPECT_EQ(event.error, -1);
        EXPECT_EQ(event.phase, side.nid == kClient && param.fault == Fault::kMismatch && channel ? "2" : "1");
        break;
      case Outcome::kFails:
        ASSERT_TRUE(side.delegate->WaitFor(failed, id, &event, kLinkWait));
        EXPECT_NE(event.error, 0);
        break;
      case Outcome::kNoSuccess:
      case Outcome::kNoSuccessOrFails:
        break;
    }
  };
  check(client, param.client, "client");
  check(server, param.server, "server");
  // A side that never succeeded still holds its ticket, which the master
  // server would now stop: cancelling it reports error 0.
  // A side whose ticket already failed has reported that (the ticket goes
  // and its report is posted under the ticket lock), so Cancel finds none.
  for (auto [side, outcome] : {std::make_pair(&client, param.client), std::make_pair(&server, param.server)}) {
    if (outcome != Outcome::kNoSuccess && outcome != Outcome::kNoSuccessOrFails) continue;
    const bool pending = side->connector->Cancel(id);
    if (outcome == Outcome::kNoSuccess) {
      EXPECT_TRUE(pending) << side->nid;
    }
    Event event;
    ASSERT_TRUE(side->delegate->WaitFor(failed, id, &event));
    // Cancelled: 0; failed in a step of its own: -1.
    EXPECT_EQ(event.error, pending ? 0 : -1) << side->nid;
  }
  client.delegate->Settle();
  server.delegate->Settle();
  for (Computer* side : {&client, &server}) {
    const bool shouldBeUp = (side == &client ? param.client : param.server) == Outcome::kUp;
    EXPECT_EQ(side->delegate->Count(up, id), shouldBeUp ? 1u : 0u) << side->nid;
    EXPECT_EQ(side->delegate->Count(failed, id), shouldBeUp ? 0u : 1u) << side->nid;
  }
  if (param.client == Outcome::kUp && param.server == Outcome::kUp) {
    Event a, b;
    ASSERT_TRUE(client.delegate->WaitFor(up, id, &a));
    ASSERT_TRUE(server.delegate->WaitFor(up, id, &b));
    ExpectJoined(a.transport, b.transport);
  }
  if (param.fault == Fault::kSerial && (param.path == Path::kDirect || param.path == Path::kRelayClientIsMaster ||
                                        param.path == Path::kRelayServerIsMaster)) {
    EXPECT_TRUE(Logged("Certificate mismatch (expected #" + std::to_string((*identities_)[kStranger].serial) +
                       ", got " + std::to_string((*identities_)[kServer].serial) + ")"));
  }
  if (param.fault == Fault::kEmptyHeader) {
    EXPECT_TRUE(Logged("Rescheduling handshake reception one more time"));
  }
  if (param.fault == Fault::kForeignType) {
    EXPECT_TRUE(Logged("Unexpected packet type received: 0x7"));
  }
  if (param.fault == Fault::kMismatch) {
    EXPECT_TRUE(Logged("Handshake mismatch: "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PeerPathTest,
    ::testing::Values(
        // Direct: C dials and checks S's serial; S answers.
        PathCase{Path::kDirect, Fault::kNone, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kDirect, Fault::kSerial, Outcome::kFailsOwn, Outcome::kNoSuccess},
        PathCase{Path::kDirect, Fault::kMismatch, Outcome::kFails, Outcome::kFailsOwn},
        PathCase{Path::kDirect, Fault::kEmptyHeader, Outcome::kUp, Outcome::kUp},
        // S reads the foreign header before it knows the ticket: only C reports.
        PathCase{Path::kDirect, Fault::kForeignType, Outcome::kFails, Outcome::kNoSuccess},
        // Relay with either side as TLS client; both check serials.
        PathCase{Path::kRelayClientIsMaster, Fault::kNone, Outcome::kUp, Outcome::kUp},
        // C ends the link right after its TLS handshake; that close may reach
        // S before S sent its dummy bytes.
        PathCase{Path::kRelayClientIsMaster, Fault::kSerial, Outcome::kFailsOwn, Outcome::kNoSuccessOrFails},
        PathCase{Path::kRelayClientIsMaster, Fault::kMismatch, Outcome::kFails, Outcome::kFailsOwn},
        PathCase{Path::kRelayClientIsMaster, Fault::kEmptyHeader, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kRelayClientIsMaster, Fault::kForeignType, Outcome::kFails, Outcome::kNoSuccess},
        PathCase{Path::kRelayServerIsMaster, Fault::kNone, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kRelayServerIsMaster, Fault::kSerial, Outcome::kFailsOwn, Outcome::kFailsOwn},
        PathCase{Path::kRelayServerIsMaster, Fault::kMismatch, Outcome::kFailsOwn, Outcome::kFails},
        PathCase{Path::kRelayServerIsMaster, Fault::kEmptyHeader, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kRelayServerIsMaster, Fault::kForeignType, Outcome::kNoSuccess, Outcome::kFails},
        // UDP: no TLS, so no serial; both send first and both check.
        PathCase{Path::kUdp, Fault::kNone, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kUdp, Fault::kSerial, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kUdp, Fault::kMismatch, Outcome::kFailsOwn, Outcome::kFailsOwn},
        PathCase{Path::kUdp, Fault::kEmptyHeader, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kUdp, Fault::kForeignType, Outcome::kFailsOwn, Outcome::kFailsOwn},
        // RDP channel: S accepts and answers; no TLS.
        PathCase{Path::kRdp, Fault::kNone, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kRdp, Fault::kSerial, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kRdp, Fault::kMismatch, Outcome::kFails, Outcome::kFailsOwn},
        PathCase{Path::kRdp, Fault::kEmptyHeader, Outcome::kUp, Outcome::kUp},
        PathCase{Path::kRdp, Fault::kForeignType, Outcome::kFails, Outcome::kNoSuccess}),
    CaseName);

}  // namespace
}  // namespace nexalis::Testing
