// Inverted indexes for the posting-list tests: a database holding one index
// tree with the entries of some documents, as the row write path stores
// them, and the documents themselves for answers computed the slow way;
// random JSON documents for the GIN tests.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/fts/inverted_entries.h"
#include "sql/fts/query_matching.h"
#include "sql/fts/text_search_functions.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/json/json_convert.h"
#include "sql/stmt/ddl.h"
#include "support/txn_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql::testing {

inline constexpr std::string_view kIndexTree = "__idx_docs_words";

struct IndexedDocument {
  std::vector<Value> key;  // primary-key values
  Value document;          // TEXT or TSVECTOR
};

inline std::vector<std::uint8_t> key_bytes(const std::vector<Value>& key) {
  std::vector<std::uint8_t> out;
  for (const Value& v : key) encode_key_value(v, out);
  return out;
}

// A database whose index tree holds the full-text entries of the documents
// (english configuration).
inline roz::test::OpenDb index_db(const std::vector<IndexedDocument>& documents) {
  auto db = roz::test::create_db();
  auto w = roz::test::begin_write(*db.manager);
  EXPECT_TRUE(w.create_table(txn::name_bytes(kIndexTree)));
  for (const IndexedDocument& d : documents) {
    auto entries = fts::update_fts_index(d.document, IndexKind::kFtsTag, IndexKind::kFtsEnglish, nullptr);
    EXPECT_TRUE(entries.has_value());
    for (const fts::InvertedEntry& e : *entries) {
      EXPECT_TRUE(w.insert(txn::name_bytes(kIndexTree), fts::fts_index_key(e.key, key_bytes(d.key)), e.value));
    }
  }
  roz::test::commit(std::move(w));
  return db;
}

// Whether the document satisfies the query, as @@ decides it.
inline bool matches(const IndexedDocument& d, const fts::TsQueryNode& query) {
  Value vector = d.document;
  if (vector.kind() == ValueKind::Text) {
    auto converted = fts::to_tsvector(IndexKind::kFtsEnglish, vector.as_text(), nullptr);
    EXPECT_TRUE(converted.has_value());
    vector = *converted;
  }
  auto query_bytes = fts::encode_tsquery_bytes(query, nullptr);
  EXPECT_TRUE(query_bytes.has_value());
  auto matched = fts::match_tsquery(vector.as_bytes(), *query_bytes, nullptr);
  EXPECT_TRUE(matched.has_value()) << (matched ? "" : matched.error().message());
  return matched && matched->as_boolean();
}

// A JSONB object with some of the members a, b and c, each holding one of a
// few values: equal numbers written differently, scalars, empty and nested
// containers.
inline Value random_json_object(std::mt19937_64& rng) {
  const char* const values[] = {"1", "2", "1.0", R"("x")", "true", "null", "[1,2]", "[]", "{}", R"({"a":1})"};
  std::string json = "{";
  for (const char* key : {"a", "b", "c"}) {
    if (rng() % 2 == 0) continue;
    if (json.size() > 1) json += ",";
    json += std::string("\"") + key + "\":" + values[rng() % 10];
  }
  json += "}";
  auto jsonb = json::jsonb_value_from_text(json, nullptr);
  EXPECT_TRUE(jsonb.has_value()) << json;
  return jsonb ? *jsonb : Value::null();
}

}  // namespace roz::sql::testing
