#include "mcp/server/connection.h"

#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

// What the rules make of each message in turn: "pass", "pass key", "ignored"
// or the answer's error message; a passed request is queued (committed) at once.
class Rules : public ::testing::Test {
 protected:
  std::string admit(std::string_view message) {
    Admission a = rules_.admit(json(message));
    if (!a.done) {
      rules_.commit(a);
      if (a.await_initialize) awaiting_ = true;
      if (a.key) last_ = a.state;
      return a.key ? "pass " + a.key->text : "pass";
    }
    if (!a.answer) return "ignored";
    const JsonValue* error = member(*a.answer, "error");
    return text(*member(*error, "message")) + " id " + text(*member(*a.answer, "id"));
  }
  // The writer retires the last passed request, then the reader learns the outcome.
  void finish(std::string_view key, bool succeeded) {
    map_.remove_in_flight(*request_id_key(json(key)), last_);
    rules_.initialize_finished(succeeded);
  }

  InFlightMap map_;
  ConnectionRules rules_{map_};
  bool awaiting_ = false;
  SharedRequestState last_;
};

TEST_F(Rules, IdSizeAndDuplicates) {
  const std::string ok = std::string(254, 'a');
  EXPECT_EQ(admit(R"({"id":")" + ok + R"(","method":5})"), "pass " + ok);
  EXPECT_EQ(admit(R"({"id":")" + ok + R"(a","method":5})"),
            R"("invalid request: serialized id exceeds 256 bytes" id null)");
  EXPECT_EQ(admit(R"({"id":1,"method":5})"), "pass 1");
  EXPECT_EQ(admit(R"({"id":1.0,"method":5})"), R"("invalid request: duplicate in-flight id" id null)");
  EXPECT_EQ(admit(R"({"id":1e0,"method":5})"), R"("invalid request: duplicate in-flight id" id null)");
  EXPECT_EQ(admit(R"({"id":"1","method":5})"), "pass 1");
  EXPECT_EQ(admit(R"({"id":1.5,"method":5})"), "pass");
  EXPECT_EQ(admit("[1]"), "pass");
  // Once retired, an id may be used again.
  SharedRequestState first = map_.register_in_flight(RequestIdKey{RequestIdKey::Kind::Number, "2"}, JsonValue::null());
  map_.remove_in_flight(RequestIdKey{RequestIdKey::Kind::Number, "2"}, first);
  EXPECT_EQ(admit(R"({"id":2,"method":5})"), "pass 2");
}

// A response from the client is dropped without touching the in-flight
// map; a method-less message that is no response still passes, for the
// dispatcher's "missing method".
TEST_F(Rules, ResponsesFromTheClientAreDropped) {
  EXPECT_EQ(admit(R"({"id":1,"method":5})"), "pass 1");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "ignored"},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"no"}})", "ignored"},
      {R"({"id":null,"error":{}})", "ignored"},
      {R"({"id":1,"result":null})", "ignored"},
      {R"({"id":7,"result":{},"error":{}})", "pass 7"},
      {R"({"jsonrpc":"2.0","id":8})", "pass 8"},
      {R"({"result":{}})", "pass"},
  };
  for (const auto& [message, outcome] : cases) EXPECT_EQ(admit(message), outcome) << message;
  // Neither registered nor retired.
  EXPECT_EQ(admit(R"({"id":5,"method":5})"), "pass 5");
  EXPECT_EQ(admit(R"({"id":1,"method":5})"), R"("invalid request: duplicate in-flight id" id null)");
}

TEST_F(Rules, CancellationNotifications) {
  auto state = map_.register_in_flight(RequestIdKey{RequestIdKey::Kind::Number, "5"}, json("\"tools/call\""));
  auto init = map_.register_in_flight(RequestIdKey{RequestIdKey::Kind::Number, "6"}, json("\"initialize\""));
  for (const char* ignored : {
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":1}})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
           R"({"method":"notifications/cancelled","params":{"requestId":5}})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})",
       }) {
    EXPECT_EQ(admit(ignored), "ignored") << ignored;
  }
  EXPECT_EQ(state->phase.load(), RequestPhase::Pending);
  EXPECT_EQ(init->phase.load(), RequestPhase::Pending);
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5.0,"reason":"r"}})"),
            "ignored");
  EXPECT_EQ(state->phase.load(), RequestPhase::Cancelled);
  EXPECT_TRUE(state->cancel->is_set());
  // A cancelled request is never answered: the worker's move to answered fails.
  EXPECT_FALSE(state->move(RequestPhase::Answered));
  // With an id it is a request, gated like any other.
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":7,"method":"notifications/cancelled","params":{"requestId":5}})"),
            R"("legacy stdio connections must initialize before other requests" id 7)");
}

TEST_F(Rules, LegacyHandshake) {
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "ignored");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"("legacy stdio connections must initialize before other requests" id 1)");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
            R"("initialize requires a protocol version" id 1)");
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"n","version":"v"}}})";
  EXPECT_EQ(admit(init), "pass 1");
  EXPECT_TRUE(awaiting_);
  EXPECT_EQ(rules_.state(), ConnectionState::LegacyInitializing);
  finish("1", false);  // an error answer: back to the state before
  EXPECT_EQ(rules_.state(), ConnectionState::Fresh);
  EXPECT_EQ(admit(init), "pass 1");
  finish("1", true);
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            R"("legacy initialization is incomplete: send notifications/initialized first" id 2)");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), "pass 2");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":5}})"), "ignored");
  EXPECT_EQ(rules_.state(), ConnectionState::LegacyAwaitingInitialized);
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{}}})"), "ignored");
  EXPECT_EQ(rules_.state(), ConnectionState::LegacyReady);
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"), "pass 3");
  EXPECT_EQ(admit(init), R"("legacy initialization has already completed" id 1)");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientInfo":1}}})"),
            R"("modern request metadata is not valid on a legacy stdio connection" id 4)");
  // Without jsonrpc the gate is skipped and the dispatcher answers.
  EXPECT_EQ(admit(R"({"id":5,"method":"tools/list"})"), "pass 5");
}

TEST_F(Rules, ModernConnection) {
  const std::string meta =
      R"("params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})";
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":1,"method":"server/discover",)" + meta + "}"), "pass 1");
  EXPECT_EQ(rules_.state(), ConnectionState::Discovered);
  // A failing metadata check passes; the dispatcher answers it.
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":5}})"), "pass 2");
  EXPECT_EQ(rules_.state(), ConnectionState::Discovered);
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":3,"method":"tools/list",)" + meta + "}"), "pass 3");
  EXPECT_EQ(rules_.state(), ConnectionState::Modern);
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"),
            R"("modern stdio requests require per-request protocol metadata" id 4)");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","id":5,"method":"initialize",)" + meta + "}"), "pass 5");
  EXPECT_EQ(admit(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "ignored");
  EXPECT_EQ(rules_.state(), ConnectionState::Modern);
}

}  // namespace
}  // namespace roz::mcp
