#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ai/tools/mem_recall_tool.h"
#include "ai/tools/mem_remember_tool.h"
#include "ai/tools/tool_test_support.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

using sql::json::JsonValue;
using test::args;
using test::json;
using test::outcome;
using test::str;

class MemoryToolsTest : public mem::test::MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(db_);
    ASSERT_TRUE(memory_);
    ASSERT_TRUE(memory_->create_region("agent", std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine)));
    remember_tool_ = std::make_unique<MemRememberTool>(memory_, "agent");
    recall_tool_ = std::make_unique<MemRecallTool>(memory_, "agent");
  }

  // Stores through the tool and returns the new id.
  std::int64_t remember(const JsonValue& arguments) {
    auto r = remember_tool_->call(arguments);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return 0;
    const JsonValue result = json(*r);
    return std::stoll(result.as_object().find("id")->number_text());
  }
  std::string atom_count() { return rows(db_, "SELECT count(*) FROM memory_atoms_d8_cosine"); }

  std::shared_ptr<mem::Memory> memory_;
  std::unique_ptr<MemRememberTool> remember_tool_;
  std::unique_ptr<MemRecallTool> recall_tool_;
};

TEST_F(MemoryToolsTest, RememberStoresTheDefaultsAndIsLenientOnlyAboutTheKind) {
  MemRememberTool tool(memory_, "agent");
  auto r = tool.call(args({{"text", str("the sky is blue")}, {"tags", str("ignored")}}));
  ASSERT_TRUE(r) << r.error().message();
  const JsonValue result = json(*r);
  const std::int64_t id = std::stoll(result.as_object().find("id")->number_text());
  EXPECT_EQ(*r, "{\"id\":" + std::to_string(id) + ",\"status\":\"stored\"}");
  auto atom = memory_->fetch_one("agent", id);
  ASSERT_TRUE(atom && *atom);
  EXPECT_EQ((*atom)->kind, "fact");
  EXPECT_EQ((*atom)->text, "the sky is blue");
  EXPECT_EQ((*atom)->importance, 0.0f);
  EXPECT_EQ((*atom)->confidence, 1.0f);
  EXPECT_TRUE((*atom)->payload.is_null());
  EXPECT_FALSE((*atom)->expires_at);
  EXPECT_FALSE((*atom)->immutable);

  struct Case {
    const char* arguments;
    std::string stored_kind;  // empty: check payload only
    std::string payload;
  };
  const Case kept[] = {
      {R"({"text":"a","kind":5})", "fact", "null"},
      {R"({"text":"a","kind":null})", "fact", "null"},
      {R"({"text":"a","kind":""})", "", "null"},
      {R"({"text":"a","payload":null})", "fact", "null"},
      {R"({"text":"a","payload":[1,"x"]})", "fact", "[1,\"x\"]"},
      {R"({"text":"a","payload":"plain"})", "fact", "\"plain\""},
  };
  for (const Case& c : kept) {
    const std::int64_t stored = remember(json(c.arguments));
    auto a = memory_->fetch_one("agent", stored);
    ASSERT_TRUE(a && *a) << c.arguments;
    EXPECT_EQ((*a)->kind, c.stored_kind) << c.arguments;
    EXPECT_EQ(sql::json::to_json_text((*a)->payload), c.payload) << c.arguments;
  }

  const std::int64_t scored = remember(json(R"({"text":"s","importance":0.3,"created_at":-5,"immutable":true})"));
  auto s = memory_->fetch_one("agent", scored);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->importance, 0.3f);
  EXPECT_EQ((*s)->created_at, -5);
  EXPECT_TRUE((*s)->immutable);
}

TEST_F(MemoryToolsTest, RememberRefusesBadArgumentsInOrderAndWritesNothing) {
  const std::string before = atom_count();
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"({"kind":"fact"})", "bad arguments for mem_remember: missing string 'text'"},
      {R"({"text":"a","importance":"0.5"})", "bad arguments for mem_remember: 'importance' must be a number"},
      {R"({"text":"a","importance":null})", "bad arguments for mem_remember: 'importance' must be a number"},
      {R"({"text":"a","confidence":1e400})", "bad arguments for mem_remember: 'confidence' must be a number"},
      {R"({"text":"a","created_at":1.5})", "bad arguments for mem_remember: 'created_at' must be an integer"},
      {R"({"text":"a","created_at":1e6})", "bad arguments for mem_remember: 'created_at' must be an integer"},
      {R"({"text":"a","expires_at":9223372036854775808})",
       "bad arguments for mem_remember: 'expires_at' must be an integer"},
      {R"({"text":"a","created_at":"x","importance":"y"})",
       "bad arguments for mem_remember: 'importance' must be a number"},
      {R"({"text":"a","immutable":1})", "bad arguments for mem_remember: 'immutable' must be a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(*remember_tool_, json(c.arguments)), c.message) << c.arguments;
  EXPECT_EQ(atom_count(), before);

  MemRememberTool elsewhere(memory_, "nowhere");
  EXPECT_EQ(outcome(elsewhere, args({{"text", str("a")}})),
            "tool mem_remember failed: region 'nowhere' not found (call create_region first)");
  EXPECT_EQ(atom_count(), before);
}

TEST_F(MemoryToolsTest, RecallWritesEachHitWithSortedKeysAndShortestFloats) {
  const std::int64_t a = remember(json(R"({"text":"alpha beta","importance":0.7,"created_at":1000})"));
  const std::int64_t b = remember(json(R"({"text":"gamma delta","importance":1,"created_at":2000,"payload":{"z":1}})"));
  ASSERT_TRUE(memory_->link("agent", a, b, mem::EdgeKind::Causes, 1.0f, std::nullopt));

  auto r = recall_tool_->call(json(R"({"query":"alpha","k":1,"graph_depth":1,"weights":{"semantic":9}})"));
  ASSERT_TRUE(r) << r.error().message();
  const JsonValue hits = json(*r);
  ASSERT_EQ(hits.as_array().size(), 2u) << *r;
  // The expanded hit has no distance and no relevance.
  EXPECT_EQ(sql::json::to_json_text(hits.as_array()[1]),
            "{\"created_at\":2000,\"distance\":null,\"graph_depth\":1,\"id\":" + std::to_string(b) +
                ",\"immutable\":false,\"importance\":1.0,\"kind\":\"fact\",\"payload\":{\"z\":1},\"relevance\":null,"
                "\"text\":\"gamma delta\"}");
  const JsonValue& first = hits.as_array()[0];
  std::string keys;
  for (const auto& m : first.as_object()) keys += m.key + " ";
  EXPECT_EQ(keys, "created_at distance graph_depth id immutable importance kind payload relevance text ");
  EXPECT_EQ(first.as_object().find("importance")->number_text(), "0.7");
  EXPECT_TRUE(first.as_object().find("graph_depth")->is_null());
  EXPECT_TRUE(first.as_object().find("relevance")->is_number());
  EXPECT_EQ(r->find(' '), r->find("alpha beta") + 5) << "compact: the only blanks are the texts'";
}

TEST_F(MemoryToolsTest, RecallKindsFiltersAndProvenance) {
  const std::int64_t note = remember(json(R"({"text":"alpha note","kind":"note"})"));
  const std::int64_t fact = remember(json(R"({"text":"alpha fact","payload":{"topic":"x"}})"));
  // Sources given out of order come back ascending.
  mem::AtomInput derived;
  derived.kind = "evidence";
  derived.text = "alpha derived";
  const std::vector<std::int64_t> sources{fact, note};
  auto d = memory_->remember("agent", derived, sources, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();

  auto ids_of = [&](std::string_view arguments) {
    auto r = recall_tool_->call(json(arguments));
    if (!r) return r.error().message();
    std::string out;
    const JsonValue hits = json(*r);
    for (const JsonValue& hit : hits.as_array()) {
      out += hit.as_object().find("id")->number_text();
      if (const JsonValue* from = hit.as_object().find("derived_from")) out += "<-" + sql::json::to_json_text(*from);
      out += " ";
    }
    return out;
  };
  auto sorted_ids = [](std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (auto id : ids) out += std::to_string(id) + " ";
    return out;
  };
  auto sorted_hits = [&](std::string_view arguments) {
    auto r = recall_tool_->call(json(arguments));
    if (!r) return r.error().message();
    std::vector<std::int64_t> ids;
    const JsonValue hits = json(*r);
    for (const JsonValue& hit : hits.as_array()) ids.push_back(std::stoll(hit.as_object().find("id")->number_text()));
    return sorted_ids(ids);
  };
  EXPECT_EQ(sorted_hits(R"({"query":"alpha"})"), sorted_ids({fact, *d}));
  EXPECT_EQ(sorted_hits(R"({"query":"alpha","kinds":[]})"), sorted_ids({fact, *d}));
  EXPECT_EQ(sorted_hits(R"({"query":"alpha","kinds":["note"]})"), sorted_ids({note}));
  EXPECT_EQ(sorted_hits(R"({"query":"alpha","payload_filter":{"topic":"x"}})"), sorted_ids({fact}));
  // Applied: an atom without a payload does not contain even {}.
  EXPECT_EQ(sorted_hits(R"({"query":"alpha","payload_filter":{}})"), sorted_ids({fact}));
  EXPECT_EQ(ids_of(R"({"query":"alpha","kinds":["evidence"],"provenance":true})"),
            std::to_string(*d) + "<-[" + std::to_string(std::min(fact, note)) + "," +
                std::to_string(std::max(fact, note)) + "] ");
  EXPECT_EQ(ids_of(R"({"query":"alpha","kinds":["note"],"provenance":true})"), std::to_string(note) + "<-[] ");
  EXPECT_EQ(ids_of(R"({"query":"alpha","kinds":["nothing"],"provenance":true})"), "");

  auto empty = recall_tool_->call(json(R"({"query":"zzz","kinds":["nothing"],"provenance":true})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");
}

TEST_F(MemoryToolsTest, RecallAttestsEachHitInItsRegion) {
  const std::int64_t plain = remember(json(R"({"text":"alpha"})"));
  auto r = recall_tool_->call(json(R"({"query":"alpha","attest":true})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("\"attestation\":{\"aad_bound\":false,\"atom_id\":" + std::to_string(plain) +
                    ",\"key_gen\":null,\"key_slot\":null,\"verdict\":\"plaintext_unattested\"}"),
            std::string::npos)
      << *r;
  auto none = recall_tool_->call(json(R"({"query":"zzz","kinds":["nothing"],"attest":true,"provenance":true})"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "[]");

  // A sealed atom of an encrypted region is authentic, bound to its id.
  auto db = file_database(true);
  ASSERT_TRUE(db);
  auto sealed_memory = open(db);
  ASSERT_TRUE(sealed_memory);
  ASSERT_TRUE(sealed_memory->create_encrypted_region("vault", std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine)));
  MemRememberTool store(sealed_memory, "vault");
  MemRecallTool recall(sealed_memory, "vault");
  ASSERT_TRUE(store.call(json(R"({"text":"alpha sealed"})")));
  auto sealed = recall.call(json(R"({"query":"alpha","attest":true})"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  const JsonValue hits = json(*sealed);
  ASSERT_EQ(hits.as_array().size(), 1u) << *sealed;
  const JsonValue* attestation = hits.as_array()[0].as_object().find("attestation");
  ASSERT_NE(attestation, nullptr) << *sealed;
  EXPECT_EQ(sql::json::to_json_text(*attestation->as_object().find("verdict")), "\"authentic\"");
  EXPECT_TRUE(attestation->as_object().find("aad_bound")->as_bool());
  EXPECT_TRUE(attestation->as_object().find("key_slot")->is_number());
  EXPECT_TRUE(attestation->as_object().find("key_gen")->is_number());
}

TEST_F(MemoryToolsTest, RecallRefusesBadArgumentsInOrder) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"(["query"])", "bad arguments for mem_recall: missing string 'query'"},
      {R"({"query":"a","k":-1,"kinds":3})", "bad arguments for mem_recall: 'k' must be an integer"},
      {R"({"query":"a","kinds":["fact",1]})", "bad arguments for mem_recall: 'kinds' must be an array of strings"},
      {R"({"query":"a","graph_depth":1.5})", "bad arguments for mem_recall: 'graph_depth' must be an integer"},
      {R"({"query":"a","provenance":"yes"})", "bad arguments for mem_recall: 'provenance' must be a boolean"},
      {R"({"query":"a","attest":1})", "bad arguments for mem_recall: 'attest' must be a boolean"},
      {R"({"query":"a","payload_filter":null})", "bad arguments for mem_recall: 'payload_filter' must be an object"},
      {R"({"query":"a","graph_depth":1,"graph_edge_kinds":"causes"})",
       "bad arguments for mem_recall: 'graph_edge_kinds' must be an array of strings"},
      {R"({"query":"a","graph_depth":1,"graph_edge_kinds":["causes","Causes"]})",
       "bad arguments for mem_recall: unknown edge kind 'Causes'"},
      {R"({"query":"a","graph_depth":0,"graph_edge_kinds":["Causes"]})", "ok: []"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(*recall_tool_, json(c.arguments)), c.message) << c.arguments;
  const std::string huge(1 << 20, 'k');
  EXPECT_EQ(outcome(*recall_tool_, json(R"({"query":"a","graph_depth":1,"graph_edge_kinds":[")" + huge + "\"]}")),
            "bad arguments for mem_recall: unknown edge kind '" + std::string(kEchoPrefixBytes, 'k') +
                "... (1048576 bytes)'");

  MemRecallTool elsewhere(memory_, "nowhere");
  EXPECT_EQ(outcome(elsewhere, args({{"query", str("a")}})),
            "tool mem_recall failed: region 'nowhere' not found (call create_region first)");
  EXPECT_EQ(recall_tool_->descriptor().description.size(), 350u);
  EXPECT_EQ(recall_tool_->permissions(), ToolPermissions{});
  EXPECT_EQ(remember_tool_->permissions(), ToolPermissions{});
}

}  // namespace
}  // namespace roz::ai
