#include "mem/edge_read.h"

#include <limits>

#include "atom_fixture.h"
#include "mem/read_limits.h"
#include "mem/text_format.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

std::string listing(const std::vector<Edge>& edges) {
  std::string out;
  for (const Edge& e : edges) {
    if (!out.empty()) out += ";";
    out += std::to_string(e.src) + "|" + std::to_string(e.dst) + "|" + std::string(edge_kind_name(e.kind));
  }
  return out;
}

class EdgeReadTest : public AtomRegionTest {
 protected:
  void edge(std::int64_t src, std::int64_t dst, std::string_view kind, std::string_view weight = "1.0",
            std::string_view evidence = "NULL") {
    exec(db, format_text("INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES ({}, {}, '{}', "
                         "{}, {})",
                         src, dst, kind, weight, evidence));
  }

  Result<std::vector<Edge>> fetch(EdgeQuery query) {
    if (query.limit == 0) query.limit = 100;
    return memory->fetch_edges("r", query);
  }

  std::string listed(EdgeQuery query) {
    auto edges = fetch(std::move(query));
    return edges ? listing(*edges) : edges.error().message();
  }
};

// Atoms 1 to 4 live in r, 5 expired, 6 in another region.
TEST_P(EdgeReadTest, ListsLiveRegionEdgesInOrderUnderEveryFilter) {
  add({{.text = "a"}, {.text = "b"}, {.text = "c"}, {.text = "d"}, {.text = "e", .expires_at = kPast}});
  ASSERT_TRUE(encrypted() ? memory->create_encrypted_region("other", embedder()) : memory->create_region("other", embedder()));
  ASSERT_EQ(add({{.text = "f"}}, "other"), std::vector<std::int64_t>{6});
  edge(1, 2, "supersedes");
  edge(1, 2, "causes", "NULL", "CAST('{\"why\": [1, 2]}' AS JSONB)");
  edge(1, 3, "refines", "0.25");
  edge(2, 1, "precedes");
  edge(3, 4, "derived_from");
  edge(1, 5, "causes");
  edge(5, 1, "causes");
  edge(1, 6, "causes");
  edge(6, 2, "causes");
  edge(9, 1, "causes");

  auto all = memory->fetch_edges("R", EdgeQuery{.limit = 100});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(listing(*all), "1|2|causes;1|2|supersedes;1|3|refines;2|1|precedes;3|4|derived_from");
  EXPECT_EQ((*all)[0].weight, 0.0f);
  ASSERT_TRUE((*all)[0].evidence);
  EXPECT_EQ(*(*all)[0].evidence, parse(R"({"why": [1, 2]})"));
  EXPECT_FALSE((*all)[1].evidence);
  EXPECT_EQ((*all)[2].weight, 0.25f);

  struct Case {
    const char* name;
    EdgeQuery query;
    std::string expected;
  };
  const Case cases[] = {
      {"one source", {.src = std::int64_t{1}}, "1|2|causes;1|2|supersedes;1|3|refines"},
      {"one destination", {.dst = std::int64_t{1}}, "2|1|precedes"},
      {"destination list", {.dst = std::vector<std::int64_t>{3, 2, 3}}, "1|2|causes;1|2|supersedes;1|3|refines"},
      {"kind", {.kind = EdgeKind::Supersedes}, "1|2|supersedes"},
      {"both ends and kind", {.src = std::int64_t{1}, .dst = std::int64_t{2}, .kind = EdgeKind::Causes}, "1|2|causes"},
      {"after a cursor", {.after = EdgeCursor{1, 2, EdgeKind::Causes}}, "1|2|supersedes;1|3|refines;2|1|precedes;3|4|derived_from"},
      {"after the last edge of a pair", {.after = EdgeCursor{1, 2, EdgeKind::Supersedes}}, "1|3|refines;2|1|precedes;3|4|derived_from"},
      {"limit", {.limit = 2}, "1|2|causes;1|2|supersedes"},
      {"empty source list", {.src = std::vector<std::int64_t>{}}, ""},
      {"empty destination list", {.src = std::int64_t{1}, .dst = std::vector<std::int64_t>{}}, ""},
      {"no live end", {.src = std::vector<std::int64_t>{5, 6, 9}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.query), c.expected) << c.name;

  if (encrypted()) {
    forget_key(2);
    EXPECT_EQ(listed({}), "1|3|refines;3|4|derived_from");
  }
}

TEST_P(EdgeReadTest, PagesResumeFromTheirCursor) {
  add({{.text = "a"}, {.text = "b"}, {.text = "c"}});
  for (std::string_view kind : {"causes", "refines", "precedes"}) edge(1, 2, kind);
  edge(1, 3, "causes");
  edge(2, 3, "causes");
  std::vector<std::size_t> sizes;
  std::optional<EdgeCursor> after;
  std::string seen;
  do {
    auto page = memory->fetch_edges_page("r", std::nullopt, std::nullopt, std::nullopt, after, 2);
    ASSERT_TRUE(page) << page.error().message();
    sizes.push_back(page->edges.size());
    seen += (seen.empty() ? "" : ";") + listing(page->edges);
    after = page->next;
  } while (after && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(seen, "1|2|causes;1|2|precedes;1|2|refines;1|3|causes;2|3|causes");

  auto whole = memory->fetch_edges_page("r", std::int64_t{1}, std::nullopt, std::nullopt, std::nullopt, 4);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->edges.size(), 4u);
  EXPECT_FALSE(whole->next);
  auto kinds = memory->fetch_edges_page("r", std::nullopt, std::int64_t{3}, EdgeKind::Causes, std::nullopt, 1);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(listing(kinds->edges), "1|3|causes");
  EXPECT_EQ(kinds->next, (EdgeCursor{1, 3, EdgeKind::Causes}));

  auto nothing = memory->fetch_edges_page("no such region", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->edges.empty() && !nothing->next);
  EXPECT_TRUE(memory->fetch_edges_page("no such region", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1)
                  .error()
                  .is<MemoryError::RegionNotFound>());
  for (std::uint64_t limit : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
    EXPECT_EQ(outcome(memory->fetch_edges_page("r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, limit)),
              "edge fetch limit out of range");
  }
}

TEST_P(EdgeReadTest, ADamagedRowFailsTheWholeRead) {
  add({{.text = "a"}, {.text = "b"}});
  edge(1, 2, "causes");
  for (std::string_view kind : {"Causes", "caused"}) {
    exec(db, "DELETE FROM memory_edges WHERE src_id = 2");
    edge(2, 1, kind);
    EXPECT_EQ(listed({}), "unknown edge kind: " + std::string(kind));
  }
  EXPECT_EQ(listed({.src = std::int64_t{1}}), "1|2|causes");
}

TEST_P(EdgeReadTest, EvidenceIsChargedWhileReadAndWhenHandedOut) {
  add({{.text = "a"}, {.text = "b"}});
  edge(1, 2, "causes", "1.0", "CAST('{\"source\": \"a long piece of evidence\"}' AS JSONB)");
  edge(2, 1, "causes");
  {
    read_limits::ScopeGuard scan(ReadLimitKind::Materialization, std::make_shared<ReadLimitScope>(1000, 20));
    auto refused = fetch({});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<MemoryError::ReadLimitExceeded>());
    // Without evidence nothing is charged.
    EXPECT_EQ(listed({.src = std::int64_t{2}}), "2|1|causes");
  }
  read_limits::ScopeGuard result(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(1000, 20));
  EXPECT_TRUE(fetch({}));
  auto page = memory->fetch_edges_page("r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is<MemoryError::ReadLimitExceeded>());
}

TEST_P(EdgeReadTest, ProvenanceListsDerivedFromPairsOfTheSources) {
  add({{.text = "a"}, {.text = "b"}, {.text = "c"}, {.text = "d"}});
  edge(1, 2, "derived_from");
  edge(1, 3, "derived_from");
  edge(1, 4, "causes");
  edge(2, 3, "derived_from");
  edge(3, 4, "derived_from");
  const std::int64_t ids[] = {2, 1, 2};
  auto pairs = memory->provenance_edges("r", ids);
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {1, 3}, {2, 3}}));
  EXPECT_TRUE(memory->provenance_edges("r", {})->empty());
  if (encrypted()) {
    forget_key(3);
    EXPECT_EQ(*memory->provenance_edges("r", ids), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, EdgeReadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// Erased ends among the first page's rows do not shorten the answer: the
// read pages on past them.
TEST_F(MemoryTest, SealedEdgeReadsPagePastForgottenEnds) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("r", embedder()));
  std::vector<AtomInput> atoms;
  for (int i = 0; i < 70; ++i) atoms.push_back(atom_input({.text = "t" + std::to_string(i)}));
  ASSERT_TRUE(memory->remember_batch("r", atoms));
  std::string values;
  for (int dst = 2; dst <= 70; ++dst) values += (dst > 2 ? ", (1, " : "(1, ") + std::to_string(dst) + ", 'causes')";
  exec(db, "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES " + values);
  std::vector<core::AtomBinding> bindings;
  auto c = sql::Connection::open(db);
  auto keys = c->query("SELECT id, key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id BETWEEN 2 AND 67");
  ASSERT_TRUE(keys && keys->rows.size() == 66);
  for (const sql::Row& row : keys->rows) {
    bindings.push_back({static_cast<std::uint64_t>(row[0].as_integer()), static_cast<std::uint32_t>(row[1].as_integer()),
                        static_cast<std::uint64_t>(row[2].as_integer())});
  }
  {
    SealedSpan span(*db);
    ASSERT_TRUE(db->key_stores().tombstone_atom_keys(span.key_context(), bindings));
  }
  auto edges = memory->fetch_edges("r", EdgeQuery{.limit = 3});
  ASSERT_TRUE(edges) << edges.error().message();
  EXPECT_EQ(listing(*edges), "1|68|causes;1|69|causes;1|70|causes");
}

}  // namespace
}  // namespace roz::mem::test
