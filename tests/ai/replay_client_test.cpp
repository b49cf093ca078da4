#include "ai/replay_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "llm/canonical_request.h"
#include "llm/json_fields.h"
#include "ai/graph_records.h"
#include "mem/json_fixture.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

using mem::parse;
using sql::json::JsonValue;

llm::CompletionRequest ask(std::string text) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::UserMessage{std::move(text)});
  return r;
}

std::string show(const std::expected<llm::CompletionResponse, llm::LlmClientError>& r) {
  if (!r) {
    std::string s = std::string(r.error().kind_text()) + " " + r.error().text();
    if (r.error().kind() == llm::LlmClientError::Kind::Http) {
      s += " status=" + std::to_string(r.error().status()) + " retry=" +
           (r.error().retry_after() ? std::to_string(*r.error().retry_after()) : "none");
    }
    return s;
  }
  std::string s = "content=" + r->content + " finish=" + std::string(llm::finish_reason_text(r->finish_reason));
  for (const auto& c : r->tool_calls) s += " call=" + c.id + ":" + c.name + (c.arguments.is_null() ? "(null)" : "");
  if (r->usage) {
    s += " usage=" + std::to_string(r->usage->input_tokens) + "/" + std::to_string(r->usage->output_tokens);
    if (r->usage->cost_usd) s += " cost=" + std::to_string(*r->usage->cost_usd);
  } else {
    s += " no-usage";
  }
  return s;
}

TEST(ReplayClient, RecordedFormsReplayAsWritten) {
  struct Case {
    const char* recorded;
    std::string want;
  };
  const Case cases[] = {
      {R"({"content":"hi"})", "content=hi finish=stop no-usage"},
      {R"({"finish_reason":"tool_use"})", "content= finish=stop no-usage"},
      {R"({"finish_reason":"ToolUse"})", "content= finish=tool_use no-usage"},
      {R"({"finish_reason":"ContentFilter"})", "content= finish=content_filter no-usage"},
      {R"({"usage":{"input_tokens":10,"output_tokens":4294967296}})", "content= finish=stop no-usage"},
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":-0.5}})", "content= finish=stop usage=10/5"},
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":0.25}})",
       "content= finish=stop usage=10/5 cost=0.250000"},
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":-0.0}})",
       "content= finish=stop usage=10/5 cost=-0.000000"},
      {R"({"usage":{"input_tokens":1.5,"output_tokens":5}})", "content= finish=stop no-usage"},
      {R"({"usage":"lots"})", "content= finish=stop no-usage"},
      {R"({"tool_calls":[{"id":"a","name":"f","arguments":{}},{"name":"g"},{"id":"c","name":"h"}]})",
       "content= finish=stop call=a:f call=c:h(null) no-usage"},
      {R"({"error":{"kind":"http","status":429,"retry_after":30,"message":"slow"}})",
       "http slow status=429 retry=30"},
      {R"({"error":{"kind":"http","status":70000,"message":"big"}})", "http big status=0 retry=none"},
      {R"({"error":{"kind":"transport","message":"reset"}})", "transport reset"},
      {R"({"error":{"kind":"unsupported_request","message":""}})", "unsupported_request "},
      {R"({"error":{"kind":"backend"}})", "backend recorded provider failure"},
      {R"({"error":{"kind":7,"message":"m"}})", "backend m"},
      {R"({"error":"boom"})", "backend recorded provider failure"},
      {R"({"error":{"kind":"transport","message":"x"},"content":"ignored"})", "transport x"},
      {R"([1,2])", "content= finish=stop no-usage"},
  };
  for (const Case& c : cases) {
    ReplayClient client("model-a", {{llm::request_hash("model-a", ask("q")), parse(c.recorded)}});
    EXPECT_EQ(show(client.complete(ask("q"))), c.want) << c.recorded;
    EXPECT_EQ(client.misses(), 0u) << c.recorded;
  }
}

TEST(ReplayClient, MissesAreCountedAndNamedByHash) {
  const std::string hash = llm::request_hash("model-a", ask("q"));
  ReplayClient client("model-a", {{hash, parse(R"({"content":"again"})")}});
  EXPECT_EQ(show(client.complete(ask("q"))), "content=again finish=stop no-usage");
  EXPECT_EQ(show(client.complete(ask("q"))), "content=again finish=stop no-usage");
  EXPECT_EQ(client.misses(), 0u);

  const std::string other = llm::request_hash("model-a", ask("other"));
  auto miss = client.complete(ask("other"));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "llm backend error: replay: no recorded response for " + other);
  EXPECT_EQ(client.misses(), 1u);

  // The same request recorded under another model id misses.
  ReplayClient elsewhere("model-b", {{hash, parse(R"({"content":"again"})")}});
  EXPECT_FALSE(elsewhere.complete(ask("q")));
  EXPECT_EQ(elsewhere.misses(), 1u);

  ReplayClient empty("m", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_FALSE(empty.complete(ask("q")));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(empty.misses(), 100u);

  EXPECT_EQ(empty.count_tokens(ask("a long question").messages), 0u);
  EXPECT_FALSE(empty.supports_structured_output());
  EXPECT_EQ(empty.describe(), llm::ClientDescriptor::in_process());
  EXPECT_EQ(empty.model_id(), "m");
}

TEST(ReplayClient, ARequestRecordedTwiceGetsItsResponsesInTheOrderRecorded) {
  const std::string hash = llm::request_hash("model-a", ask("verify"));
  ReplayClient client("model-a", {{hash, parse(R"({"content":"violation"})")},
                                  {llm::request_hash("model-a", ask("other")), parse(R"({"content":"o"})")},
                                  {hash, parse(R"({"content":"pass"})")}});
  // A run replayed twice takes the same decisions both times.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(show(client.complete(ask("verify"))), "content=violation finish=stop no-usage");
    EXPECT_EQ(show(client.complete(ask("other"))), "content=o finish=stop no-usage");
    EXPECT_EQ(show(client.complete(ask("verify"))), "content=pass finish=stop no-usage");
  }
  EXPECT_EQ(client.misses(), 0u);
}

GraphAtom trace_atom(AtomId id, std::string text, std::string payload, bool immutable = true) {
  GraphAtom atom;
  atom.id = id;
  atom.kind = "llm_trace";
  atom.text = std::move(text);
  atom.payload = parse(payload);
  atom.immutable = immutable;
  return atom;
}

// A trace as record_llm_call writes it, with its digest.
GraphAtom digested(AtomId id, const std::string& hash, std::string payload) {
  GraphAtom atom = trace_atom(id, hash, std::move(payload));
  atom.payload.as_object().insert_or_assign("digest", llm::text(trace_digest(hash, atom.payload)));
  return atom;
}

std::string entries_of(const std::vector<GraphAtom>& atoms) {
  auto entries = trace_entries(atoms);
  if (!entries) return entries.error().message();
  std::string out;
  for (const TraceEntry& e : *entries) out += e.request_hash.substr(0, 4) + "=" + sql::json::to_json_text(e.response) + " ";
  return out;
}

TEST(ReplayClient, BuiltFromTracesAsRecorded) {
  const std::string hash = llm::request_hash("model-a", ask("q"));
  const std::vector<GraphAtom> atoms = {
      trace_atom(1, hash, R"({"model_id":"model-a","response":{"content":"old"}})"),
      trace_atom(2, "other", R"({"model_id":"model-a"})"),
      trace_atom(3, hash, R"({"model_id":7,"response":{"content":"new"}})"),
  };
  auto entries = trace_entries(atoms);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].request_hash, hash);
  EXPECT_FALSE(trace_model_id(atoms[2])) << "a numeric model id is none";
  EXPECT_EQ(trace_model_id(atoms[0]), "model-a");

  auto refused = ReplayClient::from_traces(std::nullopt, *entries);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no llm_trace atoms recorded to replay");
  auto client = ReplayClient::from_traces("model-a", *entries);
  ASSERT_TRUE(client);
  EXPECT_EQ(show((*client)->complete(ask("q"))), "content=old finish=stop no-usage");
  EXPECT_EQ(show((*client)->complete(ask("q"))), "content=new finish=stop no-usage");
}

TEST(ReplayClient, AnEditedTraceIsRefused) {
  const std::string h = llm::request_hash("model-a", ask("q"));
  const std::string good = R"({"model_id":"model-a","response":{"content":"a","usage":{"input_tokens":1,"output_tokens":2}}})";
  const auto edited = [&](std::string from, std::string to) {
    GraphAtom atom = digested(2, h, good);
    std::string text = sql::json::to_json_text(atom.payload);
    text.replace(text.find(from), from.size(), to);
    atom.payload = parse(text);
    return atom;
  };
  GraphAtom stripped = digested(2, h, good);
  stripped.payload.as_object().erase("digest");
  GraphAtom made_mutable = digested(2, h, good);
  made_mutable.immutable = false;
  GraphAtom rehashed = digested(2, h, good);
  rehashed.text = llm::request_hash("model-a", ask("r"));
  struct Case {
    const char* what;
    std::vector<GraphAtom> atoms;
    std::string want;
  };
  const std::string tampered = "malformed llm_trace payload: atom 2 does not match its digest (tampered)";
  const std::string entry = h.substr(0, 4) + R"(={"content":"a","usage":{"input_tokens":1,"output_tokens":2}} )";
  const Case cases[] = {
      {"recorded", {digested(1, h, good), digested(2, h, good)}, entry + entry},
      {"recorded before digests", {trace_atom(1, h, good), digested(2, h, good)}, entry + entry},
      {"usage edited", {digested(1, h, good), edited("\"output_tokens\":2", "\"output_tokens\":4000000000")}, tampered},
      {"response replaced", {digested(1, h, good), edited(R"("content":"a")", R"("content":"b")")}, tampered},
      {"request hash edited", {digested(1, h, good), rehashed}, tampered},
      {"digest stripped", {digested(1, h, good), stripped}, tampered},
      {"made mutable", {digested(1, h, good), made_mutable}, tampered},
  };
  for (const Case& c : cases) EXPECT_EQ(entries_of(c.atoms), c.want) << c.what;
}

}  // namespace
}  // namespace roz::ai
