// Databases and embedders for the memory engine tests: an in-memory
// database, a file database with region keys, a fixed-identity embedder,
// and SQL helpers that read results as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mem/embedder.h"
#include "mem/engine.h"
#include "mem/stored_value.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"

namespace roz::mem::test {

class FixedEmbedder : public Embedder {
 public:
  FixedEmbedder(std::size_t dim, Metric metric, std::string model) : dim_(dim), metric_(metric), model_(std::move(model)) {}
  std::size_t dim() const override { return dim_; }
  Metric metric() const override { return metric_; }
  std::string_view model_id() const override { return model_; }
  std::expected<std::vector<std::vector<float>>, EmbedFailure> embed_with_cancel(
      std::span<const std::string> texts, const buffer::SharedCancelToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(dim_, 0.5f));
  }

 private:
  std::size_t dim_;
  Metric metric_;
  std::string model_;
};

inline std::shared_ptr<Embedder> embedder(std::size_t dim = 4, Metric metric = Metric::Cosine,
                                          std::string model = "test-model") {
  return std::make_shared<FixedEmbedder>(dim, metric, std::move(model));
}

template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

class MemoryTest : public ::testing::Test {
 protected:
  // A file database; with `region_keys` it can hold encrypted regions.
  std::shared_ptr<core::Database> file_database(bool region_keys) {
    core::DatabaseBuilder b = roz::test::cheap_builder(dir_.file("m.kestrix"));
    b.region_keys = region_keys;
    auto db = std::move(b).create();
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  // The file database again, after every holder of the old handle let go.
  std::shared_ptr<core::Database> reopen_file_database(bool region_keys) {
    core::DatabaseBuilder b = roz::test::cheap_builder(dir_.file("m.kestrix"));
    b.region_keys = region_keys;
    auto db = std::move(b).open();
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  std::shared_ptr<Memory> open(const std::shared_ptr<core::Database>& db) {
    auto m = Memory::open(db);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  static void exec(const std::shared_ptr<core::Database>& db, std::string_view statement) {
    auto c = sql::Connection::open(db);
    ASSERT_TRUE(c);
    auto done = c->execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message();
  }

  // Bare atoms of kind 'k' in memory_atoms_d4_cosine, as (id, region id).
  static void insert_atoms(const std::shared_ptr<core::Database>& db,
                           std::initializer_list<std::pair<std::int64_t, std::int64_t>> atoms) {
    std::string values;
    for (auto [id, region] : atoms) {
      values += (values.empty() ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(region) +
                ", 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
    }
    exec(db, "INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at) "
             "VALUES " + values);
  }

  // Rows as text, cells joined by "|" and rows by ";".
  static std::string rows(const std::shared_ptr<core::Database>& db, std::string_view query) {
    auto c = sql::Connection::open(db);
    if (!c) return "no connection";
    auto r = c->query(query);
    if (!r) return r.error().message();
    std::string out;
    for (const sql::Row& row : r->rows) {
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += "|";
        out += row[i].kind() == sql::ValueKind::Text ? std::string(row[i].as_text()) : value_debug(row[i]);
      }
    }
    return out;
  }

  roz::test::TempDir dir_;
  std::shared_ptr<core::Database> db_ = roz::test::memory_database();
};

}  // namespace roz::mem::test
