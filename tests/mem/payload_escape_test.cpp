#include "mem/payload_escape.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "mem/eviction.h"
#include "mem/idempotency.h"
#include "mem/json_fixture.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "memory_fixture.h"
#include "sql/json/json_render.h"

namespace roz::mem {
namespace {

using sql::json::to_json_text;

TEST(PayloadEscape, StoredFormsAndTheWayBack) {
  struct Case {
    const char* name;
    std::string payload;  // JSON text
    bool escape_nul;      // the writer asks for the escape
    std::string stored;   // JSON text of the stored form
  };
  const Case cases[] = {
      {"no NUL: stored as it is, percent signs included", R"({"a":"50%","b":[1,"%00"]})", true,
       R"({"a":"50%","b":[1,"%00"]})"},
      {"NUL in a string", R"({"content":"a\u0000b"})", true, R"({"content":"a%00b","text_escape":"nul-percent-v2"})"},
      {"a writer that did not ask keeps it bare", R"({"content":"a\u0000b"})", false, R"({"content":"a\u0000b"})"},
      {"then every percent sign is escaped too", R"({"a":"5%","b":{"c":["\u0000%00"]}})", true,
       R"({"a":"5%25","b":{"c":["%00%2500"]},"text_escape":"nul-percent-v2"})"},
      // "\u0000" sorts before "\u0001"; its escaped name does not.
      {"NUL in member names", R"({"args":{"\u0000":1,"\u0001":2,"%":3}})", true,
       R"({"args":{"\u0001":2,"%00":1,"%25":3},"text_escape":"nul-percent-v2"})"},
      {"a member of its own named like the tag", R"({"text_escape":"nul-percent-v1","n":"%00"})", false,
       R"({"%74ext_escape":"nul-percent-v1","n":"%2500","text_escape":"nul-percent-v2"})"},
      {"whatever its value", R"({"text_escape":{"x":"%74"}})", false,
       R"({"%74ext_escape":{"x":"%2574"},"text_escape":"nul-percent-v2"})"},
      {"deeper down the name is no tag", R"({"a":{"text_escape":"nul-percent-v2"}})", false,
       R"({"a":{"text_escape":"nul-percent-v2"}})"},
      {"not an object", R"(["\u0000"])", true, R"(["\u0000"])"},
  };
  for (const Case& c : cases) {
    const sql::json::JsonValue payload = parse(c.payload);
    const bool escaped = payload_needs_escape(payload, c.escape_nul);
    const sql::json::JsonValue stored = escaped ? escape_payload(payload) : payload;
    EXPECT_EQ(to_json_text(stored), to_json_text(parse(c.stored))) << c.name;
    std::string text;
    EXPECT_EQ(write_stored_payload(payload, c.escape_nul, text), escaped) << c.name;
    EXPECT_EQ(parse(text), parse(c.stored)) << c.name;
    sql::json::JsonValue read = stored;
    unescape_payload(read);
    EXPECT_EQ(read, payload) << c.name;
  }
}

TEST(PayloadEscape, OnlyATagUndoesTheEscape) {
  const std::string untouched[] = {
      R"({"content":"a%00b"})",
      R"({"content":"a%00b","text_escape":"nul-percent-v3"})",
      R"({"content":"a%00b","text_escape":1})",
      R"({"a":{"content":"a%00b","text_escape":"nul-percent-v1"}})",
  };
  for (const std::string& text : untouched) {
    sql::json::JsonValue read = parse(text);
    unescape_payload(read);
    EXPECT_EQ(read, parse(text)) << text;
  }
  // Both tags: the earlier one never renamed a member, so it reads alike.
  for (const char* tag : {"nul-percent-v1", "nul-percent-v2"}) {
    sql::json::JsonValue read =
        parse(std::string(R"({"a":"%2","b":"%0","c":"%","d":"%41","e":"%2500%00","text_escape":")") + tag + "\"}");
    unescape_payload(read);
    EXPECT_EQ(read, parse(R"({"a":"%2","b":"%0","c":"%","d":"%41","e":"%00\u0000"})")) << tag;
  }
}

// A payload filter is matched against the payload as written, whoever
// wrote it and however it is stored: every filter path of the engine, on
// plaintext and encrypted regions, finds exactly the atoms whose payload
// as written contains the filter (no miss, no false match through a member
// the escape added, renamed or rewrote).
class PayloadFilterTest : public test::MemoryTest {
 protected:
  struct Written {
    std::string name;
    std::string payload;  // JSON text, as written
    bool escape_nul;      // the writer asks for the escape (the agent's graph)
  };
  // Payloads stored escaped (their own "text_escape", or a NUL from the
  // graph) beside untagged ones that hold what an escaped form looks like.
  const std::vector<Written> payloads = {
      {"own escape member", R"({"text_escape":"mine","note":"50%"})", false},
      {"percent", R"({"note":"50%"})", false},
      {"graph NUL", R"({"source":"100%","content":"nul \u0000"})", true},
      {"looks escaped", R"({"note":"50%25","%74ext_escape":"mine"})", false},
      {"member equal to the tag", R"({"text_escape":"nul-percent-v2"})", false},
      {"array", R"(["50%","x"])", false},
  };
  // How each atom is written; every payload goes through every writer.
  struct Writer {
    const char* name;
    std::function<std::int64_t(Memory&, const std::string&, AtomInput)> write;
  };
  const std::vector<Writer> writers = {
      {"remember", [](Memory& m, const std::string& r, AtomInput a) { return *m.remember(r, a, {}, std::nullopt); }},
      {"batch", [](Memory& m, const std::string& r, AtomInput a) { return m.remember_batch(r, std::span(&a, 1))->front(); }},
      {"keyed",
       [](Memory& m, const std::string& r, AtomInput a) {
         return m.remember_if_absent_keyed(r, a, {}, std::nullopt, a.text)->id;
       }},
      {"payload update",
       [](Memory& m, const std::string& r, AtomInput a) {
         sql::json::JsonValue payload = std::move(a.payload);
         a.payload = sql::json::JsonValue();
         const bool escape_nul = a.escape_nul;
         a.escape_nul = false;
         const std::int64_t id = *m.remember(r, a, {}, std::nullopt);
         EXPECT_EQ(m.update_atom_payload(r, id, payload, escape_nul).value_or(false), true);
         return id;
       }},
  };

  // A region holding every payload through every writer; atom id to the
  // payload's name.
  std::map<std::int64_t, std::string> fill(Memory& memory, const std::string& region, bool encrypted) {
    auto embedder = std::make_shared<MockEmbedder>(8, Metric::Cosine);
    EXPECT_TRUE(encrypted ? memory.create_encrypted_region(region, embedder) : memory.create_region(region, embedder));
    std::map<std::int64_t, std::string> names;
    for (const Writer& writer : writers) {
      for (const Written& w : payloads) {
        AtomInput atom;
        atom.kind = "fact";
        atom.text = w.name + " by " + writer.name;
        atom.payload = parse(w.payload);
        atom.escape_nul = w.escape_nul;
        names.emplace(writer.write(memory, region, std::move(atom)), w.name);
      }
    }
    return names;
  }
};

TEST_F(PayloadFilterTest, EveryFilterPathMatchesThePayloadAsWritten) {
  struct Case {
    std::string filter;                // JSON text
    std::set<std::string> matching;    // the payloads that contain it, as written
  };
  const Case cases[] = {
      {R"({"note":"50%"})", {"own escape member", "percent"}},
      {R"({"text_escape":"mine"})", {"own escape member"}},
      {R"({"text_escape":"mine","note":"50%"})", {"own escape member"}},
      {R"({"%74ext_escape":"mine"})", {"looks escaped"}},
      {R"({"note":"50%25"})", {"looks escaped"}},
      {R"({"text_escape":"nul-percent-v2"})", {"member equal to the tag"}},
      {R"({"source":"100%"})", {"graph NUL"}},
      {R"({"source":"100%25"})", {}},
      {R"({"content":"nul \u0000"})", {"graph NUL"}},
      {R"({"content":"nul %00"})", {}},
      {R"({})", {"own escape member", "percent", "graph NUL", "looks escaped", "member equal to the tag"}},
      {R"(["50%"])", {"array"}},
      {R"("50%")", {"array"}},
      {R"(["\u0000"])", {}},
  };
  auto db = file_database(true);
  auto memory = open(db);
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    const std::string region = encrypted ? "sealed" : "plain";
    const std::map<std::int64_t, std::string> names = fill(*memory, region, encrypted);
    // The payloads each path returns, by name and how many times.
    const auto named = [&](const std::vector<std::int64_t>& ids) {
      std::multiset<std::string> out;
      for (const std::int64_t id : ids) out.insert(names.at(id));
      return out;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.filter);
      std::multiset<std::string> expected;
      for (const std::string& name : c.matching) {
        for (std::size_t i = 0; i < writers.size(); ++i) expected.insert(name);
      }
      FetchRequest request;
      request.payload_filter = parse(c.filter);
      request.limit = 1000;
      auto fetched = memory->fetch(region, request);
      ASSERT_TRUE(fetched) << fetched.error().message();
      std::vector<std::int64_t> ids;
      for (const AtomHit& hit : *fetched) ids.push_back(hit.id);
      EXPECT_EQ(named(ids), expected) << "fetch";
      for (const AtomHit& hit : *fetched) {
        const auto written = std::find_if(payloads.begin(), payloads.end(),
                                          [&](const Written& w) { return w.name == names.at(hit.id); });
        EXPECT_EQ(hit.payload, parse(written->payload)) << "fetch reads it back as written";
      }
      RecallQuery query;
      query.text = "by";
      query.k = 1000;
      query.payload_filter = parse(c.filter);
      auto recalled = memory->recall(region, std::move(query));
      ASSERT_TRUE(recalled) << recalled.error().message();
      ids.clear();
      for (const AtomHit& hit : *recalled) ids.push_back(hit.id);
      EXPECT_EQ(named(ids), expected) << "recall";
      // Eviction in a region of its own, as it deletes what it selects.
      const std::string evicted_region = region + "_evict_" + std::to_string(&c - cases);
      const std::map<std::int64_t, std::string> evicted_names = fill(*memory, evicted_region, encrypted);
      auto evicted = memory->evict(evicted_region, EvictPredicateMatch{parse(c.filter)});
      ASSERT_TRUE(evicted) << evicted.error().message();
      EXPECT_EQ(*evicted, expected.size()) << "evict";
      FetchRequest all;
      all.limit = 1000;
      auto left = memory->fetch(evicted_region, all);
      ASSERT_TRUE(left) << left.error().message();
      std::multiset<std::string> kept;
      for (const AtomHit& hit : *left) kept.insert(evicted_names.at(hit.id));
      std::multiset<std::string> expected_kept;
      for (const auto& [id, name] : evicted_names) expected_kept.insert(name);
      for (const std::string& name : expected) expected_kept.erase(expected_kept.find(name));
      EXPECT_EQ(kept, expected_kept) << "evict";
    }
  }
}

}  // namespace
}  // namespace roz::mem
