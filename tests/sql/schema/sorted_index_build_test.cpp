#include "sql/schema/sorted_index_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "buffer/btree.h"
#include "page/page.h"
#include "schema_builders.h"
#include "sql/fts/tsvector.h"
#include "sql/schema/index_fill.h"
#include "support/seed.h"
#include "support/txn_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using namespace testing;

// id INTEGER key, name TEXT, qty INTEGER, doc JSON, words TSVECTOR.
TableSchema docs() {
  return table_of("docs",
                  {column("id", ValueKind::Integer), column("name", ValueKind::Text), column("qty", ValueKind::Integer),
                   column("doc", ValueKind::Json), column("words", ValueKind::TsVector)},
                  {0});
}

IndexDef inverted(std::string name, std::string column, IndexKind kind) {
  IndexDef index = index_on(std::move(name), {std::move(column)});
  index.kind = kind;
  return index;
}

// Every kind of entry the fills write, unique keys with duplicates and
// NULLs, folded keys, partial and expression indexes, and terms that sort
// around the 0x1F separator.
std::vector<IndexDef> indexes() {
  return {index_on("by_qty", {"2"}),
          index_on("one_qty", {"2"}, true),
          index_on("qty_id", {"2", "0"}, true),
          collated_key(index_on("one_name", {"1"}, true), 0, Collation::NoCase),
          index_on("name_qty", {"1", "2"}),
          partial(index_on("positive", {"1"}), "qty > 0"),
          index_on("upper_name", {"expr:upper(name)"}, true),
          inverted("simple", "1", IndexKind::fts(IndexKind::kFtsSimple)),
          inverted("english", "1", IndexKind::fts(IndexKind::kFtsEnglish)),
          inverted("lexemes", "4", IndexKind::fts(IndexKind::kFtsSimple)),
          inverted("ops", "3", IndexKind::gin(GinOpClass::JsonbOps)),
          inverted("paths", "3", IndexKind::gin(GinOpClass::JsonbPathOps))};
}

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

// The stored columns after the key. With `long_names`, one name in 40 is
// longer than a B-tree key may be, and its first word longer than a lexeme
// may be; with `separators` lexemes may hold 0x1F.
std::vector<Value> random_row(std::mt19937_64& rng, bool long_names, bool separators) {
  // "notebook" and "notebooz" share their first seven bytes and length.
  static const std::vector<std::string> words = {"apple", "Apple", "pear", "the", "running", "runs", "café",
                                                 "Ärger", "x1", "a-b", "don't", "42", "…", "ünï",
                                                 "notebook", "notebooz"};
  static const std::vector<std::string> bits = {"a", "b", "\x01", "\x05", " ", "\xc3\xa9", "\x7f", "\x1f"};
  Value name = Value::null();
  if (long_names && rng() % 40 == 0) {
    name = Value::text(std::string(2100, 'q') + " tail");
  } else if (rng() % 8 != 0) {
    std::string text;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) text += (text.empty() ? "" : " ") + pick(rng, words);
    name = Value::text(text);
  }
  const Value qty = rng() % 6 == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(rng() % 40) - 3);
  Value doc = Value::null();
  if (rng() % 5 != 0) {
    doc = Value::json(R"({"k": )" + std::to_string(rng() % 7) + R"(, "t": [")" + pick(rng, words) + R"(", )" +
                      std::to_string(rng() % 3) + "]}");
  }
  Value lexemes = Value::null();
  if (rng() % 4 != 0) {
    fts::TsVectorBuilder builder;
    for (std::size_t n = rng() % 6; n > 0; --n) {
      std::string lexeme;
      for (std::size_t k = 1 + rng() % 3; k > 0; --k) lexeme += bits[rng() % (bits.size() - (separators ? 0 : 1))];
      EXPECT_TRUE(builder.add_position(lexeme, static_cast<std::uint16_t>(1 + rng() % 30), 0));
    }
    lexemes = Value::tsvector(fts::encode_tsvector(std::move(builder)));
  }
  return {std::move(name), qty, std::move(doc), std::move(lexemes)};
}

// The model: each row's entries inserted one by one, in row order.
std::expected<void, SqlError> insert_row_by_row(const IndexDef& index, txn::WriteTxn& txn, std::string_view tree,
                                                const FtsIndexInput& input) {
  auto insert = [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value)
      -> std::expected<void, SqlError> {
    auto fresh = txn.insert(txn::name_bytes(tree), key, value);
    if (!fresh) return std::unexpected(SqlError::storage(fresh.error()));
    if (!*fresh && index.unique) return std::unexpected(SqlError::unique_violation(index.name));
    return {};
  };
  for (const PreparedIndexEntry& entry : input.prepared) {
    if (auto ok = insert(entry.key, entry.value); !ok) return ok;
  }
  for (const IndexColumnValue& item : input.column_values) {
    auto entries = fts::update_fts_index(item.value, input.kind.tag(), input.kind.param(), nullptr);
    if (!entries) return std::unexpected(entries.error());
    for (const fts::InvertedEntry& entry : *entries) {
      if (auto ok = insert(fts::fts_index_key(entry.key, item.primary_key), entry.value); !ok) return ok;
    }
  }
  return {};
}

// What a build left: its error, or every entry of the tree.
using Outcome = std::variant<std::string, std::map<std::string, std::string>>;

std::string shown(const Outcome& o) {
  if (const auto* error = std::get_if<std::string>(&o)) return "error: " + *error;
  return std::to_string(std::get<1>(o).size()) + " entries";
}

// The stream a build writes: each entry's key and value in write order.
std::expected<std::vector<std::pair<std::string, std::string>>, SqlError> stream_of(const IndexDef& index,
                                                                                   FtsIndexInput input,
                                                                                   std::size_t batch) {
  SortedIndexBuild build(index, nullptr, batch);
  if (auto added = add_to_build(build, input, nullptr); !added) return std::unexpected(added.error());
  std::vector<std::pair<std::string, std::string>> out;
  auto written = build.write([&out](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    out.emplace_back(std::string(key.begin(), key.end()), std::string(value.begin(), value.end()));
    return std::expected<bool, io::StorageError>(true);
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

// A stream is what the tree holds, written in strictly ascending key order
// (the order in which every insert appends).
void expect_ascending_stream(const IndexDef& index, const FtsIndexInput& input, std::size_t batch,
                             const Outcome& model) {
  const auto* entries = std::get_if<std::map<std::string, std::string>>(&model);
  if (entries == nullptr || index.unique) return;
  auto stream = stream_of(index, input, batch);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const std::map<std::string, std::string> held(stream->begin(), stream->end());
  EXPECT_TRUE(held == *entries) << stream->size() << " written against " << entries->size();
  for (std::size_t i = 1; i < stream->size(); ++i) {
    ASSERT_LT(page::compare_keys(txn::name_bytes((*stream)[i - 1].first), txn::name_bytes((*stream)[i].first)), 0)
        << "entry " << i << " of " << stream->size();
  }
}

class SortedIndexBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = roz::test::create_db(txn::SyncMode::Normal, 4096); }

  void fill_rows(std::mt19937_64& rng, std::size_t n, bool long_names, bool separators) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i * 3 + rng() % 3);
    std::shuffle(ids.begin(), ids.end(), rng);
    txn::WriteTxn w = roz::test::begin_write(*db_.manager);
    ASSERT_TRUE(w.create_table(txn::name_bytes("docs")));
    for (std::int64_t id : ids) {
      ASSERT_TRUE(w.insert(txn::name_bytes("docs"), key_of({Value::integer(id)}), row_of(random_row(rng, long_names, separators))));
    }
    roz::test::commit(std::move(w));
  }

  // Runs `build` into a fresh tree in a transaction of its own, rolled back.
  Outcome outcome(const std::function<std::expected<void, SqlError>(txn::WriteTxn&, const std::string&)>& build) {
    txn::WriteTxn w = roz::test::begin_write(*db_.manager);
    const std::string tree = "__idx_model";
    EXPECT_TRUE(w.create_table(txn::name_bytes(tree)));
    if (auto built = build(w, tree); !built) return built.error().message();
    txn::ReadTxn r = w.read_view();
    return roz::test::dump_table(r, tree);
  }

  roz::test::OpenDb db_;
  TableSchema table_ = docs();
};

// The sorted fill against the model over random rows, with batches small
// enough that most builds merge many runs; also the prepared input handed
// over in a shuffled row order, which no longer ascends by row key. Every
// stream written must ascend: inserts out of order would store the same
// tree, only slowly.
TEST_F(SortedIndexBuildTest, StoresWhatRowByRowInsertsStore) {
  const std::uint64_t seed = roz::test::storage_seed("SortedIndexBuild.StoresWhatRowByRowInsertsStore");
  std::mt19937_64 rng(seed);
  const int rounds = roz::test::rounds(12);
  int failed_builds = 0;
  for (int round = 0; round < rounds; ++round) {
    SetUp();
    fill_rows(rng, 50 + rng() % 400, round % 3 == 0, round % 2 == 0);
    for (const IndexDef& index : indexes()) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " index " + index.name);
      auto plan = IndexKeyPlan::compile(table_, index, nullptr);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      const std::size_t batch = rng() % 3 == 0 ? kIndexBuildBatchBytes : 64 + rng() % 4096;
      FtsIndexInput input;
      const Outcome model = outcome([&](txn::WriteTxn& w, const std::string& tree) -> std::expected<void, SqlError> {
        auto collected = collect_index_entries(*plan, w, table_.name);
        if (!collected) return std::unexpected(collected.error());
        input = *collected;
        return insert_row_by_row(index, w, tree, *collected);
      });
      const Outcome filled = outcome([&](txn::WriteTxn& w, const std::string& tree) {
        return fill_index(*plan, w, tree, batch);
      });
      EXPECT_TRUE(filled == model) << shown(filled) << " against " << shown(model) << ", batch " << batch;
      expect_ascending_stream(index, input, batch, model);
      if (std::holds_alternative<std::string>(model)) {
        ++failed_builds;
        continue;
      }
      std::shuffle(input.prepared.begin(), input.prepared.end(), rng);
      std::shuffle(input.column_values.begin(), input.column_values.end(), rng);
      const Outcome shuffled_model = outcome([&](txn::WriteTxn& w, const std::string& tree) {
        return insert_row_by_row(index, w, tree, input);
      });
      const Outcome shuffled = outcome([&](txn::WriteTxn& w, const std::string& tree) {
        return fts_index_insert(index, nullptr, w, tree, input, batch);
      });
      EXPECT_TRUE(shuffled == shuffled_model) << shown(shuffled) << " against " << shown(shuffled_model);
      expect_ascending_stream(index, input, batch, shuffled_model);
    }
  }
  // Both outcomes matter: builds that store entries and builds that fail.
  EXPECT_GT(failed_builds, 0);
  EXPECT_LT(failed_builds, rounds * static_cast<int>(indexes().size()));
}

// Which error a failed build reports is the first that inserting in row
// order meets: a duplicate before a key over the limit, and the reverse.
TEST_F(SortedIndexBuildTest, ReportsTheFirstErrorInRowOrder) {
  IndexDef index = index_on("u", {"0"}, true);
  const std::vector<std::uint8_t> small = {1};
  const std::vector<std::uint8_t> big(buffer::btree::kMaxKeyLength + 1, 7);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> keys;
    bool unique_first;
  };
  const std::vector<Case> cases = {
      {"duplicate first", {small, {2}, small, big}, true},
      {"limit first", {small, big, {2}, small}, false},
  };
  for (const Case& c : cases) {
    for (std::size_t batch : {std::size_t{1}, kIndexBuildBatchBytes}) {
      const Outcome got = outcome([&](txn::WriteTxn& w, const std::string& tree) {
        SortedIndexBuild build(index, nullptr, batch);
        for (const auto& key : c.keys) build.add(key, {});
        return build.finish(w, tree);
      });
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
      EXPECT_EQ(std::get<std::string>(got).starts_with("unique constraint violated"), c.unique_first)
          << c.name << ": " << std::get<std::string>(got);
    }
  }
}

// Postings of every length around the size a posting holds in place
// (row key and value together), in one batch and in many, are written whole
// and in key order.
TEST_F(SortedIndexBuildTest, PostingsOfEveryLengthAreWrittenWhole) {
  const IndexDef index = inverted("simple", "1", IndexKind::fts(IndexKind::kFtsSimple));
  const std::vector<std::string> terms = {"a", "notebook", "notebooz", "zz"};
  for (std::size_t batch : {std::size_t{200}, kIndexBuildBatchBytes}) {
    SortedIndexBuild build(index, nullptr, batch);
    std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> model;
    std::uint8_t row = 0;
    for (std::size_t row_len = 1; row_len <= 16; ++row_len) {
      for (std::size_t value_len = 0; value_len <= 18; value_len += 2) {
        // Row keys ascend by their first byte.
        std::vector<std::uint8_t> row_key(row_len, static_cast<std::uint8_t>(row_len));
        row_key[0] = ++row;
        fts::InvertedEntryList entries;
        for (std::size_t t = 0; t < terms.size(); ++t) {
          const auto term = txn::name_bytes(terms[t]);
          std::vector<std::uint8_t> value(value_len);
          for (std::size_t i = 0; i < value_len; ++i) value[i] = static_cast<std::uint8_t>(row + t + i);
          entries.add(term, value);
          model[fts::fts_index_key(term, row_key)] = value;
        }
        build.add_inverted(row_key, entries);
      }
    }
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> written;
    auto done = build.write([&written](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
      written.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                           std::vector<std::uint8_t>(value.begin(), value.end()));
      return std::expected<bool, io::StorageError>(true);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> expected(model.begin(),
                                                                                               model.end());
    EXPECT_TRUE(written == expected) << "batch " << batch << ": " << written.size() << " written, "
                                     << expected.size() << " expected";
  }
}

}  // namespace
}  // namespace roz::sql
