#include "mcp/server/memory/read_limit_fit.h"

#include <gtest/gtest.h>

#include <mutex>

#include "mcp/mcp_fixture.h"
#include "mcp/server/dispatcher.h"
#include "mcp/server/memory/atom_args.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"
#include "mem/stored_atom_cost.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

// A frame limit of 64 KiB gives a per-item read limit of 32 KiB.
constexpr std::size_t kFrameLimit = 65536;
constexpr std::uint64_t kPerItem = kFrameLimit / 2;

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

  // The answer: "error: <text>" for a tool error, "rpc: <message>" for a
  // JSON-RPC error, else the structured result.
  std::string request(const std::string& method, const JsonValue& params,
                      buffer::SharedCancelToken cancel = std::make_shared<buffer::CancelToken>()) {
    JsonObject r;
    r.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
    r.insert_or_assign("id", JsonValue::number("1"));
    r.insert_or_assign("method", JsonValue::string(method));
    r.insert_or_assign("params", params);
    const JsonValue req = JsonValue::object(std::move(r));
    auto answer = dispatch_request(context_, req, cancel, kFrameLimit, JsonValue::number("1"));
    if (!answer) return "none";
    const auto& o = answer->as_object();
    if (const JsonValue* e = o.find("error")) return "rpc: " + e->as_object().find("message")->as_string();
    const auto& result = o.find("result")->as_object();
    if (const JsonValue* is_error = result.find("isError"); is_error != nullptr && is_error->as_bool()) {
      return "error: " + result.find("content")->as_array()[0].as_object().find("text")->as_string();
    }
    if (const JsonValue* s = result.find("structuredContent")) return text(*s);
    return text(*answer);
  }

  std::string call(const std::string& tool, const JsonValue& arguments,
                   buffer::SharedCancelToken cancel = std::make_shared<buffer::CancelToken>()) {
    JsonObject p;
    p.insert_or_assign("name", JsonValue::string(tool));
    p.insert_or_assign("arguments", arguments);
    return request("tools/call", JsonValue::object(std::move(p)), std::move(cancel));
  }
  std::string call(const std::string& tool, std::string_view arguments) { return call(tool, json(arguments)); }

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
    mem::AtomInput atom;
    atom.kind = "fact";
    atom.text = std::string(text_bytes, 'z');
    atom.payload = json(payload);
    auto id = memory_->remember("default", atom, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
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
// naming the limit, and store one that is exactly at it.
TEST_P(ReadLimitFit, WritesRefuseAnAtomNoReadCouldReturn) {
  const std::size_t fits = kPerItem - empty_atom_cost();
  const std::string over = "the atom is too large to be read back through this server: it would be stored as " +
                           std::to_string(kPerItem + 1) + " bytes, over the per-item read limit of " +
                           std::to_string(kPerItem) + " bytes";
  EXPECT_EQ(call("mem_remember", atom_text(fits + 1)), "error: " + over);
  EXPECT_EQ(call("mem_remember", atom_text(fits)), R"({"id":1,"inserted":true,"status":"stored"})");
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

  EXPECT_TRUE(call("mem_update", R"({"id":1,"payload":{"more":"x"}})").starts_with("error: the atom is too large"));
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
      {"mem_summarize", "{}"},
      {"mem_fetch", "{}"},
      {"mem_get", R"({"ids":[)" + std::to_string(big) + "]}"},
      {"mem_recall", R"({"query":"zzz"})"},
  };
  for (const auto& [tool, arguments] : reads) {
    const std::string answer = call(tool, arguments);
    EXPECT_TRUE(answer.starts_with("error: memory read limit exceeded: item is ")) << tool << ": " << answer;
    EXPECT_TRUE(answer.ends_with(named)) << tool << ": " << answer;
  }
  JsonObject uri;
  uri.insert_or_assign("uri", JsonValue::string("memory://atom/" + std::to_string(bigger)));
  EXPECT_TRUE(request("resources/read", JsonValue::object(std::move(uri))).ends_with(named));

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

std::string repeat(std::string_view character, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += character;
  return out;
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
      EXPECT_EQ(many, refused);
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

// A cancelled call is a refusal the client sees, never an internal failure.
TEST_P(ReadLimitFit, ACancelledCallIsARefusal) {
  auto cancel = std::make_shared<buffer::CancelToken>();
  cancel->cancel();
  EXPECT_EQ(call("mem_remember_batch", json(R"({"atoms":[{"text":"a","idempotency_key":"k"}]})"), cancel),
            "error: the operation was cancelled");
  EXPECT_EQ(call("mem_recall", json(R"({"query":"a"})"), cancel), "error: the operation was cancelled");
  EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadLimitFit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mcp
