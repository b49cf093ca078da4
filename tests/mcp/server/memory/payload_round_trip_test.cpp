// Every payload a writer accepts reads back as written through every
// reader, and every payload filter matches it as written: the agent's
// graph, the agent's memory tools, the engine (what Memory in Python
// calls) and the MCP tools, in a plaintext and an encrypted region, for
// payloads with U+0000, literal "%00" and "%25", and members named like
// the engine's own escape tag.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ai/belief_graph.h"
#include "ai/evidence.h"
#include "ai/tools/mem_recall_tool.h"
#include "ai/tools/mem_remember_tool.h"
#include "mcp/mcp_fixture.h"
#include "mcp/server/memory.h"
#include "mem/memory_fixture.h"
#include "mem/eviction.h"
#include "mem/mock_embedder.h"
#include "mem/payload_json.h"
#include "mem/remember.h"

namespace roz::mcp {
namespace {

using sql::json::JsonObject;
using sql::json::JsonValue;
using test::json;
using test::text;

// Calls `visit` with the id and the payload of every atom anywhere in a
// tool's answer, until it returns false.
void visit_atoms(const JsonValue& answer, const std::function<bool(std::int64_t, const JsonValue&)>& visit) {
  std::vector<const JsonValue*> pending{&answer};
  while (!pending.empty()) {
    const JsonValue* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const JsonValue& item : node->as_array()) pending.push_back(&item);
    } else if (node->is_object()) {
      const JsonObject& object = node->as_object();
      const JsonValue* id = object.find("id");
      const JsonValue* payload = object.find("payload");
      if (id != nullptr && payload != nullptr && id->is_number() && !visit(std::stoll(id->number_text()), *payload)) {
        return;
      }
      for (const auto& member : object) pending.push_back(&member.value);
    }
  }
}

// The payload of the object with this id anywhere in a tool's answer.
std::optional<JsonValue> payload_in(const JsonValue& answer, std::int64_t id) {
  std::optional<JsonValue> found;
  visit_atoms(answer, [&](std::int64_t own, const JsonValue& payload) {
    if (own == id) found = payload;
    return !found;
  });
  return found;
}

// The payload of the hit with this id.
std::optional<JsonValue> payload_in(const std::vector<mem::AtomHit>& hits, std::int64_t id) {
  for (const mem::AtomHit& hit : hits) {
    if (hit.id == id) return hit.payload;
  }
  return std::nullopt;
}

class PayloadRoundTrip : public mem::test::MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(file_database(true));
    ASSERT_TRUE(memory_);
    const auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
    ASSERT_TRUE(memory_->create_region("plain", embedder));
    ASSERT_TRUE(memory_->create_encrypted_region("sealed", embedder));
    for (auto& tool : memory_tools()) mcp_tools_.emplace(tool->name(), tool);
  }

  // The new atom's id, or the writer's refusal.
  using Writer = std::function<std::expected<std::int64_t, std::string>(const std::string& region, const JsonValue&)>;
  using Reader = std::function<std::optional<JsonValue>(const std::string& region, std::int64_t id)>;

  std::expected<JsonValue, std::string> mcp(const std::string& region, const std::string& tool,
                                            const JsonValue& arguments) {
    auto r = mcp_tools_.at(tool)->call(ToolContext{memory_, region, false}, arguments.as_object());
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }

  static JsonValue with(std::string_view fields, const JsonValue& payload) {
    JsonValue arguments = json(fields);
    arguments.as_object().insert_or_assign("payload", payload);
    return arguments;
  }

  std::vector<std::pair<std::string, Writer>> writers() {
    return {
        {"graph",
         [&](const std::string& region, const JsonValue& payload) -> std::expected<std::int64_t, std::string> {
           auto id = ai::BeliefGraph(memory_, region).remember(ai::record_draft("fact", "banana", payload));
           if (!id) return std::unexpected(id.error().message());
           return static_cast<std::int64_t>(*id);
         }},
        {"agent mem_remember",
         [&](const std::string& region, const JsonValue& payload) -> std::expected<std::int64_t, std::string> {
           auto r = ai::MemRememberTool(memory_, region).call(with(R"({"text":"banana","kind":"fact"})", payload));
           if (!r) return std::unexpected(r.error().message());
           return std::stoll(json(*r).as_object().find("id")->number_text());
         }},
        {"engine remember",
         [&](const std::string& region, const JsonValue& payload) -> std::expected<std::int64_t, std::string> {
           mem::AtomInput atom;
           atom.kind = "fact";
           atom.text = "banana";
           atom.payload = payload;
           auto id = memory_->remember(region, atom, {}, std::nullopt);
           if (!id) return std::unexpected(id.error().message());
           return *id;
         }},
        {"mcp mem_remember",
         [&](const std::string& region, const JsonValue& payload) -> std::expected<std::int64_t, std::string> {
           auto r = mcp(region, "mem_remember", with(R"({"text":"banana","kind":"fact"})", payload));
           if (!r) return std::unexpected(r.error());
           return std::stoll(r->as_object().find("id")->number_text());
         }},
    };
  }

  std::vector<std::pair<std::string, Reader>> readers() {
    return {
        {"graph fetch",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           auto atom = ai::BeliefGraph(memory_, region).fetch_one(static_cast<ai::AtomId>(id));
           if (!atom || !*atom) return std::nullopt;
           return (*atom)->payload;
         }},
        {"graph recall_relevant",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           auto hits = ai::recall_relevant(ai::BeliefGraph(memory_, region), "banana", 100, mem::RecallContext{});
           return hits ? payload_in(*hits, id) : std::nullopt;
         }},
        {"agent mem_recall",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           auto r = ai::MemRecallTool(memory_, region).call(json(R"({"query":"banana","k":100,"kinds":["fact"]})"));
           if (!r) return std::nullopt;
           return payload_in(json(*r), id);
         }},
        {"engine fetch",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           mem::FetchRequest request;
           request.kind = "fact";
           request.limit = 1000;
           auto hits = memory_->fetch(region, request);
           return hits ? payload_in(*hits, id) : std::nullopt;
         }},
        {"engine recall",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           mem::RecallQuery query;
           query.text = "banana";
           query.k = 100;
           auto hits = memory_->recall(region, std::move(query));
           return hits ? payload_in(*hits, id) : std::nullopt;
         }},
        {"mcp mem_get",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           auto r = mcp(region, "mem_get", json(R"({"ids":[)" + std::to_string(id) + "]}"));
           return r ? payload_in(*r, id) : std::nullopt;
         }},
        {"mcp mem_recall",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           auto r = mcp(region, "mem_recall", json(R"({"query":"banana","k":100,"kinds":["fact"]})"));
           return r ? payload_in(*r, id) : std::nullopt;
         }},
        {"mcp mem_fetch",
         [&](const std::string& region, std::int64_t id) -> std::optional<JsonValue> {
           auto r = mcp(region, "mem_fetch", json(R"({"kind":"fact","limit":500})"));
           return r ? payload_in(*r, id) : std::nullopt;
         }},
    };
  }

  std::shared_ptr<mem::Memory> memory_;
  std::map<std::string, std::shared_ptr<const McpTool>> mcp_tools_;
};

// The ids of the atoms in a tool's answer.
std::set<std::int64_t> ids_in(const JsonValue& answer) {
  std::set<std::int64_t> out;
  visit_atoms(answer, [&](std::int64_t id, const JsonValue&) {
    out.insert(id);
    return true;
  });
  return out;
}

std::set<std::int64_t> ids_in(const std::vector<mem::AtomHit>& hits) {
  std::set<std::int64_t> out;
  for (const mem::AtomHit& hit : hits) out.insert(hit.id);
  return out;
}

TEST_F(PayloadRoundTrip, EveryAcceptedPayloadReadsBackAsWrittenEverywhere) {
  struct Case {
    std::string payload;  // JSON text
    bool holds_nul;       // only the graph may store it in a plaintext region
  };
  const Case cases[] = {
      {R"({"content":"banana \u0000 50%"})", true},
      {R"({"a":{"\u0000":"x","%00":"y"}})", true},
      {R"({"note":"50%25 off %00"})", false},
      {R"({"note":"%74ext %2574 %"})", false},
      {R"({"text_escape":"nul-percent-v1","note":"50%25 off %00"})", false},
      {R"({"text_escape":"nul-percent-v2","note":"%74ext_escape"})", false},
      {R"({"text_escape":"nul-percent-v1","%74ext_escape":"x","note":"\u0000"})", true},
      {R"({"text_escape":7})", false},
      {R"(["text_escape","nul-percent-v1","%00"])", false},
      {R"("nul-percent-v1 %25")", false},
  };
  for (const std::string region : {"plain", "sealed"}) {
    for (const Case& c : cases) {
      const JsonValue payload = json(c.payload);
      for (const auto& [writer, write] : writers()) {
        const std::string label = region + " / " + c.payload + " / " + writer;
        auto id = write(region, payload);
        if (c.holds_nul && region == "plain" && writer != "graph") {
          ASSERT_FALSE(id) << label;
          EXPECT_NE(id.error().find("a payload cannot hold U+0000: found in "), std::string::npos) << label;
          continue;
        }
        ASSERT_TRUE(id) << label << ": " << id.error();
        for (const auto& [reader, read] : readers()) {
          const std::optional<JsonValue> got = read(region, *id);
          ASSERT_TRUE(got) << label << " / " << reader;
          EXPECT_EQ(text(*got), text(payload)) << label << " / " << reader;
        }
      }
    }
  }
}

// What an earlier build's graph stored for a payload holding U+0000 (the
// same escape under the tag "nul-percent-v1") reads back as the graph
// wrote it, through every reader.
TEST_F(PayloadRoundTrip, EarlierEscapedAtomsReadAsTheirWriterMeantThem) {
  auto id = writers().front().second("plain", json(R"({"content":"banana"})"));
  ASSERT_TRUE(id);
  exec(memory_->database(), "UPDATE memory_atoms_d8_cosine SET payload = CAST('{\"content\":\"banana %00 50%25\","
                            "\"text_escape\":\"nul-percent-v1\"}' AS JSONB) WHERE id = " + std::to_string(*id));
  const JsonValue written = json(R"({"content":"banana \u0000 50%"})");
  for (const auto& [reader, read] : readers()) {
    const std::optional<JsonValue> got = read("plain", *id);
    ASSERT_TRUE(got) << reader;
    EXPECT_EQ(text(*got), text(written)) << reader;
  }
}

// Every path that takes a payload filter finds exactly the atoms whose
// payload, as its writer wrote it, contains the filter by the rule of
// JSONB @> (`json_contains` over the payload as written is the reference):
// a filter misses no atom and matches none through a member the engine's
// escape added, renamed or rewrote. Eviction deletes what it selects, so
// each eviction runs on a region of its own.
TEST_F(PayloadRoundTrip, EveryFilterMatchesThePayloadAsWritten) {
  const std::string payloads[] = {
      R"({"content":"banana \u0000 50%"})",
      R"({"source":"100%","content":"nul \u0000"})",
      R"({"note":"50%25 off %00"})",
      R"({"note":"50% off"})",
      R"({"text_escape":"mine","note":"50% off"})",
      R"({"text_escape":"nul-percent-v2","note":"%74ext_escape"})",
      R"({"%74ext_escape":"mine"})",
      R"({"text_escape":7})",
      R"(["text_escape","50%"])",
  };
  // Every payload as a filter, and what their stored forms look like.
  std::vector<std::string> filters(std::begin(payloads), std::end(payloads));
  for (const char* more : {R"({})", R"({"note":"50% off"})", R"({"note":"50%25 off"})", R"({"source":"100%"})",
                           R"({"source":"100%25"})", R"({"text_escape":"mine"})", R"({"%74ext_escape":"mine"})",
                           R"({"text_escape":"nul-percent-v2"})", R"({"content":"nul %00"})", R"(["50%"])",
                           R"("50%")"}) {
    filters.emplace_back(more);
  }
  // The atoms written into `region`, by payload: every writer, every
  // payload it accepts there.
  const auto fill = [&](const std::string& region, bool encrypted) {
    const auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
    EXPECT_TRUE(encrypted ? memory_->create_encrypted_region(region, embedder) : memory_->create_region(region, embedder));
    std::map<std::int64_t, JsonValue> written;
    for (const std::string& payload : payloads) {
      for (const auto& [writer, write] : writers()) {
        if (auto id = write(region, json(payload))) written.emplace(*id, json(payload));
      }
    }
    return written;
  };
  const auto expected = [](const std::map<std::int64_t, JsonValue>& written, const JsonValue& filter) {
    std::set<std::int64_t> out;
    for (const auto& [id, payload] : written) {
      if (mem::json_contains(payload, filter)) out.insert(id);
    }
    return out;
  };
  using Path = std::function<std::optional<std::set<std::int64_t>>(const std::string& region, const JsonValue& filter)>;
  // None: the path takes no such filter there (MCP and the agent's tool take
  // objects, and a plaintext region's MCP filter or predicate no U+0000).
  const std::pair<std::string, Path> paths[] = {
      {"graph fetch_kind",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::set<std::int64_t>> {
         auto atoms = ai::BeliefGraph(memory_, region).fetch_kind("fact", filter, 1000, std::nullopt);
         if (!atoms) return std::set<std::int64_t>{-1};
         std::set<std::int64_t> out;
         for (const ai::GraphAtom& atom : *atoms) out.insert(static_cast<std::int64_t>(atom.id));
         return out;
       }},
      {"engine fetch",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::set<std::int64_t>> {
         mem::FetchRequest request;
         request.payload_filter = filter;
         request.limit = 1000;
         auto hits = memory_->fetch(region, request);
         return hits ? ids_in(*hits) : std::set<std::int64_t>{-1};
       }},
      {"engine recall",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::set<std::int64_t>> {
         mem::RecallQuery query;
         query.text = "banana";
         query.k = 1000;
         query.payload_filter = filter;
         auto hits = memory_->recall(region, std::move(query));
         return hits ? ids_in(*hits) : std::set<std::int64_t>{-1};
       }},
      {"agent mem_recall",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::set<std::int64_t>> {
         if (!filter.is_object()) return std::nullopt;
         JsonValue arguments = json(R"({"query":"banana","k":100})");
         arguments.as_object().insert_or_assign("payload_filter", filter);
         auto r = ai::MemRecallTool(memory_, region).call(arguments);
         return r ? ids_in(json(*r)) : std::set<std::int64_t>{-1};
       }},
      {"mcp mem_fetch",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::set<std::int64_t>> {
         if (!filter.is_object() || (region.starts_with("plain") && mem::nul_character_place(filter))) return std::nullopt;
         JsonValue arguments = json(R"({"limit":500})");
         arguments.as_object().insert_or_assign("payload_filter", filter);
         auto r = mcp(region, "mem_fetch", arguments);
         return r ? ids_in(*r) : std::set<std::int64_t>{-1};
       }},
      {"mcp mem_recall",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::set<std::int64_t>> {
         if (!filter.is_object() || (region.starts_with("plain") && mem::nul_character_place(filter))) return std::nullopt;
         JsonValue arguments = json(R"({"query":"banana","k":100})");
         arguments.as_object().insert_or_assign("payload_filter", filter);
         auto r = mcp(region, "mem_recall", arguments);
         return r ? ids_in(*r) : std::set<std::int64_t>{-1};
       }},
  };
  // Each deletes the atoms it selects; how many it reports.
  using Eviction = std::function<std::optional<std::uint64_t>(const std::string& region, const JsonValue& filter)>;
  const std::pair<std::string, Eviction> evictions[] = {
      {"engine evict",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::uint64_t> {
         auto evicted = memory_->evict(region, mem::EvictPredicateMatch{filter});
         EXPECT_TRUE(evicted) << evicted.error().message();
         return evicted ? *evicted : 0;
       }},
      {"mcp mem_evict",
       [&](const std::string& region, const JsonValue& filter) -> std::optional<std::uint64_t> {
         if (!filter.is_object() || filter.as_object().empty()) return std::nullopt;
         if (region.starts_with("plain") && mem::nul_character_place(filter)) return std::nullopt;
         JsonValue arguments = json(R"({"policy":"predicate_match"})");
         arguments.as_object().insert_or_assign("predicate", filter);
         auto r = mcp(region, "mem_evict", arguments);
         EXPECT_TRUE(r) << r.error();
         return r ? std::stoull(r->as_object().find("removed")->number_text()) : 0;
       }},
  };
  std::size_t regions = 0;
  for (const bool encrypted : {false, true}) {
    const std::string mode = encrypted ? "sealed" : "plain";
    const std::string region = mode + "_filtered";
    const std::map<std::int64_t, JsonValue> written = fill(region, encrypted);
    for (const std::string& text_of_filter : filters) {
      const JsonValue filter = json(text_of_filter);
      const std::string label = mode + " / " + text_of_filter;
      for (const auto& [name, path] : paths) {
        const auto found = path(region, filter);
        if (found) {
          EXPECT_EQ(*found, expected(written, filter)) << label << " / " << name;
        }
      }
      for (const auto& [name, evict] : evictions) {
        const std::string own = mode + "_evicted_" + std::to_string(regions++);
        const std::map<std::int64_t, JsonValue> before = fill(own, encrypted);
        const auto removed = evict(own, filter);
        if (!removed) continue;
        const std::set<std::int64_t> selected = expected(before, filter);
        EXPECT_EQ(*removed, selected.size()) << label << " / " << name;
        mem::FetchRequest all;
        all.limit = 1000;
        auto left = memory_->fetch(own, all);
        ASSERT_TRUE(left) << left.error().message();
        for (const std::int64_t id : ids_in(*left)) EXPECT_FALSE(selected.contains(id)) << label << " / " << name;
        EXPECT_EQ(left->size() + selected.size(), before.size()) << label << " / " << name;
      }
    }
  }
}

}  // namespace
}  // namespace roz::mcp
