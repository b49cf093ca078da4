// Referential actions against a model: random inserts, deletes and key
// moves over a self-referencing table and two children leave exactly the
// rows the actions describe, whatever order the engine visits them in, and
// every index equal to a rebuild. Statements that fail are rolled back to
// a savepoint taken before them, as the connection does.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sql/executor/dml_fixture.h"
#include "support/seed.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;

ForeignKeyConstraint references(std::uint16_t column, ForeignKeyAction on_delete, ForeignKeyAction on_update) {
  ForeignKeyConstraint fk;
  fk.columns = {column};
  fk.foreign_table = "node";
  fk.referred_columns = {"id"};
  fk.on_delete = on_delete;
  fk.on_update = on_update;
  return fk;
}

// node(id PRIMARY KEY, up REFERENCES node ON DELETE CASCADE ON UPDATE
// CASCADE, n) with an index on n; gone(id, nid REFERENCES node ON DELETE
// CASCADE ON UPDATE CASCADE) with the foreign key's index only, so its rows
// go directly; kept(id, nid REFERENCES node ON DELETE SET NULL ON UPDATE
// CASCADE) with a second index.
void add_tables(DmlFixture& f) {
  using enum ForeignKeyAction;
  TableSchema node = table_of("node", {column("id", kInt, false), column("up", kInt), column("n", kInt)}, {0},
                              {index_on("node_up", {"1"}), index_on("node_n", {"2"})});
  node.foreign_keys = {references(1, Cascade, Cascade)};
  f.add_table(std::move(node));
  TableSchema gone = table_of("gone", {column("id", kInt, false), column("nid", kInt)}, {0}, {index_on("gone_nid", {"1"})});
  gone.foreign_keys = {references(1, Cascade, Cascade)};
  f.add_table(std::move(gone));
  TableSchema kept = table_of("kept", {column("id", kInt, false), column("nid", kInt)}, {0},
                              {index_on("kept_nid", {"1"}), index_on("kept_id_nid", {"0", "1"})});
  kept.foreign_keys = {references(1, SetNull, Cascade)};
  f.add_table(std::move(kept));
}

std::string shown(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }

struct Model {
  std::map<std::int64_t, std::optional<std::int64_t>> node;  // id -> up
  std::map<std::int64_t, std::optional<std::int64_t>> gone;  // id -> nid
  std::map<std::int64_t, std::optional<std::int64_t>> kept;

  void remove_nodes(std::set<std::int64_t> removed) {
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [id, up] : node) {
        if (up && removed.contains(*up) && removed.insert(id).second) grew = true;
      }
    }
    std::erase_if(node, [&](const auto& e) { return removed.contains(e.first); });
    std::erase_if(gone, [&](const auto& e) { return e.second && removed.contains(*e.second); });
    for (auto& [id, nid] : kept) {
      if (nid && removed.contains(*nid)) nid.reset();
    }
  }

  // Keys in `moved` get `delta` added, and so does every reference to them.
  bool move_nodes(const std::set<std::int64_t>& moved, std::int64_t delta) {
    std::map<std::int64_t, std::optional<std::int64_t>> next;
    const auto map = [&](std::optional<std::int64_t> ref) {
      return ref && moved.contains(*ref) ? std::optional<std::int64_t>(*ref + delta) : ref;
    };
    for (const auto& [id, up] : node) {
      if (!next.emplace(moved.contains(id) ? id + delta : id, map(up)).second) return false;
    }
    node = std::move(next);
    for (auto* child : {&gone, &kept}) {
      for (auto& [id, nid] : *child) nid = map(nid);
    }
    return true;
  }

  std::vector<std::string> rows(const std::map<std::int64_t, std::optional<std::int64_t>>& table,
                                const std::map<std::int64_t, std::int64_t>* n = nullptr) const {
    std::vector<std::string> out;
    for (const auto& [id, ref] : table) {
      out.push_back(std::to_string(id) + ", " + shown(ref) + (n != nullptr ? ", " + std::to_string(n->at(id)) : ""));
    }
    return out;
  }
};

TEST(ForeignKeyCascades, RandomChangesLeaveTheRowsTheActionsDescribe) {
  const std::uint64_t seed = test::storage_seed("ForeignKeyCascades.RandomChangesLeaveTheRowsTheActionsDescribe");
  std::mt19937_64 rng(seed);
  DmlFixture f;
  add_tables(f);
  Model model;
  int cascaded = 0;
  for (int statement = 0; test::more_rounds(statement, 300, cascaded); ++statement) {
    const auto some_node = [&]() -> std::optional<std::int64_t> {
      if (model.node.empty() || rng() % 5 == 0) return std::nullopt;
      auto it = model.node.begin();
      std::advance(it, static_cast<long>(rng() % model.node.size()));
      return it->first;
    };
    const std::int64_t id = static_cast<std::int64_t>(rng() % 60);
    std::string sql;
    std::function<bool()> apply;
    const auto choice = rng() % 10;
    if (choice < 4) {
      // A node under an existing one, or under itself.
      std::optional<std::int64_t> up = rng() % 8 == 0 ? std::optional<std::int64_t>(id) : some_node();
      sql = "INSERT INTO node VALUES (" + std::to_string(id) + ", " + shown(up) + ", " + std::to_string(id) + ")";
      apply = [&, id, up] { return model.node.emplace(id, up).second; };
    } else if (choice < 6) {
      const auto nid = some_node();
      const bool to_gone = rng() % 2 == 0;
      sql = std::string("INSERT INTO ") + (to_gone ? "gone" : "kept") + " VALUES (" + std::to_string(id) + ", " +
            shown(nid) + ")";
      apply = [&, id, nid, to_gone] { return (to_gone ? model.gone : model.kept).emplace(id, nid).second; };
    } else {
      const std::int64_t high = id + static_cast<std::int64_t>(rng() % 8);
      std::set<std::int64_t> hit;
      for (const auto& [k, up] : model.node) {
        if (k >= id && k <= high) hit.insert(k);
      }
      const std::string where = " WHERE id BETWEEN " + std::to_string(id) + " AND " + std::to_string(high);
      if (choice < 8) {
        sql = "DELETE FROM node" + where;
        apply = [&, hit] {
          model.remove_nodes(hit);
          return true;
        };
      } else {
        sql = "UPDATE node SET id = id + 100" + where;
        apply = [&, hit] { return model.move_nodes(hit, 100); };
      }
      // Moved keys come back into range now and then.
      if (choice == 9) {
        sql = "UPDATE node SET id = id - 100 WHERE id >= 100";
        std::set<std::int64_t> back;
        for (const auto& [k, up] : model.node) {
          if (k >= 100) back.insert(k);
        }
        apply = [&, back] { return model.move_nodes(back, -100); };
      }
      if (!hit.empty()) ++cascaded;
    }
    auto savepoint = f.txn().savepoint();
    ASSERT_TRUE(savepoint.has_value());
    const Model before = model;
    const bool expected = apply();
    auto r = f.change(sql);
    if (!expected) model = before;
    ASSERT_EQ(r.has_value(), expected) << sql << (r ? "" : ": " + r.error().message());
    if (!r) {
      const SqlErrorKind kind = r.error().kind();
      ASSERT_TRUE(kind == SqlErrorKind::DuplicateKey) << sql << ": " << r.error().message();
      ASSERT_TRUE(f.txn().rollback_to(std::move(*savepoint)));
    }
    std::map<std::int64_t, std::int64_t> n;
    for (const auto& [k, up] : model.node) n[k] = k >= 100 ? k - 100 : k;
    ASSERT_EQ(f.rows("node"), model.rows(model.node, &n)) << sql;
    ASSERT_EQ(f.rows("gone"), model.rows(model.gone)) << sql;
    ASSERT_EQ(f.rows("kept"), model.rows(model.kept)) << sql;
  }
  EXPECT_GT(cascaded, test::rounds(300) / 10);
  EXPECT_EQ(f.txn().state(), txn::WriteTxnState::Active);
  for (const char* table : {"node", "gone", "kept"}) f.expect_indexes_match_rebuild(table);
}

}  // namespace
}  // namespace roz::sql::testing
