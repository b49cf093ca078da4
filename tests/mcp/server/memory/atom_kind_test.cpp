// Atom kinds go into index keys, whose limit counts bytes: the memory tools
// refuse a kind over that limit as an argument, the same for one atom and a
// batch, before the engine sees it (which would fail the call as internal).
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "mcp/server/dispatcher.h"
#include "mcp/server/memory/atom_args.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

// The tools served through the dispatcher over a plaintext or an encrypted
// region.
class AtomKindLength : public mem::test::MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    memory_ = open(file_database(true));
    ASSERT_TRUE(memory_);
    auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
    ASSERT_TRUE(GetParam() ? memory_->create_encrypted_region("default", embedder)
                           : memory_->create_region("default", embedder));
    context_.tool = ToolContext{memory_, "default", false};
    context_.log = [this](std::string_view line) { logged_ += line; };
  }

  // "error: <text>" for a tool error, "rpc: <message>" for a JSON-RPC
  // error, else the structured result.
  std::string call(std::string_view tool, const JsonValue& arguments) {
    JsonObject params;
    params.insert_or_assign("name", JsonValue::string(std::string(tool)));
    params.insert_or_assign("arguments", arguments);
    JsonObject r;
    r.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
    r.insert_or_assign("id", JsonValue::number("1"));
    r.insert_or_assign("method", JsonValue::string("tools/call"));
    r.insert_or_assign("params", JsonValue::object(std::move(params)));
    auto answer = dispatch_request(context_, JsonValue::object(std::move(r)), std::make_shared<buffer::CancelToken>(),
                                   10485760, JsonValue::number("1"));
    if (!answer) return "none";
    const auto& o = answer->as_object();
    if (const JsonValue* e = o.find("error")) return "rpc: " + e->as_object().find("message")->as_string();
    const auto& result = o.find("result")->as_object();
    if (result.find("isError")->as_bool()) {
      return "error: " + result.find("content")->as_array()[0].as_object().find("text")->as_string();
    }
    return text(*result.find("structuredContent"));
  }

  static JsonValue atom(const std::string& kind, const std::string& key) {
    JsonObject o;
    o.insert_or_assign("text", JsonValue::string("a " + key));
    o.insert_or_assign("kind", JsonValue::string(kind));
    if (!key.empty()) o.insert_or_assign("idempotency_key", JsonValue::string(key));
    return JsonValue::object(std::move(o));
  }

  static JsonValue batch(const std::string& kind, const std::string& key) {
    JsonArray atoms;
    atoms.push_back(atom("fact", key + "-first"));
    atoms.push_back(atom(kind, key));
    JsonObject o;
    o.insert_or_assign("atoms", JsonValue::array(std::move(atoms)));
    return JsonValue::object(std::move(o));
  }

  static std::string repeat(std::string_view character, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += character;
    return out;
  }

  std::shared_ptr<mem::Memory> memory_;
  ServerContext context_;
  std::string logged_;
};

TEST_P(AtomKindLength, IsRefusedOverTheByteLimitAlikeForOneAtomAndABatch) {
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
    const std::string single = call("mem_remember", atom(c.kind, key));
    const std::string unkeyed = call("mem_remember", atom(c.kind, ""));
    const std::string many = call("mem_remember_batch", batch(c.kind, key));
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
    const std::string again = call("mem_remember", atom(c.kind, key));
    EXPECT_EQ(again, single.substr(0, single.find(',')) + R"(,"inserted":false,"status":"stored"})");
  }
  EXPECT_EQ(logged_, "") << "no call failed inside the engine";
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomKindLength, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mcp
