#include "mcp/server/memory/memory_tools.h"

#include <gtest/gtest.h>

#include <ctime>

#include "mcp/mcp_fixture.h"
#include "mcp/server/memory.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

class MemoryToolsTest : public mem::test::MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(file_database(false));
    ASSERT_TRUE(memory_);
    ASSERT_TRUE(memory_->create_region("default", std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine)));
    context_ = ToolContext{memory_, "default", false};
    for (auto& tool : memory_tools()) tools_.emplace(tool->name(), tool);
  }

  // The result as JSON text, or "<kind>: <message>" for a tool error.
  std::string call(const std::string& tool, std::string_view arguments) {
    auto found = tools_.find(tool);
    if (found == tools_.end()) return "no tool " + tool;
    auto r = found->second->call(context_, json(arguments).as_object());
    if (r) return text(*r);
    const char* kinds[] = {"invalid", "failed", "internal"};
    return std::string(kinds[static_cast<int>(r.error().kind)]) + ": " + r.error().message;
  }

  std::int64_t remember(std::string_view arguments) {
    auto r = tools_.at("mem_remember")->call(context_, json(arguments).as_object());
    EXPECT_TRUE(r) << arguments;
    return r ? std::stoll(r->as_object().find("id")->number_text()) : 0;
  }

  std::shared_ptr<mem::Memory> memory_;
  ToolContext context_;
  std::map<std::string, std::shared_ptr<const McpTool>> tools_;
};

TEST_F(MemoryToolsTest, RememberArgumentsAndStore) {
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  std::string many = R"({"text":"a","sources":[0,0)";
  for (int i = 1; i <= 1000; ++i) many += "," + std::to_string(i);
  many += "]}";
  const Case cases[] = {
      {R"({})", "invalid: text must be a string, got nothing"},
      {R"({"text":"a","foo":1})",
       "invalid: an argument must be one of `text`, `kind`, `payload`, `importance`, `confidence`, `expires_at`, `created_at`, `immutable`, `idempotency_key`, `sources`, `evidence`, got `foo`"},
      {R"({"foo":1,"text":7})", "invalid: text must be a string, got 7"},
      {R"({"text":"   "})", "invalid: text must not be empty"},
      {R"({"text":"   ","kind":" "})", "invalid: text must not be empty"},
      {R"({"text":"a","sources":[],"evidence":"e"})", "invalid: evidence requires at least one source atom"},
      {R"({"text":"a","sources":null})", "invalid: sources must be an array of atom ids, got null"},
      {many.c_str(), "invalid: ids must contain at most 1000 entries"},
      {R"({"text":"a","sources":[3,0]})", "invalid: atom ids must be positive integers"},
      {R"({"text":"a","sources":[3,3]})", "invalid: atom ids must not contain duplicates"},
      {R"({"text":"a","idempotency_key":"   "})", "invalid: idempotency_key must not be empty"},
      {R"({"text":"a","confidence":1.5})", "invalid: confidence must be a number from 0 to 1 or null, got 1.5"},
      {R"({"text":"a","importance":1e39})", "invalid: importance must be a number within the 32-bit float range (magnitude at most 3.4028235e38) or null, got 1e+39"},
      {R"({"text":"a","expires_at":-1})",
       "invalid: expires_at must be an integer from 0 to 9007199254740991 or null, got -1"},
      {R"({"text":"a","sources":[999]})", "failed: "},
  };
  for (const auto& c : cases) {
    const std::string got = call("mem_remember", c.arguments);
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.arguments << " -> " << got;
  }
  EXPECT_EQ(call("mem_remember", R"({"text":"first","evidence":null})"), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"second","sources":[1],"evidence":{"why":"x"}})"),
            R"({"id":2,"inserted":true,"status":"stored"})");
  auto stored = memory_->fetch_by_ids("default", std::vector<std::int64_t>{1});
  ASSERT_TRUE(stored && (*stored)[0]);
  EXPECT_EQ((*stored)[0]->kind, "fact");
  EXPECT_EQ((*stored)[0]->confidence, 1.0f);
  EXPECT_TRUE((*stored)[0]->payload.is_null());
}

TEST_F(MemoryToolsTest, KeyedRememberReplaysAndRefusesChanges) {
  const char* keyed = R"({"text":"once","idempotency_key":"k1","payload":{"a":1}})";
  EXPECT_EQ(call("mem_remember", keyed), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", keyed), R"({"id":1,"inserted":false,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"twice","idempotency_key":"k1","payload":{"a":1}})"),
            "failed: idempotency key is already bound to atom 1 with a different request");
  EXPECT_EQ(call("mem_remember", R"({"text":"once","idempotency_key":"K1","payload":{"a":1}})"),
            R"({"id":2,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"once","idempotency_key":null,"payload":{"a":1}})"),
            R"({"id":3,"inserted":true,"status":"stored"})");
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_idempotency"), "Integer(2)");
}

TEST_F(MemoryToolsTest, RememberBatchIsKeyedAndAtomic) {
  // A batch of `n` entries keyed k0.. with texts t0..
  auto batch = [](int n, std::string_view extra = "") {
    std::string out = R"({"atoms":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += R"({"text":"t)" + std::to_string(i) + R"(","idempotency_key":"k)" + std::to_string(i) + R"("})";
    }
    return out + std::string(extra) + "]}";
  };
  std::string long_key(257, 'x');
  struct Case {
    std::string arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({})", "invalid: atoms must be an array of atoms, got nothing"},
      {R"({"atoms":[],"x":1})", "invalid: an argument must be `atoms`, got `x`"},
      {R"({"atoms":null})", "invalid: atoms must be an array of atoms, got null"},
      {R"({"atoms":[]})", "invalid: atoms must contain between 1 and 1000 entries"},
      {batch(1001), "invalid: atoms must contain between 1 and 1000 entries"},
      {R"({"atoms":[["a","k"]]})", "invalid: atoms[0] must be an object, got an array of 2 elements"},
      {R"({"atoms":[{"text":"a"}]})", "invalid: atoms[0].idempotency_key must be a string, got nothing"},
      {R"({"atoms":[{"idempotency_key":"k","text":""},{"text":"b"}]})",
       "invalid: atoms[1].idempotency_key must be a string, got nothing"},
      {R"({"atoms":[{"idempotency_key":"k","kind":5}]})", "invalid: atoms[0].kind must be a string, got 5"},
      {R"({"atoms":[{"idempotency_key":"k"}]})", "invalid: atoms[0].text must be a string, got nothing"},
      {R"({"atoms":[{"idempotency_key":"k","text":"a","sources":[1]}]})",
       "invalid: a member of atoms[0] must be one of `text`, `kind`, `payload`, `importance`, `confidence`, `expires_at`, `created_at`, `immutable`, `idempotency_key`, got `sources`"},
      {R"({"atoms":[{"idempotency_key":7,"text":"a"}]})", "invalid: atoms[0].idempotency_key must be a string, got 7"},
      {batch(2, R"(,{"text":"a","idempotency_key":")" + long_key + R"("})"),
       "invalid: atoms[2].idempotency_key must be at most 256 characters"},
      {R"({"atoms":[{"text":"a","idempotency_key":"k"},{"text":"b","idempotency_key":" "}]})",
       "invalid: atoms[1].idempotency_key must not be empty"},
      {batch(2, R"(,{"text":" ","idempotency_key":"k0"})"),
       "invalid: idempotency_key values must be distinct within a batch"},
      {R"({"atoms":[{"text":" ","idempotency_key":"k"},{"text":"a","idempotency_key":" "}]})",
       "invalid: atoms[0].text must not be empty"},
      {R"({"atoms":[{"text":"a","idempotency_key":"k"},{"text":"a","idempotency_key":"K"}]})",
       R"({"results":[{"id":1,"inserted":true},{"id":2,"inserted":true}]})"},
      {R"({"atoms":[{"text":"a","idempotency_key":"k"},{"text":"b","idempotency_key":"new"}]})",
       R"({"results":[{"id":1,"inserted":false},{"id":3,"inserted":true}]})"},
      {R"({"atoms":[{"text":"c","idempotency_key":"fresh"},{"text":"changed","idempotency_key":"K"}]})",
       "failed: idempotency key is already bound to atom 2 with a different request"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_remember_batch", c.arguments), c.outcome) << c.arguments;
  // The refused batch stored nothing, its fresh key included.
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_idempotency"), "Integer(3)");
  EXPECT_TRUE(call("mem_remember_batch", batch(1000)).starts_with(R"({"results":[{"id":4,"inserted":true})"));
}

TEST_F(MemoryToolsTest, GetKeepsRequestOrder) {
  const std::int64_t three = remember(R"({"text":"three"})");
  std::string hundred_and_one = R"({"ids":[0,0)";
  for (int i = 1; i <= 99; ++i) hundred_and_one += "," + std::to_string(i);
  hundred_and_one += "]}";
  struct Case {
    std::string arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "invalid: ids must be an array of atom ids, got nothing"},
      {R"({"ids":null})", "invalid: ids must be an array of atom ids, got null"},
      {R"({"ids":[1,"2"]})", R"(invalid: ids[1] must be an atom id (an integer from 1 to 9007199254740991), got "2")"},
      {R"({"ids":[1.5]})", "invalid: ids[0] must be an atom id (an integer from 1 to 9007199254740991), got 1.5"},
      {R"({"ids":[]})", "invalid: ids must not be empty"},
      {hundred_and_one, "invalid: ids must contain at most 100 entries"},
      {R"({"ids":[4,0]})", "invalid: atom ids must be positive integers"},
      {R"({"ids":[4,4]})", "invalid: ids must not contain duplicates"},
      {R"({"id":[1],"ids":"x"})", "invalid: an argument must be `ids`, got `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_get", c.arguments), c.message) << c.arguments;

  auto r = tools_.at("mem_get")->call(context_, json(R"({"ids":[9,)" + std::to_string(three) + "]}").as_object());
  ASSERT_TRUE(r);
  const auto& results = r->as_object().find("results")->as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(text(results[0]), R"({"atom":null,"found":false,"requested_id":9})");
  EXPECT_EQ(text(*results[1].as_object().find("found")), "true");
  EXPECT_EQ(text(*results[1].as_object().find("atom")->as_object().find("text")), R"("three")");
  auto links = tools_.at("mem_get")->resource_links(context_, *r);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].uri, "memory://atom/" + std::to_string(three));
}

TEST_F(MemoryToolsTest, FetchPagesWithACursorOnlyWhenMoreFollow) {
  for (const char* t : {"a", "b", "c"}) remember(std::string(R"({"text":")") + t + R"("})");
  remember(R"({"text":"other","kind":"note"})");
  // Ids of the listed atoms and the cursor.
  auto page = [&](std::string_view arguments) {
    auto r = tools_.at("mem_fetch")->call(context_, json(arguments).as_object());
    if (!r) return r.error().message;
    std::string out;
    for (const auto& atom : r->as_object().find("atoms")->as_array()) out += text(*atom.as_object().find("id")) + " ";
    return out + "next=" + text(*r->as_object().find("next_after_id"));
  };
  EXPECT_EQ(page(R"({"kind":"fact","limit":2})"), "1 2 next=2");
  EXPECT_EQ(page(R"({"kind":"fact","limit":2,"after_id":2})"), "3 next=null");
  EXPECT_EQ(page(R"({"kind":"fact","limit":3})"), "1 2 3 next=null");
  EXPECT_EQ(page(R"({"kind":"fact","limit":2,"newest":true})"), "2 3 next=null");
  EXPECT_EQ(page(R"({"limit":50.0,"kind":null,"payload_filter":null,"after_id":null})"), "1 2 3 4 next=null");
  EXPECT_EQ(page(R"({"newest":false,"after_id":1,"created_from":-5})"), "2 3 4 next=null");

  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"({"newest":true,"after_id":1})", "newest cannot be combined with after_id"},
      {R"({"limit":0})", "limit must be an integer from 1 to 500, got 0"},
      {R"({"limit":501})", "limit must be an integer from 1 to 500, got 501"},
      {R"({"limit":-1})", "limit must be an integer from 1 to 500, got -1"},
      {R"({"limit":4294967296})", "limit must be an integer from 1 to 500, got 4294967296"},
      {R"({"limit":2.5})", "limit must be an integer from 1 to 500, got 2.5"},
      {R"({"limit":null})", "limit must be an integer from 1 to 500, got null"},
      {R"({"after_id":0})", "after_id must be an atom id (an integer from 1 to 9007199254740991) or null, got 0"},
      {R"({"after_id":9007199254740992})", "after_id must be an atom id (an integer from 1 to 9007199254740991) or null, got 9007199254740992"},
      {R"({"created_from":5,"created_before":5})", "created_from must be less than created_before"},
      {R"({"kind":"  "})", "kind must not be empty"},
      {R"({"payload_filter":[]})", "payload_filter must be an object or null, got an array of 0 elements"},
      {R"({"cursor":1})",
       "an argument must be one of `kind`, `payload_filter`, `after_id`, `created_from`, `created_before`, `limit`, "
       "`newest`, got `cursor`"},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.arguments), c.message) << c.arguments;
}

TEST_F(MemoryToolsTest, LinkAndUnlink) {
  const std::int64_t a = remember(R"({"text":"a"})");
  const std::int64_t b = remember(R"({"text":"b"})");
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  struct Case {
    const char* tool;
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {"mem_link", R"({})", "invalid: src must be an atom id (an integer from 1 to 9007199254740991), got nothing"},
      {"mem_link", R"({"src":1,"dst":2})", "invalid: kind must be an edge kind name, got nothing"},
      {"mem_link", R"({"src":1,"dst":2,"kind":5})", "invalid: kind must be a string, got 5"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"Causes"})", "invalid: unknown edge kind 'Causes'"},
      {"mem_link", R"({"src":0,"dst":2,"kind":"Causes"})", "invalid: src must be an atom id (an integer from 1 to 9007199254740991), got 0"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"Causes","weight":1e39})",
       "invalid: weight must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got 1e+39"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes","weight":null})", "invalid: weight must be a number, got null"},
      {"mem_link", R"({"src":"1","dst":2,"kind":"causes"})", R"(invalid: src must be an atom id (an integer from 1 to 9007199254740991), got "1")"},
      {"mem_link", R"({"src":1,"dst":9,"kind":"causes"})", "failed: atom 9 is not live in region 'default'"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"supersedes","weight":-2.5,"evidence":[1]})", R"({"status":"linked"})"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"supersedes","evidence":null})", R"({"status":"linked"})"},
      {"mem_link", R"({"src":2,"dst":1,"kind":"supersedes"})", "failed: link 2->1 would create a cycle"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":"causes","weight":1})",
       "invalid: an argument must be one of `src`, `dst`, `kind`, got `weight`"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":"causes"})", R"({"removed":false})"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":"supersedes"})", R"({"removed":true})"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":"supersedes"})", R"({"removed":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), c.outcome) << c.tool << " " << c.arguments;
    if (std::string_view(c.arguments) == R"({"src":1,"dst":2,"kind":"supersedes","evidence":null})") {
      EXPECT_EQ(rows(memory_->database(), "SELECT count(*), min(weight) FROM memory_edges"), "Integer(1)|Real(1.0)");
    }
  }
}

TEST_F(MemoryToolsTest, EdgesArgumentsAndPages) {
  for (const char* t : {"a", "b", "c"}) remember(std::string(R"({"text":")") + t + R"("})");
  ASSERT_TRUE(memory_->link("default", 1, 2, mem::EdgeKind::Refines, 0.5f, std::nullopt));
  ASSERT_TRUE(memory_->link("default", 1, 2, mem::EdgeKind::Causes, 1.0f, json(R"({"why":"seen"})")));
  ASSERT_TRUE(memory_->link("default", 2, 3, mem::EdgeKind::SimilarTo, 1.0f, std::nullopt));
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({})",
       R"({"edges":[{"dst":2,"evidence":{"why":"seen"},"kind":"causes","src":1,"weight":1.0},)"
       R"({"dst":2,"evidence":null,"kind":"refines","src":1,"weight":0.5},)"
       R"({"dst":3,"evidence":null,"kind":"similar_to","src":2,"weight":1.0}],"next_after":null})"},
      {R"({"limit":2})",
       R"({"edges":[{"dst":2,"evidence":{"why":"seen"},"kind":"causes","src":1,"weight":1.0},)"
       R"({"dst":2,"evidence":null,"kind":"refines","src":1,"weight":0.5}],)"
       R"("next_after":{"dst":2,"kind":"refines","src":1}})"},
      {R"({"limit":2,"after":{"dst":2,"kind":"refines","src":1}})",
       R"({"edges":[{"dst":3,"evidence":null,"kind":"similar_to","src":2,"weight":1.0}],"next_after":null})"},
      {R"({"after":[1,2,"causes"],"src":1.0,"limit":1})",
       R"({"edges":[{"dst":2,"evidence":null,"kind":"refines","src":1,"weight":0.5}],"next_after":null})"},
      {R"({"src":null,"dst":3,"kind":"similar_to","after":null})",
       R"({"edges":[{"dst":3,"evidence":null,"kind":"similar_to","src":2,"weight":1.0}],"next_after":null})"},
      {R"({"src":99,"limit":500})", R"({"edges":[],"next_after":null})"},
      {R"({"src":0,"limit":0})", "invalid: limit must be an integer from 1 to 500, got 0"},
      {R"({"dst":-3})", "invalid: dst must be an atom id (an integer from 1 to 9007199254740991) or null, got -3"},
      {R"({"src":1.5})", "invalid: src must be an atom id (an integer from 1 to 9007199254740991) or null, got 1.5"},
      {R"({"src":"7"})", R"(invalid: src must be an atom id (an integer from 1 to 9007199254740991) or null, got "7")"},
      {R"({"limit":0})", "invalid: limit must be an integer from 1 to 500, got 0"},
      {R"({"limit":501})", "invalid: limit must be an integer from 1 to 500, got 501"},
      {R"({"limit":null})", "invalid: limit must be an integer from 1 to 500, got null"},
      {R"({"limit":-1})", "invalid: limit must be an integer from 1 to 500, got -1"},
      {R"({"kind":"fact"})", "invalid: unknown edge kind 'fact'"},
      {R"({"kind":"CAUSES"})", "invalid: unknown edge kind 'CAUSES'"},
      {R"({"kind":3})", "invalid: kind must be a string or null, got 3"},
      {R"({"after":{"src":1,"dst":2}})", "invalid: after.kind must be a string, got nothing"},
      {R"({"after":{"kind":"causes"}})", "invalid: after.src must be an atom id (an integer from 1 to 9007199254740991), got nothing"},
      {R"({"after":{"src":1,"dst":2,"kind":"causes","x":1}})",
       "invalid: a member of after must be one of `src`, `dst`, `kind`, got `x`"},
      {R"({"after":[1,2]})", "invalid: after must be an object with `src`, `dst` and `kind`, or an array of those 3 in that order, got an array of 2 elements"},
      {R"({"after":[1,2,"causes",4]})", "invalid: after must be an object with `src`, `dst` and `kind`, or an array of those 3 in that order, got an array of 4 elements"},
      {R"({"after":"1,2"})", R"(invalid: after must be an object with `src`, `dst` and `kind`, or an array of those 3 in that order, got "1,2")"},
      {R"({"after":{"src":0,"dst":2,"kind":"refines"}})", "invalid: after.src must be an atom id (an integer from 1 to 9007199254740991), got 0"},
      {R"({"after":{"src":1,"dst":2,"kind":"fact"}})", "invalid: unknown edge kind 'fact'"},
      {R"({"cursor":1})", "invalid: an argument must be one of `src`, `dst`, `kind`, `after`, `limit`, got `cursor`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_edges", c.arguments), c.outcome) << c.arguments;
  EXPECT_TRUE(tools_.at("mem_edges")->resource_links(context_, json(R"({"edges":[{"id":1}]})")).empty());
}

TEST_F(MemoryToolsTest, RecallProvenanceAndTheGraphWorkLimit) {
  const std::int64_t a = remember(R"({"text":"zebra one"})");
  const std::int64_t b = remember(R"({"text":"zebra two"})");
  remember(R"({"text":"zebra three","sources":[)" + std::to_string(b) + "," + std::to_string(a) + "]}");
  // Hits by id with their sources.
  auto provenance = [&](std::string_view arguments) {
    auto r = tools_.at("mem_recall")->call(context_, json(arguments).as_object());
    if (!r) return r.error().message;
    std::map<std::string, std::string> by_id;
    for (const auto& hit : r->as_object().find("hits")->as_array()) {
      const JsonValue* sources = hit.as_object().find("derived_from");
      by_id[text(*hit.as_object().find("id"))] = sources ? text(*sources) : "-";
    }
    std::string out;
    for (const auto& [id, sources] : by_id) out += id + ":" + sources + " ";
    return out + text(*r->as_object().find("provenance_truncated"));
  };
  EXPECT_EQ(provenance(R"({"query":"zebra","provenance":true})"), "1:[] 2:[] 3:[1,2] false");
  EXPECT_EQ(provenance(R"({"query":"zebra","provenance":false})"), "1:- 2:- 3:- false");
  EXPECT_EQ(provenance(R"({"query":"nothing","kinds":["none"],"provenance":true})"), "false");

  // The expansion may admit 100 atoms: a seed with 100 targets expands,
  // one more target fails the recall.
  const std::int64_t hub = remember(R"({"text":"hub","kind":"hub","importance":1})");
  std::vector<mem::AtomInput> spokes(101, mem::AtomInput{.kind = "spoke", .text = "spoke"});
  auto ids = memory_->remember_batch("default", spokes);
  ASSERT_TRUE(ids);
  for (std::size_t i = 0; i < ids->size(); ++i) {
    ASSERT_TRUE(memory_->link("default", hub, (*ids)[i], mem::EdgeKind::Causes, 1.0f, std::nullopt));
    if (i == 99) {
      auto r = tools_.at("mem_recall")->call(context_, json(R"({"query":"hub","kinds":["hub","spoke"],"k":1,)"
                                                            R"("graph_depth":1})").as_object());
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->as_object().find("hits")->as_array().size(), 101u);
    }
  }
  EXPECT_EQ(call("mem_recall", R"({"query":"hub","kinds":["hub"],"k":1,"graph_depth":1})"),
            "failed: graph expansion exceeds the work limit of 100");
}

TEST_F(MemoryToolsTest, VerifyAndRecallAttestations) {
  remember(R"({"text":"zebra one"})");
  remember(R"({"text":"zebra two"})");
  std::string many = R"({"ids":[1)";
  for (int i = 2; i <= 1001; ++i) many += "," + std::to_string(i);
  many += "]}";
  struct Case {
    std::string arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({})", "invalid: ids must be an array of atom ids, got nothing"},
      {R"({"id":[1],"ids":"x"})", "invalid: an argument must be `ids`, got `id`"},
      {R"({"ids":"7"})", R"(invalid: ids must be an array of atom ids, got "7")"},
      {R"({"ids":["7"]})", R"(invalid: ids[0] must be an atom id (an integer from 1 to 9007199254740991), got "7")"},
      {R"({"ids":[1.5]})", "invalid: ids[0] must be an atom id (an integer from 1 to 9007199254740991), got 1.5"},
      {R"({"ids":[]})", "invalid: ids must not be empty"},
      {many, "invalid: ids must contain at most 1000 entries"},
      {R"({"ids":[0]})", "invalid: atom ids must be positive integers"},
      {R"({"ids":[5,5]})", "invalid: atom ids must not contain duplicates"},
      {R"({"ids":[2.0,9]})",
       R"({"attestations":[{"aadBound":false,"atom":2,"keyGen":null,"keySlot":null,"verdict":"plaintext_unattested"},)"
       R"({"aadBound":false,"atom":9,"keyGen":null,"keySlot":null,"verdict":"missing"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_verify", c.arguments), c.outcome) << c.arguments;

  auto r = tools_.at("mem_recall")->call(context_, json(R"({"query":"zebra","attest":true,"provenance":true})").as_object());
  ASSERT_TRUE(r) << r.error().message;
  const auto& hits = r->as_object().find("hits")->as_array();
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) {
    const auto& atom = hit.as_object();
    EXPECT_EQ(text(*atom.find("attestation")->as_object().find("atom")), text(*atom.find("id")));
    EXPECT_EQ(text(*atom.find("attestation")->as_object().find("verdict")), R"("plaintext_unattested")");
    EXPECT_EQ(text(*atom.find("derived_from")), "[]");
  }
  EXPECT_TRUE(text(hits[0]).starts_with(R"({"attestation":{)")) << text(hits[0]);
}

TEST_F(MemoryToolsTest, ProfileReturnsTheEdgesAmongItsAtoms) {
  const std::int64_t a = remember(R"({"text":"kiwi fruit"})");
  const std::int64_t b = remember(R"({"text":"kiwi bird","kind":"note"})");
  const std::int64_t c = remember(R"({"text":"unrelated"})");
  ASSERT_TRUE(memory_->link("default", a, b, mem::EdgeKind::Refines, 1.0f, std::nullopt));
  ASSERT_TRUE(memory_->link("default", a, b, mem::EdgeKind::Causes, 0.5f, std::nullopt));
  ASSERT_TRUE(memory_->link("default", b, c, mem::EdgeKind::Causes, 1.0f, std::nullopt));
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({})", "invalid: query must be a string, got nothing"},
      {R"({"query":null})", "invalid: query must be a string, got null"},
      {R"({"query":" \t","k":2})", "invalid: query must not be empty"},
      {R"({"query":" \t","k":0,"depth":9})", "invalid: depth must be an integer from 0 to 8, got 9"},
      {R"({"query":"x","k":0})", "invalid: k must be an integer from 1 to 100, got 0"},
      {R"({"query":"x","k":101})", "invalid: k must be an integer from 1 to 100, got 101"},
      {R"({"query":"x","k":-1})", "invalid: k must be an integer from 1 to 100, got -1"},
      {R"({"query":"x","depth":9})", "invalid: depth must be an integer from 0 to 8, got 9"},
      {R"({"query":"x","text":"y"})", "invalid: an argument must be one of `query`, `k`, `depth`, got `text`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_profile", c.arguments), c.outcome) << c.arguments;
  // Atom ids, then the edges as src>dst:kind.
  auto profile = [&](std::string_view arguments) {
    auto r = tools_.at("mem_profile")->call(context_, json(arguments).as_object());
    if (!r) return r.error().message;
    std::string out;
    for (const auto& atom : r->as_object().find("atoms")->as_array()) out += text(*atom.as_object().find("id")) + " ";
    for (const auto& edge : r->as_object().find("edges")->as_array()) {
      const auto& e = edge.as_object();
      out += text(*e.find("src")) + ">" + text(*e.find("dst")) + ":" + e.find("kind")->as_string() + " ";
    }
    auto links = tools_.at("mem_profile")->resource_links(context_, *r);
    return out + text(*r->as_object().find("edges_truncated")) + " links=" + std::to_string(links.size());
  };
  EXPECT_EQ(profile(R"({"query":"kiwi fruit","k":1.0})"), "1 2 1>2:causes 1>2:refines false links=2");
  EXPECT_EQ(profile(R"({"query":"kiwi fruit","k":1,"depth":0})"), "1 false links=1");
}

TEST_F(MemoryToolsTest, ForgetGuardsTheProtectedForm) {
  remember(R"({"text":"a"})");
  remember(R"({"text":"b","immutable":true})");
  remember(R"({"text":"c","sources":[1]})");
  struct Case {
    bool opt_in;
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {false, R"({})", "invalid: ids must be an array of atom ids, got nothing"},
      {false, R"({"id":[1]})",
       "invalid: an argument must be one of `ids`, `force`, `cascade_dependents`, `confirm_region`, got `id`"},
      {false, R"({"ids":[1],"force":null})", "invalid: force must be true or false, got null"},
      {false, R"({"ids":[],"force":true})", "invalid: ids must not be empty"},
      {false, R"({"ids":[2],"force":true,"confirm_region":"default"})",
       "invalid: force is disabled; restart with --allow-protected-memory-erasure"},
      {true, R"({"ids":[2],"force":true,"confirm_region":null})", "invalid: confirm_region must exactly equal 'default'"},
      {true, R"({"ids":[2],"force":true,"confirm_region":"Default"})",
       "invalid: confirm_region must exactly equal 'default'"},
      {true, R"({"ids":[2],"force":true,"confirm_region":"default "})",
       "invalid: confirm_region must exactly equal 'default'"},
      // A confirmation sent without force names the region exactly too;
      // atom 1 stays for the cascade below.
      {false, R"({"ids":[1],"confirm_region":"wrong"})", "invalid: confirm_region must exactly equal 'default'"},
      {false, R"({"ids":[1],"confirm_region":""})", "invalid: confirm_region must exactly equal 'default'"},
      {false, R"({"ids":[2,9],"confirm_region":"default"})",
       R"({"algorithm":"","cryptographicErasure":false,"erasedCount":0,"fsync":false,"immutableSkipped":[2],)"
       R"("readbackConfirmed":false,"rowsDeleted":0,)"},
      {false, R"({"ids":[2,9],"confirm_region":null})",
       R"({"algorithm":"","cryptographicErasure":false,"erasedCount":0,"fsync":false,"immutableSkipped":[2],)"
       R"("readbackConfirmed":false,"rowsDeleted":0,)"},
      {false, R"({"ids":[1],"cascade_dependents":true})",
       R"({"algorithm":"","cryptographicErasure":false,"erasedCount":0,"fsync":false,"immutableSkipped":[],)"
       R"("readbackConfirmed":false,"rowsDeleted":2,)"},
      {true, R"({"ids":[2],"force":true,"confirm_region":"default"})",
       R"({"algorithm":"","cryptographicErasure":false,"erasedCount":0,"fsync":false,"immutableSkipped":[],)"
       R"("readbackConfirmed":false,"rowsDeleted":1,)"},
  };
  for (const auto& c : cases) {
    context_.allow_protected_erasure = c.opt_in;
    const std::string got = call("mem_forget", c.arguments);
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.arguments << " -> " << got;
    if (got.starts_with("{")) {
      EXPECT_NE(got.find(R"("slotsErased":[],"wrappedKeySize":0})"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_edges"), "Integer(0)");
}

TEST_F(MemoryToolsTest, EvolveArguments) {
  for (const char* t : {"pear tart", "pear pie", "pear jam"}) remember(std::string(R"({"text":")") + t + R"("})");
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({})", "invalid: atom_id must be an atom id (an integer from 1 to 9007199254740991), got nothing"},
      {R"({"atom_id":1})", "invalid: max_distance must be a number that is not negative, got nothing"},
      {R"({"atom_id":1,"neighbors":null,"max_distance":1})", "invalid: neighbors must be an integer from 0 to 100, got null"},
      {R"({"atom_id":0,"neighbors":500,"max_distance":1})", "invalid: atom_id must be an atom id (an integer from 1 to 9007199254740991), got 0"},
      {R"({"atom_id":1,"neighbors":101,"max_distance":1})", "invalid: neighbors must be an integer from 0 to 100, got 101"},
      {R"({"atom_id":1,"neighbors":-1,"max_distance":1})", "invalid: neighbors must be an integer from 0 to 100, got -1"},
      {R"({"atom_id":1,"max_distance":-0.5})", "invalid: max_distance must be a number that is not negative, got -0.5"},
      {R"({"atom_id":1,"max_distance":1e39})", "invalid: max_distance must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got 1e+39"},
      {R"({"atom_id":1,"k":1,"max_distance":1})",
       "invalid: an argument must be one of `atom_id`, `neighbors`, `max_distance`, got `k`"},
      {R"({"atom_id":99,"max_distance":1})", "failed: "},
      {R"({"atom_id":1,"max_distance":-0.0,"neighbors":0})", R"({"importance":)"},
      {R"({"atom_id":1,"max_distance":2,"neighbors":2})", R"({"importance":)"},
  };
  for (const auto& c : cases) {
    const std::string got = call("mem_evolve", c.arguments);
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.arguments << " -> " << got;
  }
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_edges WHERE src_id = 1 AND kind = 'similar_to'"),
            "Integer(2)");
}

TEST_F(MemoryToolsTest, EvictDecodesTaggedPolicies) {
  // Created in 2100, so that no stale cutoff reaches them however long the
  // test takes.
  remember(R"({"text":"a","importance":0.1,"confidence":0.2,"payload":{"tag":"x"},"created_at":4102444800000000})");
  remember(R"({"text":"b","importance":5,"created_at":4102444800000000})");
  remember(R"({"text":"c","immutable":true,"payload":{"tag":"x"}})");
  struct Case {
    bool opt_in;
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {false, R"({"keep_fraction":0.5})",
       "invalid: policy must be one of `stale`, `lru`, `expired`, `low_importance`, `purge_region`, "
       "`predicate_match`, got nothing"},
      {false, R"({"policy":"LRU"})",
       "invalid: policy must be one of `stale`, `lru`, `expired`, `low_importance`, `purge_region`, "
       "`predicate_match`, got \"LRU\""},
      {false, R"({"policy":1})", "invalid: policy must be one of `stale`, `lru`, `expired`, `low_importance`, `purge_region`, `predicate_match`, got 1"},
      {false, R"({"policy":"expired","x":1})", "invalid: an argument must be `policy`, got `x`"},
      {false, R"({"policy":"lru"})", "invalid: keep_fraction must be a number greater than 0 and at most 1, got nothing"},
      {false, R"({"policy":"lru","keep_fraction":0.5,"older_than_micros":1})",
       "invalid: an argument must be `policy` or `keep_fraction`, got `older_than_micros`"},
      {false, R"({"policy":"stale","older_than_micros":0})",
       "invalid: older_than_micros must be an integer from 1 to 9007199254740991, got 0"},
      {false, R"({"policy":"stale","older_than_micros":1.5})",
       "invalid: older_than_micros must be an integer from 1 to 9007199254740991, got 1.5"},
      {false, R"({"policy":"lru","keep_fraction":0})",
       "invalid: keep_fraction must be a number greater than 0 and at most 1, got 0"},
      {false, R"({"policy":"lru","keep_fraction":2})",
       "invalid: keep_fraction must be a number greater than 0 and at most 1, got 2"},
      {false, R"({"policy":"lru","keep_fraction":1.0000001})",
       "invalid: keep_fraction must be a number greater than 0 and at most 1, got 1.0000001"},
      {false, R"({"policy":"lru","keep_fraction":1e39})", "invalid: keep_fraction must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got 1e+39"},
      {false, R"({"policy":"lru","keep_fraction":"half"})", R"(invalid: keep_fraction must be a number, got "half")"},
      {false, R"({"policy":"low_importance","importance_threshold":-5,"confidence_threshold":-0.1})",
       "invalid: confidence_threshold must be a number from 0 to 1, got -0.1"},
      {false, R"({"policy":"purge_region","confirm_region":"default"})",
       "invalid: purge_region is disabled; restart with --allow-protected-memory-erasure"},
      {true, R"({"policy":"purge_region","confirm_region":"Default"})",
       "invalid: confirm_region must exactly equal 'default'"},
      {false, R"({"policy":"predicate_match","predicate":{}})", "invalid: predicate must contain at least one property"},
      {false, R"({"policy":"predicate_match","predicate":"x"})", R"(invalid: predicate must be an object, got "x")"},
      {false, R"({"policy":"expired"})", R"({"removed":0})"},
      {false, R"({"policy":"stale","older_than_micros":1e6})", R"({"removed":0})"},
      {false, R"({"policy":"predicate_match","predicate":{"tag":"x"}})", R"({"removed":1})"},
      {false, R"({"policy":"low_importance","importance_threshold":1,"confidence_threshold":1})", R"({"removed":0})"},
      {true, R"({"policy":"purge_region","confirm_region":"default"})", R"({"removed":2})"},
  };
  for (const auto& c : cases) {
    context_.allow_protected_erasure = c.opt_in;
    EXPECT_EQ(call("mem_evict", c.arguments), c.outcome) << c.arguments;
  }
}

TEST_F(MemoryToolsTest, UpdateReplacesThePayload) {
  remember(R"({"text":"a","payload":{"v":1}})");
  remember(R"({"text":"b","immutable":true})");
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"id":1})", "invalid: payload must be a JSON value, got nothing"},
      {R"({"payload":1})", "invalid: id must be an atom id (an integer from 1 to 9007199254740991), got nothing"},
      {R"({"id":0,"payload":1})", "invalid: id must be an atom id (an integer from 1 to 9007199254740991), got 0"},
      {R"({"id":1,"payload":1,"x":1})", "invalid: an argument must be `id` or `payload`, got `x`"},
      {R"({"id":1,"payload":{"v":1}})", R"({"changed":false,"id":1})"},
      {R"({"id":1,"payload":null})", R"({"changed":true,"id":1})"},
      {R"({"id":1,"payload":null})", R"({"changed":false,"id":1})"},
      {R"({"id":2,"payload":1})", "failed: atom 2 is not live and mutable in region 'default'"},
      {R"({"id":9,"payload":1})", "failed: atom 9 is not live and mutable in region 'default'"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_update", c.arguments), c.outcome) << c.arguments;
}

TEST_F(MemoryToolsTest, SummarizePagesByKind) {
  remember(R"({"text":"x","kind":"a","created_at":10,"importance":0.5})");
  remember(R"({"text":"x","kind":"a","created_at":20,"importance":1.5,"confidence":0.5})");
  remember(R"({"text":"x","kind":"b","created_at":11})");
  remember(R"({"text":"x","kind":"c","created_at":12})");
  remember(R"({"text":"x","kind":"c","created_at":0})");
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"limit":2})",
       R"({"kinds":[{"avg_confidence":0.75,"avg_importance":1.0,"count":2,"earliest":10,"kind":"a","latest":20},)"
       R"({"avg_confidence":1.0,"avg_importance":0.0,"count":1,"earliest":11,"kind":"b","latest":11}],)"
       R"("next_after_kind":"b","total":4})"},
      {R"({"limit":2,"after_kind":"b"})",
       R"({"kinds":[{"avg_confidence":1.0,"avg_importance":0.0,"count":1,"earliest":12,"kind":"c","latest":12}],)"
       R"("next_after_kind":null,"total":4})"},
      {R"({"since_micros":11,"after_kind":"a2","limit":2.0})",
       R"({"kinds":[{"avg_confidence":1.0,"avg_importance":0.0,"count":1,"earliest":12,"kind":"c","latest":12}],)"
       R"("next_after_kind":null,"total":2})"},
      {R"({"limit":0})", "invalid: limit must be an integer from 1 to 4096, got 0"},
      {R"({"limit":4097})", "invalid: limit must be an integer from 1 to 4096, got 4097"},
      {R"({"limit":-1})", "invalid: limit must be an integer from 1 to 4096, got -1"},
      {R"({"limit":2.5})", "invalid: limit must be an integer from 1 to 4096, got 2.5"},
      {R"({"since_micros":null})",
       "invalid: since_micros must be an integer from -9007199254740991 to 9007199254740991, got null"},
      {R"({"after_kind":5})", "invalid: after_kind must be a string or null, got 5"},
      {R"({"kind":"a"})", "invalid: an argument must be one of `since_micros`, `after_kind`, `limit`, got `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_summarize", c.arguments), c.outcome) << c.arguments;
}

TEST_F(MemoryToolsTest, RecallArgumentsAndDefaults) {
  remember(R"({"text":"blue sky today"})");
  remember(R"({"text":"blue sky note","kind":"note"})");
  std::string many_kinds = R"({"query":"x","kinds":["a")";
  for (int i = 0; i < 100; ++i) many_kinds += R"(,"a")";
  many_kinds += "]}";
  struct Case {
    std::string arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "invalid: query must be a string, got nothing"},
      {R"({"query":5})", "invalid: query must be a string, got 5"},
      {R"({"query":"   "})", "invalid: query must not be empty"},
      {R"({"query":"x","k":0})", "invalid: k must be an integer from 1 to 100, got 0"},
      {R"({"query":"x","k":101})", "invalid: k must be an integer from 1 to 100, got 101"},
      {R"({"query":"x","k":-1})", "invalid: k must be an integer from 1 to 100, got -1"},
      {R"({"query":"x","k":2.5})", "invalid: k must be an integer from 1 to 100, got 2.5"},
      {R"({"query":"x","graph_depth":9})", "invalid: graph_depth must be an integer from 0 to 8, got 9"},
      {many_kinds, "invalid: kinds must contain at most 100 entries"},
      {R"({"query":"x","kinds":[" "]})", "invalid: kinds must not contain empty strings"},
      {R"({"query":"x","kinds":null})", "invalid: kinds must be an array of strings, got null"},
      {R"({"query":"x","graph_edge_kinds":["causes","causes"]})", "invalid: graph_edge_kinds must not contain duplicates"},
      {R"({"query":"x","graph_depth":0,"graph_edge_kinds":["bogus"]})", "invalid: unknown edge kind 'bogus'"},
      {R"({"query":"x","weights":{"semantic":1,"keyword":0,"recency":0}})",
       "invalid: weights.importance must be a number, got nothing"},
      {R"({"query":"x","weights":{"semantic":3.5e38,"keyword":0,"recency":0,"importance":0}})",
       "invalid: weights.semantic must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got 3.5e+38"},
      {R"({"query":"x","weights":[1,0,1e39,0]})", "invalid: weights.recency must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got 1e+39"},
      {R"({"query":"x","weights":{"semantic":1,"keyword":0,"recency":0,"importance":0,"bogus":1}})",
       "invalid: a member of weights must be one of `semantic`, `keyword`, `recency`, `importance`, got `bogus`"},
      {R"({"query":"x","weights":[1,0,0]})",
       "invalid: weights must be an object with `semantic`, `keyword`, `recency` and `importance`, or an array of those 4 in that order, got an array of 3 elements"},
      {R"({"query":"x","weights":"even"})", R"(invalid: weights must be an object with `semantic`, `keyword`, `recency` and `importance`, or an array of those 4 in that order, got "even")"},
      {R"({"query":"x","limit":1})",
       "invalid: an argument must be one of `query`, `k`, `kinds`, `payload_filter`, `graph_depth`, "
       "`graph_edge_kinds`, `weights`, `include_superseded`, `provenance`, `attest`, got `limit`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("mem_recall", c.arguments), c.message) << c.arguments;

  // Ids of the hits.
  auto hits = [&](std::string_view arguments) {
    auto r = tools_.at("mem_recall")->call(context_, json(arguments).as_object());
    if (!r) return r.error().message;
    std::string out;
    for (const auto& hit : r->as_object().find("hits")->as_array()) out += text(*hit.as_object().find("id")) + " ";
    return out + text(*r->as_object().find("provenance_truncated"));
  };
  EXPECT_EQ(hits(R"({"query":"blue sky"})"), "1 false");
  EXPECT_EQ(hits(R"({"query":"blue sky","kinds":[]})"), "1 false");
  EXPECT_EQ(hits(R"({"query":"blue sky","kinds":["note"],"weights":null,"payload_filter":null})"), "2 false");
  EXPECT_EQ(hits(R"({"query":"blue sky","weights":[0.5,0.5,0,0]})"), "1 false");
}

TEST_F(MemoryToolsTest, AtomResourceUris) {
  for (int i = 0; i < 42; ++i) remember(R"({"text":"x"})");
  auto resources = memory_resources();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0]->resource_template().uri_template, "memory://atom/{id}");
  auto read = [&](std::string_view uri) -> std::string {
    auto r = resources[0]->read(context_, uri);
    if (std::holds_alternative<NotHandled>(r)) return "not handled";
    if (auto* e = std::get_if<ResourceError>(&r)) return std::to_string(static_cast<int>(e->kind)) + ": " + e->message;
    const auto& contents = std::get<std::vector<ResourceContents>>(r);
    return contents.size() == 1 && contents[0].mime_type == "application/json" &&
                   contents[0].text.starts_with(R"({"confidence":)")
               ? contents[0].uri + " " + text(*json(contents[0].text).as_object().find("id"))
               : "bad contents";
  };
  struct Case {
    const char* uri;
    std::string outcome;
  };
  const Case cases[] = {
      {"memory://atom/42", "memory://atom/42 42"},
      {"memory://atom/+42", "memory://atom/+42 42"},
      {"memory://atom/0042", "memory://atom/0042 42"},
      {"memory://atom/", "1: invalid atom id in uri: memory://atom/"},
      {"memory://atom/abc", "1: invalid atom id in uri: memory://atom/abc"},
      {"memory://atom/42/", "1: invalid atom id in uri: memory://atom/42/"},
      {"memory://atom/ 42", "1: invalid atom id in uri: memory://atom/ 42"},
      {"memory://atom/+-4", "1: invalid atom id in uri: memory://atom/+-4"},
      {"memory://atom/-", "1: invalid atom id in uri: memory://atom/-"},
      {"memory://atom/99999999999999999999", "1: invalid atom id in uri: memory://atom/99999999999999999999"},
      {"memory://atom/-5", "0: no atom with id -5"},
      {"memory://atom/0", "0: no atom with id 0"},
      {"memory://atom/43", "0: no atom with id 43"},
      {"memory://other/1", "not handled"},
      {"memory://ato", "not handled"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.uri), c.outcome) << c.uri;
}

}  // namespace
}  // namespace roz::mcp
