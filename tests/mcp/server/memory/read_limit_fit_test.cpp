#include "mcp/server/memory/read_limit_fit.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>

#include "mcp/mcp_fixture.h"
#include "mcp/protocol/versions.h"
#include "mcp/server/connection.h"
#include "mcp/server/dispatcher.h"
#include "mcp/server/memory/atom_args.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"
#include "mem/edge.h"
#include "mem/stored_atom_cost.h"
#include "sql/json/json_reader.h"

namespace roz::mcp {
namespace {

using test::answer_line;
using test::json;
using test::text;

// A frame limit of 64 KiB gives a per-item read limit of 32 KiB.
constexpr std::size_t kFrameLimit = 65536;
constexpr std::uint64_t kPerItem = kFrameLimit / 2;

std::string repeat(std::string_view character, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += character;
  return out;
}

// The largest n in [0, hi] that a write accepts, when it accepts 0 and
// refuses every n above some bound: found by asking it.
std::size_t largest_accepted(std::size_t hi, const std::function<bool(std::size_t)>& accepts) {
  std::size_t lo = 0;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (accepts(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// The memory tools served through the dispatcher, with the read limits it
// sets for every request, over a plaintext or an encrypted region.
class ReadLimitFit : public mem::test::MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    memory_ = open(file_database(true));
    ASSERT_TRUE(memory_);
    auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
    ASSERT_TRUE(GetParam() ? memory_->create_encrypted_region("default", embedder)
                           : memory_->create_region("default", embedder));
    context_.tool = ToolContext{memory_, "default", false};
    context_.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logged_.emplace_back(line);
    };
  }

  std::optional<JsonValue> respond(const std::string& method, const JsonValue& params,
                                   buffer::SharedCancelToken cancel = std::make_shared<buffer::CancelToken>()) {
    JsonObject r;
    r.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
    r.insert_or_assign("id", JsonValue::number("1"));
    r.insert_or_assign("method", JsonValue::string(method));
    r.insert_or_assign("params", params);
    const JsonValue req = JsonValue::object(std::move(r));
    return dispatch_request(context_, req, cancel, kFrameLimit, JsonValue::number("1"));
  }

  // The answer: "error: <text>" for a tool error, "rpc: <message>" for a
  // JSON-RPC error, else the structured result.
  std::string request(const std::string& method, const JsonValue& params,
                      buffer::SharedCancelToken cancel = std::make_shared<buffer::CancelToken>()) {
    return answer_line(respond(method, params, std::move(cancel)));
  }

  std::string call(const std::string& tool, const JsonValue& arguments,
                   buffer::SharedCancelToken cancel = std::make_shared<buffer::CancelToken>()) {
    JsonObject p;
    p.insert_or_assign("name", JsonValue::string(tool));
    p.insert_or_assign("arguments", arguments);
    return request("tools/call", JsonValue::object(std::move(p)), std::move(cancel));
  }
  std::string call(const std::string& tool, std::string_view arguments) { return call(tool, json(arguments)); }

  // The line the server writes for a modern request under an id as long as
  // the reader admits: the largest envelope an answer has. "ok" for a tool
  // result that is not an error (with `content` set to its structured
  // content), else "error: <text>" or "rpc: <message>".
  std::string read_back(const std::string& method, JsonValue params, std::string* content = nullptr) {
    JsonObject meta;
    meta.insert_or_assign("io.modelcontextprotocol/protocolVersion", JsonValue::string(std::string(kModernVersion)));
    meta.insert_or_assign("io.modelcontextprotocol/clientCapabilities", JsonValue::object());
    params.as_object().insert_or_assign("_meta", JsonValue::object(std::move(meta)));
    const JsonValue id = JsonValue::string(std::string(kIdLimit - 2, 'i'));
    JsonObject r;
    r.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
    r.insert_or_assign("id", id);
    r.insert_or_assign("method", JsonValue::string(method));
    r.insert_or_assign("params", std::move(params));
    auto answer = dispatch_request(context_, JsonValue::object(std::move(r)), std::make_shared<buffer::CancelToken>(),
                                   kFrameLimit, id);
    if (!answer) return "none";
    auto line = sql::json::parse_json_text(frame_bytes(*answer, kFrameLimit));
    if (!line) return "unreadable line";
    if (const JsonValue* e = member(*line, "error")) return "rpc: " + member(*e, "message")->as_string();
    const JsonValue* result = member(*line, "result");
    if (const JsonValue* is_error = member(*result, "isError"); is_error != nullptr && is_error->as_bool()) {
      return "error: " + member(member(*result, "content")->as_array()[0], "text")->as_string();
    }
    if (content != nullptr) {
      const JsonValue* structured = member(*result, "structuredContent");
      *content = structured != nullptr ? text(*structured) : text(*result);
    }
    return "ok";
  }
  std::string read_back_tool(const std::string& tool, std::string_view arguments, std::string* content = nullptr) {
    JsonObject p;
    p.insert_or_assign("name", JsonValue::string(tool));
    p.insert_or_assign("arguments", json(arguments));
    return read_back("tools/call", JsonValue::object(std::move(p)), content);
  }
  std::string read_back_atom(std::int64_t id) {
    JsonObject p;
    p.insert_or_assign("uri", JsonValue::string("memory://atom/" + std::to_string(id)));
    return read_back("resources/read", JsonValue::object(std::move(p)));
  }

  // The id of a stored atom, or 0 (with the answer reported) when the write
  // was refused.
  std::int64_t stored_id(const std::string& answer) {
    auto value = sql::json::parse_json_text(answer);
    if (!value || member(*value, "id") == nullptr) return 0;
    return std::stoll(member(*value, "id")->number_text());
  }
  void forget(std::int64_t id) {
    EXPECT_NE(call("mem_forget", R"({"ids":[)" + std::to_string(id) + "]}").find(R"("rowsDeleted":1)"), std::string::npos);
  }

  static JsonValue atom_text(std::size_t bytes, std::string_view extra = "") {
    return json(R"({"text":")" + std::string(bytes, 'z') + "\"" + std::string(extra) + "}");
  }

  // The cost of a stored atom of kind "fact", null payload and no text.
  std::uint64_t empty_atom_cost() {
    auto handle = memory_->attached_region("default");
    EXPECT_TRUE(handle);
    static const JsonValue kNull;
    return mem::stored_atom_read_cost(*handle, mem::AtomCostInput{"fact", "", &kNull, false});
  }

  // Stored without any read limit, as a client of the engine would.
  std::int64_t remember_directly(std::size_t text_bytes, std::string_view payload) {
    return remember_directly(std::string(text_bytes, 'z'), payload);
  }
  std::int64_t remember_directly(std::string text, std::string_view payload) {
    mem::AtomInput atom;
    atom.kind = "fact";
    atom.text = std::move(text);
    atom.payload = json(payload);
    auto id = memory_->remember("default", atom, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // A region "other" of the same shape and mode, so in the same atom table.
  void create_other_region() {
    auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
    ASSERT_TRUE(GetParam() ? memory_->create_encrypted_region("other", embedder)
                           : memory_->create_region("other", embedder));
  }
  std::int64_t remember_in(std::string_view region, std::string kind, std::string text) {
    mem::AtomInput atom;
    atom.kind = std::move(kind);
    atom.text = std::move(text);
    auto id = memory_->remember(region, atom, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // An edge with evidence of `bytes` bytes of text, stored without any
  // read limit.
  void link_directly(std::int64_t src, std::int64_t dst, mem::EdgeKind kind, std::size_t bytes) {
    link_directly(src, dst, kind, std::string(bytes, 'e'));
  }
  void link_directly(std::int64_t src, std::int64_t dst, mem::EdgeKind kind, std::string evidence) {
    auto linked = memory_->link("default", src, dst, kind, 1.0f, JsonValue::string(std::move(evidence)));
    EXPECT_TRUE(linked) << linked.error().message();
  }

  // The ids of the atoms of a mem_fetch answer, and its cursor.
  static std::string fetched_ids(const std::string& answer) {
    auto value = sql::json::parse_json_text(answer);
    if (!value || !value->is_object()) return answer;
    const JsonValue* atoms = value->as_object().find("atoms");
    std::string out = "[";
    for (const JsonValue& atom : atoms->as_array()) {
      if (out.size() > 1) out += ",";
      out += text(*atom.as_object().find("id"));
    }
    return out + "] next " + text(*value->as_object().find("next_after_id"));
  }

  std::string atom_count() {
    auto handle = memory_->attached_region("default");
    return rows(memory_->database(), "SELECT count(*) FROM " + handle->atom_table);
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu_);
    return logged_;
  }

  std::shared_ptr<mem::Memory> memory_;
  ServerContext context_;
  std::mutex log_mu_;
  std::vector<std::string> logged_;
};

// Writes refuse an atom one byte over what a read may be charged per item,
// naming the limit (the stored form is checked before the answer), and one
// whose answer would not fit the frame.
TEST_P(ReadLimitFit, WritesRefuseAnAtomNoReadCouldReturn) {
  const std::size_t fits = kPerItem - empty_atom_cost();
  const std::string over = "the atom is too large to be read back through this server: it would be stored as " +
                           std::to_string(kPerItem + 1) + " bytes, over the per-item read limit of " +
                           std::to_string(kPerItem) + " bytes";
  EXPECT_EQ(call("mem_remember", atom_text(fits + 1)), "error: " + over);
  // Stored within the per-item limit, but answered in about twice as many bytes.
  const std::string answer = call("mem_remember", atom_text(fits));
  EXPECT_TRUE(std::regex_match(answer, std::regex("error: the atom is too large to be read back through this server: "
                                                   "its answer from mem_recall would be [0-9]+ bytes, over the frame "
                                                   "limit of 65536 bytes")))
      << answer;
  EXPECT_EQ(call("mem_remember", atom_text(fits / 2)), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_TRUE(call("mem_get", R"({"ids":[1]})").starts_with(R"({"results":[{"atom":{)"));
  // The payload grows the stored form (and a key does not change that).
  EXPECT_TRUE(call("mem_remember", atom_text(fits - 1, R"(,"payload":{"a":1},"idempotency_key":"k")"))
                  .starts_with("error: the atom is too large to be read back"));

  JsonArray batch;
  for (std::size_t bytes : {std::size_t{10}, fits + 1}) {
    JsonValue entry = atom_text(bytes);
    entry.as_object().insert_or_assign("idempotency_key", JsonValue::string("k" + std::to_string(bytes)));
    batch.push_back(std::move(entry));
  }
  JsonObject batch_args;
  batch_args.insert_or_assign("atoms", JsonValue::array(std::move(batch)));
  const std::string batch_answer = call("mem_remember_batch", JsonValue::object(std::move(batch_args)));
  EXPECT_TRUE(batch_answer.starts_with("error: atoms[1] is too large to be read back")) << batch_answer;
  EXPECT_EQ(atom_count(), "Integer(1)");

  EXPECT_TRUE(call("mem_update", json(R"({"id":1,"payload":{"more":")" + std::string(fits / 2, 'x') + "\"}}"))
                  .starts_with("error: the atom is too large"));
  EXPECT_EQ(call("mem_update", R"({"id":1,"payload":null})"), R"({"changed":false,"id":1})");
  EXPECT_TRUE(logged().empty());
}

// An atom over the limit stored by another client: reads are refused and
// name it, while verify, forget and evict, which return no content, work.
TEST_P(ReadLimitFit, AnOversizedAtomStaysRemovable) {
  EXPECT_EQ(call("mem_remember", R"({"text":"small one"})"), R"({"id":1,"inserted":true,"status":"stored"})");
  const std::int64_t big = remember_directly(kPerItem + 100, R"({"big":true})");
  const std::int64_t bigger = remember_directly(2 * kPerItem, R"({"big":false})");
  const std::string named = "; atoms " + std::to_string(big) + ", " + std::to_string(bigger) +
                            " are larger than the per-item read limit of " + std::to_string(kPerItem) +
                            " bytes and can only be forgotten (mem_forget) or evicted";
  const std::pair<const char*, std::string> reads[] = {
      {"mem_fetch", "{}"},
      {"mem_get", R"({"ids":[)" + std::to_string(big) + "]}"},
      {"mem_recall", R"({"query":"zzz"})"},
  };
  for (const auto& [tool, arguments] : reads) {
    const std::string answer = call(tool, arguments);
    EXPECT_TRUE(answer.starts_with("error: memory read limit exceeded: item is ")) << tool << ": " << answer;
    EXPECT_TRUE(answer.ends_with(named)) << tool << ": " << answer;
  }
  // The read the request asked for cannot be served: invalid params,
  // naming the uri.
  JsonObject uri;
  const std::string bigger_uri = "memory://atom/" + std::to_string(bigger);
  uri.insert_or_assign("uri", JsonValue::string(bigger_uri));
  const auto resource = respond("resources/read", JsonValue::object(std::move(uri)));
  ASSERT_TRUE(resource);
  const JsonObject& resource_error = resource->as_object().find("error")->as_object();
  EXPECT_EQ(text(*resource_error.find("code")), "-32602");
  EXPECT_EQ(text(*resource_error.find("data")), R"({"uri":")" + bigger_uri + R"("})");
  EXPECT_TRUE(resource_error.find("message")->as_string().ends_with(named));

  // Reads whose answer carries no atom's content are not blocked: the
  // digest, and edges, also those from or to an oversized atom.
  EXPECT_TRUE(call("mem_summarize", "{}").starts_with(R"({"kinds":[{"avg_confidence":1.0,)"))
      << call("mem_summarize", "{}");
  ASSERT_TRUE(memory_->link("default", 1, big, mem::EdgeKind::Refines, 1.0f, std::nullopt));
  link_directly(bigger, 1, mem::EdgeKind::Causes, 10);
  const std::string to_big =
      R"({"dst":)" + std::to_string(big) + R"(,"evidence":null,"kind":"refines","src":1,"weight":1.0})";
  EXPECT_EQ(call("mem_edges", "{}"), R"({"edges":[)" + to_big + R"(,{"dst":1,"evidence":"eeeeeeeeee","kind":"causes",)"
                                         R"("src":)" + std::to_string(bigger) + R"(,"weight":1.0}],"next_after":null})");
  EXPECT_EQ(call("mem_edges", R"({"src":1,"kind":"refines"})"), R"({"edges":[)" + to_big + R"(],"next_after":null})");
  const std::string recalled = call("mem_recall", R"({"query":"small","provenance":true})");
  EXPECT_TRUE(recalled.starts_with("error: memory read limit exceeded: item is ") && recalled.ends_with(named))
      << recalled.substr(0, 300);
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_edges"), "Integer(2)");

  const std::string verdict = GetParam() ? "authentic" : "plaintext_unattested";
  const std::string verified = call("mem_verify", R"({"ids":[)" + std::to_string(big) + "," + std::to_string(bigger) + "]}");
  std::size_t verdicts = 0;
  for (std::size_t at = verified.find(verdict); at != std::string::npos; at = verified.find(verdict, at + 1)) ++verdicts;
  EXPECT_EQ(verdicts, 2u) << verified;
  EXPECT_TRUE(call("mem_forget", R"({"ids":[)" + std::to_string(big) + "]}").find(R"("rowsDeleted":1)") != std::string::npos);
  EXPECT_EQ(call("mem_evict", R"({"policy":"predicate_match","predicate":{"big":false}})"), R"({"removed":1})");
  EXPECT_TRUE(call("mem_summarize", "{}").starts_with("{")) << call("mem_summarize", "{}");
  EXPECT_EQ(atom_count(), "Integer(1)");
  EXPECT_TRUE(logged().empty());
}

// An oversized atom of another region of the file, in the same atom table:
// the reads of this region's edges (a recall's provenance, mem_edges) do
// not return its row, so it does not block them.
TEST_P(ReadLimitFit, EdgeReadsAreNotBlockedByAnOversizedAtomElsewhere) {
  create_other_region();
  ASSERT_EQ(remember_in("other", "fact", std::string(2 * kPerItem, 'z')), 1);
  EXPECT_EQ(call("mem_remember", R"({"text":"zzz source"})"), R"({"id":2,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"zzz derived","sources":[2]})"),
            R"({"id":3,"inserted":true,"status":"stored"})");
  // A plaintext recall reads its candidates from the whole atom table, so
  // the atom blocks the recall itself there.
  if (GetParam()) {
    const std::string recalled = call("mem_recall", R"({"query":"zzz derived","k":1,"provenance":true})");
    EXPECT_TRUE(recalled.starts_with(R"({"hits":[{)")) << recalled.substr(0, 300);
    EXPECT_NE(recalled.find(R"("derived_from":[2])"), std::string::npos) << recalled.substr(0, 300);
  }
  EXPECT_EQ(call("mem_edges", "{}"),
            R"({"edges":[{"dst":2,"evidence":null,"kind":"derived_from","src":3,"weight":1.0}],"next_after":null})");
  EXPECT_TRUE(call("mem_summarize", "{}").starts_with(R"({"kinds":[{)"));
  EXPECT_TRUE(logged().empty());
}

// Writes refuse an edge whose evidence makes it one byte over what a read
// may be charged per item, naming the limit, before anything is written.
TEST_P(ReadLimitFit, WritesRefuseAnEdgeNoReadCouldReturn) {
  EXPECT_EQ(call("mem_remember", R"({"text":"first"})"), R"({"id":1,"inserted":true,"status":"stored"})");
  const auto cost = [](std::size_t bytes) {
    const JsonValue evidence = JsonValue::string(std::string(bytes, 'e'));
    return mem::stored_edge_read_cost(&evidence);
  };
  std::size_t fits = kPerItem - cost(0);
  while (cost(fits) > kPerItem) --fits;
  while (cost(fits + 1) <= kPerItem) ++fits;
  const auto with_evidence = [](std::string members, std::size_t bytes) {
    return json("{" + members + R"(,"evidence":")" + std::string(bytes, 'e') + "\"}");
  };
  struct Case {
    const char* tool;
    const char* members;
    const char* what;
  };
  const Case cases[] = {
      {"mem_link", R"("src":2,"dst":1,"kind":"refines")", "the edge"},
      {"mem_remember", R"("text":"second","sources":[1])", "each derived_from edge"},
  };
  EXPECT_EQ(call("mem_remember", R"({"text":"second"})"), R"({"id":2,"inserted":true,"status":"stored"})");
  for (const Case& c : cases) {
    const std::string over = std::string(c.what) + " is too large to be read back through this server: it would be " +
                             "stored as " + std::to_string(cost(fits + 1)) + " bytes, over the per-item read limit of " +
                             std::to_string(kPerItem) + " bytes";
    EXPECT_EQ(call(c.tool, with_evidence(c.members, fits + 1)), "error: " + over) << c.tool;
    EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_edges"), "Integer(0)") << c.tool;
  }
  EXPECT_EQ(atom_count(), "Integer(2)");
  // Each fits the frame alone; the two are over the result budget.
  const std::size_t smaller = kPerItem * 3 / 5;
  EXPECT_EQ(call("mem_link", with_evidence(cases[0].members, smaller)), R"({"status":"linked"})");
  EXPECT_EQ(call("mem_remember", with_evidence(cases[1].members, smaller)),
            R"({"id":3,"inserted":true,"status":"stored"})");
  // Each edge is read back; the two together are over the result budget.
  const std::string edges = call("mem_edges", R"({"limit":1})");
  EXPECT_TRUE(edges.starts_with(R"({"edges":[{"dst":1,)")) << edges.substr(0, 200);
  const std::string both = call("mem_edges", "{}");
  EXPECT_TRUE(std::regex_match(both, std::regex("error: memory read limit exceeded: the answer is larger than this "
                                                "request's result budget of " + std::to_string(kPerItem) +
                                                " bytes; edge 3 -> 1 \\(derived_from\\) did not fit \\([0-9]+ "
                                                "bytes, with [0-9]+ bytes left after 1 edge\\), so nothing was "
                                                "returned; ask for less: a smaller `limit`")))
      << both;
  EXPECT_TRUE(call("mem_recall", R"({"query":"first","graph_depth":1,"provenance":true})").starts_with("{"));
  EXPECT_TRUE(logged().empty());
}

// An edge over the limit stored by another client: the reads that meet it
// are refused and name it (source, target, kind), and it can still be
// replaced and removed.
TEST_P(ReadLimitFit, AnOversizedEdgeStaysRemovable) {
  EXPECT_EQ(call("mem_remember", R"({"text":"zzz one"})"), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"zzz two"})"), R"({"id":2,"inserted":true,"status":"stored"})");
  link_directly(2, 1, mem::EdgeKind::DerivedFrom, 2 * kPerItem);
  const std::string named = "; edge 2 -> 1 (derived_from) is larger than the per-item read limit of " +
                            std::to_string(kPerItem) +
                            " bytes and can only be replaced (mem_link) or removed (mem_unlink)";
  const std::pair<const char*, const char*> reads[] = {
      {"mem_edges", "{}"},
      {"mem_recall", R"({"query":"zzz","graph_depth":1})"},
      {"mem_recall", R"({"query":"zzz","provenance":true})"},
      {"mem_profile", R"({"query":"zzz"})"},
  };
  for (const auto& [tool, arguments] : reads) {
    const std::string answer = call(tool, arguments);
    EXPECT_TRUE(answer.starts_with("error: memory read limit exceeded: item is ")) << tool << ": " << answer;
    EXPECT_TRUE(answer.ends_with(named)) << tool << ": " << answer;
  }
  EXPECT_EQ(call("mem_link", R"({"src":2,"dst":1,"kind":"derived_from","evidence":"small"})"), R"({"status":"linked"})");
  for (const auto& [tool, arguments] : reads) EXPECT_TRUE(call(tool, arguments).starts_with("{")) << tool;
  link_directly(2, 1, mem::EdgeKind::DerivedFrom, 2 * kPerItem);
  EXPECT_EQ(call("mem_unlink", R"({"src":2,"dst":1,"kind":"derived_from"})"), R"({"removed":true})");
  for (const auto& [tool, arguments] : reads) EXPECT_TRUE(call(tool, arguments).starts_with("{")) << tool;
  EXPECT_TRUE(logged().empty());
}

// For each kind of character, the largest text (mem_remember), payload
// (mem_update) and evidence (mem_link) a write accepts read back through
// every tool that returns it, under the largest envelope an answer has;
// one character more is refused, alike by the other writes that take it.
TEST_P(ReadLimitFit, WhatAWriteAcceptsReadsBackThroughEveryTool) {
  struct Character {
    const char* name;
    const char* text;
  };
  // Plain, escaped once (6 bytes of an answer), escaped as \u0001 (13) and
  // four bytes written raw.
  const Character characters[] = {{"ASCII", "z"}, {"quote", "\""}, {"U+0001", "\x01"}, {"four bytes", "\U0001F600"}};
  const auto text_atom = [](std::string text) {
    JsonObject o;
    o.insert_or_assign("text", JsonValue::string(std::move(text)));
    return JsonValue::object(std::move(o));
  };
  const auto atom_reads = [&](std::int64_t id) {
    const std::string ids = R"({"ids":[)" + std::to_string(id) + "]}";
    EXPECT_EQ(read_back_tool("mem_get", ids), "ok");
    EXPECT_EQ(read_back_tool("mem_fetch", "{}"), "ok");
    std::string hits;
    EXPECT_EQ(read_back_tool("mem_recall", R"({"query":"zzz","provenance":true,"attest":true})", &hits), "ok");
    EXPECT_TRUE(hits.starts_with(R"({"hits":[{"attestation":)")) << hits.substr(0, 100);
    EXPECT_EQ(read_back_tool("mem_profile", R"({"query":"zzz"})"), "ok");
    EXPECT_EQ(read_back_atom(id), "ok");
  };
  for (const Character& c : characters) {
    SCOPED_TRACE(c.name);
    // A text; each write accepted on the way is forgotten again.
    const auto text_of = [&](std::size_t n) { return "zzz " + repeat(c.text, n); };
    const std::size_t n = largest_accepted(kFrameLimit, [&](std::size_t n) {
      const std::int64_t id = stored_id(call("mem_remember", text_atom(text_of(n))));
      if (id != 0) forget(id);
      return id != 0;
    });
    const std::string refused = "error: the atom is too large to be read back through this server: ";
    EXPECT_TRUE(call("mem_remember", text_atom(text_of(n + 1))).starts_with(refused));
    JsonArray batch;
    batch.push_back(text_atom(text_of(n + 1)));
    batch.back().as_object().insert_or_assign("idempotency_key", JsonValue::string("k"));
    JsonObject batch_args;
    batch_args.insert_or_assign("atoms", JsonValue::array(std::move(batch)));
    EXPECT_TRUE(call("mem_remember_batch", JsonValue::object(std::move(batch_args)))
                    .starts_with("error: atoms[0] is too large to be read back through this server: "));
    const std::int64_t atom = stored_id(call("mem_remember", text_atom(text_of(n))));
    ASSERT_NE(atom, 0);
    atom_reads(atom);

    // A payload, on the same atom with a short text.
    forget(atom);
    const std::int64_t small = stored_id(call("mem_remember", text_atom("zzz small")));
    const auto update = [&](std::size_t m) {
      JsonObject payload;
      payload.insert_or_assign("p", JsonValue::string(repeat(c.text, m)));
      JsonObject o;
      o.insert_or_assign("id", JsonValue::number(std::to_string(small)));
      o.insert_or_assign("payload", JsonValue::object(std::move(payload)));
      return call("mem_update", JsonValue::object(std::move(o)));
    };
    const std::size_t m = largest_accepted(kFrameLimit, [&](std::size_t m) { return update(m).starts_with("{"); });
    EXPECT_TRUE(update(m + 1).starts_with(refused));
    EXPECT_TRUE(update(m).starts_with(R"({"changed":)"));
    atom_reads(small);
    forget(small);

    // Evidence, on an edge between two small atoms.
    const std::int64_t dst = stored_id(call("mem_remember", text_atom("zzz one")));
    const std::int64_t src = stored_id(call("mem_remember", text_atom("zzz two")));
    const auto with_evidence = [&](std::string members, std::size_t e) {
      JsonValue args = json("{" + members + "}");
      args.as_object().insert_or_assign("evidence", JsonValue::string(repeat(c.text, e)));
      return args;
    };
    const std::string ends = R"("src":)" + std::to_string(src) + R"(,"dst":)" + std::to_string(dst);
    const auto link = [&](std::size_t e) { return call("mem_link", with_evidence(ends + R"(,"kind":"refines")", e)); };
    const std::size_t e = largest_accepted(kFrameLimit, [&](std::size_t e) { return link(e).starts_with("{"); });
    EXPECT_TRUE(link(e + 1).starts_with("error: the edge is too large to be read back through this server: "));
    EXPECT_TRUE(call("mem_remember", with_evidence(R"("text":"zzz three","sources":[)" + std::to_string(dst) + "]", e + 1))
                    .starts_with("error: each derived_from edge is too large to be read back through this server: "));
    EXPECT_EQ(link(e), R"({"status":"linked"})");
    EXPECT_EQ(read_back_tool("mem_edges", "{}"), "ok");
    std::string profile;
    EXPECT_EQ(read_back_tool("mem_profile", R"({"query":"zzz"})", &profile), "ok");
    EXPECT_NE(profile.find(R"("edges":[{"dst":)" + std::to_string(dst)), std::string::npos) << profile.substr(0, 200);
    forget(src);
    forget(dst);
  }
  EXPECT_TRUE(logged().empty());
}

// A payload stored escaped (its own "text_escape" member: every "%" is
// stored as three bytes) is costed as stored: the largest one a write
// accepts reads back through every tool, and the refusal of one more tells
// the size it would be stored at.
TEST_P(ReadLimitFit, AnEscapedPayloadIsCostedAsItIsStored) {
  const auto atom_of = [](std::size_t n) {
    return json(R"({"text":"zzz","payload":{"text_escape":"x","p":")" + std::string(n, '%') + "\"}}");
  };
  const std::size_t n = largest_accepted(kFrameLimit, [&](std::size_t n) {
    const std::int64_t id = stored_id(call("mem_remember", atom_of(n)));
    if (id != 0) forget(id);
    return id != 0;
  });
  EXPECT_LT(3 * n, kPerItem);
  const std::string refused = call("mem_remember", atom_of(n + 1));
  const std::smatch stored = [&] {
    std::smatch m;
    std::regex_search(refused, m, std::regex("it would be stored as ([0-9]+) bytes, over the per-item read limit"));
    return m;
  }();
  ASSERT_EQ(stored.size(), 2u) << refused;
  EXPECT_GT(std::stoull(stored[1].str()), kPerItem);
  EXPECT_GT(std::stoull(stored[1].str()), 3 * (n + 1));
  const std::int64_t id = stored_id(call("mem_remember", atom_of(n)));
  ASSERT_NE(id, 0);
  const std::string ids = R"({"ids":[)" + std::to_string(id) + "]}";
  std::string got;
  EXPECT_EQ(read_back_tool("mem_get", ids, &got), "ok");
  EXPECT_NE(got.find(R"("text_escape":"x")"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(read_back_tool("mem_fetch", R"({"payload_filter":{"text_escape":"x"}})", &got), "ok");
  EXPECT_NE(got.find(R"("id":)" + std::to_string(id)), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(read_back_tool("mem_recall", R"({"query":"zzz","payload_filter":{"text_escape":"x"}})", &got), "ok");
  EXPECT_NE(got.find(R"("id":)" + std::to_string(id)), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(read_back_atom(id), "ok");
  EXPECT_EQ(call("mem_evict", R"({"policy":"predicate_match","predicate":{"text_escape":"x"}})"), R"({"removed":1})");
  EXPECT_TRUE(logged().empty());
}

// Atoms and edges stored by another client within the read limits, whose
// answers would not fit the frame (a U+0001 is 13 bytes of an answer):
// each read that meets one alone is a tool error naming it, one over the
// frame only with the others names the one that did not fit, and asking
// for less works.
TEST_P(ReadLimitFit, AnAnswerOverTheFrameNamesWhatDidNotFit) {
  const std::string controls(12000, '\x01');
  const std::int64_t big = remember_directly("zzz " + controls, "null");
  const std::int64_t small = remember_directly("zzz small", "null");
  link_directly(small, big, mem::EdgeKind::Refines, controls);
  const std::string over = "error: the answer would be ";
  const std::string atom_named = "; atom " + std::to_string(big) +
                                 " alone would make an answer over it and can only be forgotten (mem_forget) or evicted";
  const std::string edge_named = "; edge " + std::to_string(small) + " -> " + std::to_string(big) +
                                 " (refines) alone would make an answer over it and can only be replaced (mem_link) "
                                 "or removed (mem_unlink)";
  const std::pair<const char*, std::string> reads[] = {
      {"mem_get", R"({"ids":[)" + std::to_string(big) + "]}"},
      {"mem_fetch", "{}"},
      {"mem_recall", R"({"query":"zzz"})"},
      {"mem_profile", R"({"query":"zzz"})"},
      {"mem_edges", "{}"},
  };
  for (const auto& [tool, arguments] : reads) {
    const std::string answer = read_back_tool(tool, arguments);
    const std::string named = std::string(tool) == "mem_edges"     ? edge_named
                              : std::string(tool) == "mem_profile" ? atom_named + edge_named
                                                                   : atom_named;
    EXPECT_TRUE(answer.starts_with(over) && answer.find(" bytes, over this server's frame limit of 65536 bytes") !=
                                                std::string::npos && answer.ends_with(named))
        << tool << ": " << answer;
  }
  EXPECT_TRUE(read_back_atom(big).starts_with("rpc: the answer would be ")) << read_back_atom(big);
  EXPECT_EQ(read_back_tool("mem_get", R"({"ids":[)" + std::to_string(small) + "]}"), "ok");
  forget(big);

  // Two that fit alone but not together.
  remember_directly("zzz " + controls.substr(0, 3000), "null");
  const std::int64_t second = remember_directly("zzz " + controls.substr(0, 3000), "null");
  const std::int64_t last = remember_directly("zzz last", "null");
  const std::string fetched = read_back_tool("mem_fetch", "{}");
  EXPECT_TRUE(std::regex_match(fetched, std::regex(over + "[0-9]+ bytes, over this server's frame limit of 65536 bytes; "
                                                   "atom " + std::to_string(second) + " did not fit \\([0-9]+ bytes, "
                                                   "with [0-9]+ bytes left after 2 atoms\\), and atom " +
                                                   std::to_string(last) + " after it in the answer's order was left "
                                                   "out with it, so nothing was returned; ask for less: a smaller "
                                                   "`limit`")))
      << fetched;
  EXPECT_EQ(read_back_tool("mem_fetch", R"({"limit":2})"), "ok");
  EXPECT_EQ(read_back_tool("mem_get", R"({"ids":[)" + std::to_string(second) + "]}"), "ok");
  EXPECT_TRUE(logged().empty());
}

// Atoms each within the per-item limit whose answer is over the result
// budget: the refusal names that budget, the atom that did not fit, the
// ones left out after it in the answer's order, and how to ask for less;
// asking for less works.
TEST_P(ReadLimitFit, AReadOverTheResultBudgetNamesItsAtoms) {
  const std::size_t bytes = kPerItem * 3 / 5;
  for (const std::size_t size : {std::size_t{1}, bytes, bytes, std::size_t{1}}) {
    EXPECT_TRUE(call("mem_remember", atom_text(size)).starts_with(R"({"id":)"));
  }
  // Kind "fact", the text and the null payload.
  const auto charged = [](std::size_t size) { return 4 + size + 20; };
  const std::string over = "error: memory read limit exceeded: the answer is larger than this request's result "
                           "budget of " + std::to_string(kPerItem) + " bytes; ";
  const auto did_not_fit = [&](std::uint64_t left, std::string_view after) {
    return " did not fit (" + std::to_string(charged(bytes)) + " bytes, with " + std::to_string(left) +
           " bytes left " + std::string(after) + ")";
  };
  const std::string nothing = ", so nothing was returned; ask for less: ";
  EXPECT_EQ(call("mem_fetch", "{}"),
            over + "atom 3" + did_not_fit(kPerItem - charged(1) - charged(bytes), "after 2 atoms") +
                ", and atom 4 after it in the answer's order was left out with it" + nothing + "a smaller `limit`");
  EXPECT_EQ(call("mem_get", R"({"ids":[3,2,4,1]})"),
            over + "atom 2" + did_not_fit(kPerItem - charged(bytes), "after 1 atom") +
                ", and atoms 4, 1 after it in the answer's order were left out with it" + nothing +
                "fewer `ids` per call");
  // Recall's order is its ranking; one atom is named as not fitting.
  const std::regex one_did_not_fit(R"(.*; atom [0-9]+ did not fit \(.*)");
  const std::string recalled = call("mem_recall", R"({"query":"zzz"})");
  EXPECT_TRUE(recalled.starts_with(over) && std::regex_match(recalled, one_did_not_fit) &&
              recalled.ends_with("ask for less: a smaller `k` or `graph_depth`"))
      << recalled;
  const std::string profiled = call("mem_profile", R"({"query":"zzz"})");
  EXPECT_TRUE(profiled.starts_with(over) && std::regex_match(profiled, one_did_not_fit) &&
              profiled.ends_with("ask for less: a smaller `k` or `depth`"))
      << profiled;

  EXPECT_EQ(fetched_ids(call("mem_fetch", R"({"limit":2})")), "[1,2] next 2");
  EXPECT_TRUE(call("mem_get", R"({"ids":[3]})").starts_with(R"({"results":[{"atom":{)"));
  EXPECT_TRUE(call("mem_recall", R"({"query":"zzz","k":1})").starts_with("{"));
  EXPECT_TRUE(logged().empty());
}

// mem_fetch charges only the atoms it returns: one atom over the per-item
// limit among small ones refuses only the pages that hold it.
TEST_P(ReadLimitFit, FetchChargesOnlyTheAtomsItReturns) {
  EXPECT_EQ(call("mem_remember", R"({"text":"one"})"), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"two"})"), R"({"id":2,"inserted":true,"status":"stored"})");
  EXPECT_EQ(remember_directly(2 * kPerItem, "null"), 3);
  EXPECT_EQ(call("mem_remember", R"({"text":"four"})"), R"({"id":4,"inserted":true,"status":"stored"})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"limit":2})", "[1,2] next 2"},
      {R"({"limit":1,"after_id":1})", "[2] next 2"},
      {R"({"newest":true,"limit":1})", "[4] next null"},
      {R"({"after_id":3})", "[4] next null"},
      {R"({"kind":"fact","after_id":3,"limit":1})", "[4] next null"},
  };
  for (const auto& [arguments, ids] : cases) EXPECT_EQ(fetched_ids(call("mem_fetch", arguments)), ids) << arguments;
  const std::string named = "; atom 3 is larger than the per-item read limit of " + std::to_string(kPerItem) +
                            " bytes and can only be forgotten (mem_forget) or evicted";
  for (const char* arguments : {R"({"limit":3})", R"({"after_id":2,"limit":1})", R"({"newest":true,"limit":2})"}) {
    const std::string answer = call("mem_fetch", arguments);
    EXPECT_TRUE(answer.starts_with("error: memory read limit exceeded: item is ")) << arguments << ": " << answer;
    EXPECT_TRUE(answer.ends_with(named)) << arguments << ": " << answer;
  }
  EXPECT_TRUE(logged().empty());
}

// An atom with this kind, under this idempotency key unless it is empty;
// a batch of an ordinary keyed atom and that one.
JsonValue kind_atom(const std::string& kind, const std::string& key) {
  JsonObject o;
  o.insert_or_assign("text", JsonValue::string("a " + key));
  o.insert_or_assign("kind", JsonValue::string(kind));
  if (!key.empty()) o.insert_or_assign("idempotency_key", JsonValue::string(key));
  return JsonValue::object(std::move(o));
}

JsonValue kind_batch(const std::string& kind, const std::string& key) {
  JsonArray atoms;
  atoms.push_back(kind_atom("fact", key + "-first"));
  atoms.push_back(kind_atom(kind, key));
  JsonObject o;
  o.insert_or_assign("atoms", JsonValue::array(std::move(atoms)));
  return JsonValue::object(std::move(o));
}

// Kinds go into index keys, whose limit counts encoded bytes: a kind over
// the tools' byte limit is refused as an argument by one atom and a batch
// alike, before the engine (which would fail the call as internal).
TEST_P(ReadLimitFit, AKindOverTheKeyLimitIsRefusedAlikeForOneAtomAndABatch) {
  ASSERT_EQ(kMaxKindBytes, 512u);
  const std::string refused = "error: kind must be at most 512 bytes";
  struct Case {
    std::string kind;
    bool fits;
  };
  // Characters of 1 to 4 bytes at the limit (or as near as they come) and
  // one character over it; NUL is the character the key encoding doubles.
  const Case cases[] = {
      {repeat("k", 512), true},           {repeat("k", 513), false},
      {repeat("\u00e9", 256), true},      {repeat("\u00e9", 256) + "k", false},
      {repeat("\u20ac", 170), true},      {repeat("\u20ac", 171), false},
      {repeat("\U0001F600", 128), true},  {repeat("\U0001F600", 129), false},
      {std::string(512, '\0'), true},     {std::string(513, '\0'), false},
      {repeat("k", 2048), false},         {repeat("k", 2000), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "key" + std::to_string(n++);
    SCOPED_TRACE(std::to_string(c.kind.size()) + " bytes, key " + key);
    const std::string single = call("mem_remember", kind_atom(c.kind, key));
    const std::string unkeyed = call("mem_remember", kind_atom(c.kind, ""));
    const std::string many = call("mem_remember_batch", kind_batch(c.kind, key));
    if (!c.fits) {
      EXPECT_EQ(single, refused);
      EXPECT_EQ(unkeyed, refused);
      // A batch names the entry.
      EXPECT_EQ(many, "error: atoms[1].kind must be at most 512 bytes");
      continue;
    }
    EXPECT_TRUE(single.starts_with(R"({"id":)")) << single;
    EXPECT_TRUE(unkeyed.starts_with(R"({"id":)")) << unkeyed;
    EXPECT_TRUE(many.starts_with(R"({"results":)")) << many;
    // A keyed retry finds its binding under that kind.
    const std::string again = call("mem_remember", kind_atom(c.kind, key));
    EXPECT_EQ(again, single.substr(0, single.find(',')) + R"(,"inserted":false,"status":"stored"})");
  }
  EXPECT_TRUE(logged().empty()) << "no call failed inside the engine";
}

// A payload, a payload filter or an eviction predicate holding U+0000 or a
// number beyond the 64-bit float range in a plaintext region, and evidence
// holding either in any region, which the region's JSONB cannot keep, is
// refused as an argument naming where, and nothing is stored; an encrypted
// region keeps such a payload. Never an internal failure.
TEST_P(ReadLimitFit, AValueJsonbCannotHoldIsRefusedWhereItCannotBeKept) {
  EXPECT_EQ(call("mem_remember", R"({"text":"one"})"), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"two"})"), R"({"id":2,"inserted":true,"status":"stored"})");
  struct Case {
    const char* tool;
    const char* arguments;
    const char* refusal;
    bool every_mode;
  };
  const Case cases[] = {
      {"mem_remember", R"({"text":"t","payload":{"s":"\u0000"}})", "a payload cannot hold U+0000: found in $.s", false},
      {"mem_remember_batch",
       R"({"atoms":[{"text":"t","idempotency_key":"k"},{"text":"u","idempotency_key":"l","payload":["x\u0000"]}]})",
       "the payload of atoms[1] cannot hold U+0000: found in $[0]", false},
      {"mem_update", R"({"id":1,"payload":{"a":{"b":"x\u0000y"}}})", "a payload cannot hold U+0000: found in $.a.b",
       false},
      {"mem_fetch", R"({"payload_filter":{"s":"\u0000"}})", "payload_filter cannot hold U+0000: found in $.s", false},
      {"mem_recall", R"({"query":"t","payload_filter":{"s":"\u0000"}})",
       "payload_filter cannot hold U+0000: found in $.s", false},
      {"mem_link", R"({"src":2,"dst":1,"kind":"refines","evidence":"\u0000"})",
       "evidence cannot hold U+0000: found in $", true},
      {"mem_remember", R"({"text":"t","sources":[1],"evidence":{"e":["\u0000"]}})",
       "evidence cannot hold U+0000: found in $.e[0]", true},
      {"mem_evict", R"({"policy":"predicate_match","predicate":{"s":"\u0000"}})",
       "predicate cannot hold U+0000: found in $.s", false},
      {"mem_evict", R"({"policy":"predicate_match","predicate":{"n":1e400}})",
       "predicate cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+400 in $.n", false},
      {"mem_remember", R"({"text":"t","payload":{"n":1e400}})",
       "a payload cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+400 in $.n", false},
      {"mem_remember_batch", R"({"atoms":[{"text":"u","idempotency_key":"n","payload":{"a":[0,{"b":-2e308}]}}]})",
       "the payload of atoms[0] cannot hold numbers beyond the 64-bit float range (magnitude at most "
       "1.7976931348623157e308): found -2e+308 in $.a[1].b", false},
      {"mem_update", R"({"id":1,"payload":1E+309})",
       "a payload cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+309 in $", false},
      {"mem_fetch", R"({"payload_filter":{"n":1e400}})",
       "payload_filter cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+400 in $.n", false},
      {"mem_recall", R"({"query":"t","payload_filter":{"n":1e400}})",
       "payload_filter cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+400 in $.n", false},
      {"mem_link", R"({"src":2,"dst":1,"kind":"refines","evidence":[1e400]})",
       "evidence cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+400 in $[0]", true},
      {"mem_remember", R"({"text":"t","sources":[1],"evidence":{"n":1e400}})",
       "evidence cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308): "
       "found 1e+400 in $.n", true},
  };
  std::size_t stored = 2;
  for (const Case& c : cases) {
    const std::string answer = call(c.tool, c.arguments);
    if (!GetParam() || c.every_mode) {
      EXPECT_EQ(answer, "error: " + std::string(c.refusal)) << c.tool << " " << c.arguments;
    } else {
      EXPECT_TRUE(answer.starts_with("{")) << c.tool << " " << c.arguments << ": " << answer;
      stored += std::string_view(c.tool).starts_with("mem_remember") ? 1 : 0;
    }
  }
  EXPECT_EQ(atom_count(), "Integer(" + std::to_string(stored) + ")");
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_edges"), "Integer(0)");
  // A number of a thousand digits is echoed cut; one within the range,
  // however written, is kept.
  const std::string digits(1000, '9');
  EXPECT_EQ(call("mem_update", R"({"id":1,"payload":{"n":)" + digits + "}}"),
            GetParam() ? R"({"changed":true,"id":1})"
                       : "error: a payload cannot hold numbers beyond the 64-bit float range (magnitude at most "
                         "1.7976931348623157e308): found " + digits.substr(0, 64) + "... (1000 bytes) in $.n");
  EXPECT_EQ(call("mem_update", R"({"id":2,"payload":{"n":[1.7976931348623157e308,-1e-400,)" + digits.substr(0, 300) +
                                   "]}}"),
            R"({"changed":true,"id":2})");
  if (GetParam()) {
    // An encrypted payload keeps such a number as its text, and filters
    // and predicates find it.
    const std::string kept = call("mem_fetch", R"({"payload_filter":{"n":1e400}})");
    EXPECT_TRUE(kept.starts_with(R"({"atoms":[{)") && kept.find(R"("payload":{"n":1e+400})") != std::string::npos)
        << kept;
    EXPECT_EQ(call("mem_evict", R"({"policy":"predicate_match","predicate":{"n":1e400}})"), R"({"removed":1})");
  }
  EXPECT_TRUE(logged().empty());
}

// A cancelled call is a refusal the client sees, never an internal failure,
// and changes nothing.
TEST_P(ReadLimitFit, ACancelledCallIsARefusal) {
  EXPECT_EQ(call("mem_remember", R"({"text":"a"})"), R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"b","sources":[1]})"), R"({"id":2,"inserted":true,"status":"stored"})");
  auto cancel = std::make_shared<buffer::CancelToken>();
  cancel->cancel();
  EXPECT_EQ(call("mem_remember_batch", json(R"({"atoms":[{"text":"a","idempotency_key":"k"}]})"), cancel),
            "error: the operation was cancelled");
  EXPECT_EQ(call("mem_recall", json(R"({"query":"a"})"), cancel), "error: the operation was cancelled");
  // The cascade's own look at which roots are the region's is cancelled too.
  EXPECT_EQ(call("mem_forget", json(R"({"ids":[1],"cascade_dependents":true})"), cancel),
            "error: the operation was cancelled");
  EXPECT_EQ(call("mem_edges", json("{}"), cancel), "error: the operation was cancelled");
  EXPECT_EQ(call("mem_summarize", json("{}"), cancel), "error: the operation was cancelled");
  EXPECT_EQ(atom_count(), "Integer(2)");
  EXPECT_EQ(rows(memory_->database(), "SELECT count(*) FROM memory_edges"), "Integer(1)");
  EXPECT_TRUE(logged().empty());
}

// A root of another region of the file, which the engine's cascade refuses,
// is dropped before the cascade: it is answered as an unknown id, and
// forgets nothing of its region.
TEST_P(ReadLimitFit, AnotherRegionsRootIsAnUnknownId) {
  create_other_region();
  ASSERT_EQ(remember_in("other", "fact", "elsewhere"), 1);
  EXPECT_EQ(call("mem_remember", R"({"text":"here"})"), R"({"id":2,"inserted":true,"status":"stored"})");
  EXPECT_EQ(call("mem_remember", R"({"text":"derived","sources":[2]})"), R"({"id":3,"inserted":true,"status":"stored"})");
  const std::string unknown = call("mem_forget", R"({"ids":[99],"cascade_dependents":true})");
  EXPECT_TRUE(unknown.starts_with(R"({"algorithm":)")) << unknown;
  for (const char* arguments : {R"({"ids":[1],"cascade_dependents":true})", R"({"ids":[1]})",
                                R"({"ids":[1],"cascade_dependents":true,"force":false})"}) {
    EXPECT_EQ(call("mem_forget", arguments), unknown) << arguments;
  }
  EXPECT_EQ(call("mem_get", R"({"ids":[1]})"), R"({"results":[{"atom":null,"found":false,"requested_id":1}]})");
  const std::string forgotten = call("mem_forget", R"({"ids":[1,2],"cascade_dependents":true})");
  EXPECT_NE(forgotten.find(R"("rowsDeleted":2,)"), std::string::npos) << forgotten;
  EXPECT_EQ(atom_count(), "Integer(1)");
  auto other = memory_->fetch_by_ids("other", std::vector<std::int64_t>{1});
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)[0].has_value());
  EXPECT_TRUE(logged().empty());
}

// Edges each within the per-item limit whose answer is over the result
// budget: the refusal names the edge that did not fit and those left out
// after it; asking for less works.
TEST_P(ReadLimitFit, AReadOverTheResultBudgetNamesItsEdges) {
  for (const char* t : {"one", "two", "three", "four"}) {
    EXPECT_TRUE(call("mem_remember", json(std::string(R"({"text":")") + t + R"("})")).starts_with(R"({"id":)"));
  }
  const std::size_t bytes = kPerItem * 2 / 5;
  link_directly(1, 2, mem::EdgeKind::Causes, 10);
  link_directly(1, 3, mem::EdgeKind::Causes, bytes);
  link_directly(1, 4, mem::EdgeKind::Causes, bytes);
  link_directly(2, 3, mem::EdgeKind::Refines, bytes);
  link_directly(3, 4, mem::EdgeKind::Refines, 10);
  // Evidence of one string costs its bytes and 16.
  const auto charged = [](std::size_t size) { return size + 16; };
  const std::string expected =
      "error: memory read limit exceeded: the answer is larger than this request's result budget of " +
      std::to_string(kPerItem) + " bytes; edge 2 -> 3 (refines) did not fit (" + std::to_string(charged(bytes)) +
      " bytes, with " + std::to_string(kPerItem - charged(10) - 2 * charged(bytes)) +
      " bytes left after 3 edges), and edge 3 -> 4 (refines) after it in the answer's order was left out with it, "
      "so nothing was returned; ask for less: a smaller `limit`";
  EXPECT_EQ(call("mem_edges", "{}"), expected);
  EXPECT_TRUE(call("mem_edges", R"({"limit":3})").ends_with(R"("next_after":{"dst":4,"kind":"causes","src":1}})"));
  EXPECT_TRUE(call("mem_edges", R"({"after":[1,4,"causes"]})").starts_with(R"({"edges":[{"dst":3,)"));
  EXPECT_TRUE(logged().empty());
}

// A digest whose answer would not fit the frame says so, how many kinds
// would, and how to ask for less; asking for that many works.
TEST_P(ReadLimitFit, ADigestOverTheFrameSaysHowToAskForLess) {
  // Kinds of control characters, 13 bytes each in an answer.
  for (int i = 0; i < 20; ++i) ASSERT_NE(remember_in("default", std::string(500, '\x01') + std::to_string(100 + i), "k"), 0);
  const std::string over = read_back_tool("mem_summarize", R"({"limit":20})");
  std::smatch found;
  ASSERT_TRUE(std::regex_match(over, found, std::regex("error: the answer would be [0-9]+ bytes, over this server's "
                                                       "frame limit of 65536 bytes, so nothing was returned; ask for "
                                                       "less: a smaller `limit` \\(the first ([0-9]+) kinds alone "
                                                       "would fit\\)")))
      << over;
  const int fit = std::stoi(found[1]);
  EXPECT_GT(fit, 0);
  EXPECT_LT(fit, 20);
  std::string page;
  EXPECT_EQ(read_back_tool("mem_summarize", R"({"limit":)" + std::to_string(fit) + "}", &page), "ok");
  EXPECT_TRUE(page.find(R"("next_after_kind":)") != std::string::npos);
  EXPECT_NE(read_back_tool("mem_summarize", R"({"limit":)" + std::to_string(fit + 1) + "}"), "ok");
  EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadLimitFit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mcp
