// Region rows: how the engine reads a `memory_regions` row, its metadata
// and the re-embed mark kept there, and what a region reports of itself.
//
// Decoding is strict (a column of the wrong kind or out of range is
// `Invalid`); the checks run in column order and the first failure is
// returned. The row is written by region creation and re-embedding; here
// it is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/metric.h"
#include "mem/stored_value.h"
#include "sql/connection/connection.h"

namespace roz::mem {

// The seven columns id, embedding_dim, embedding_metric, model_id,
// encrypted, rsk_slot, rsk_gen.
struct RegionRow {
  std::int64_t id = 0;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  std::string model_id;
  bool encrypted = false;
  std::optional<std::uint32_t> rsk_slot;
  std::optional<std::uint64_t> rsk_gen;
};

struct RegionIdentity {
  std::string name;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  bool encrypted = false;
  std::string model_id;
  friend bool operator==(const RegionIdentity&, const RegionIdentity&) = default;
};

// The progress of an unfinished re-embedding.
struct ReembedMark {
  std::string to_model;
  std::string to_metric;
  std::uint16_t to_dim = 0;
  std::int64_t done_through = 0;
  bool repair_phase = false;
  friend bool operator==(const ReembedMark&, const ReembedMark&) = default;

  // No metadata, or metadata without any of the five keys, is no mark.
  static Result<std::optional<ReembedMark>> parse(const std::optional<std::string>& metadata, std::int64_t region_id);
};

inline constexpr std::string_view kRegionRowByName =
    "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions WHERE "
    "name = $1";

Result<RegionRow> decode_region_row(std::span<const sql::Value> values);
Result<std::optional<std::uint32_t>> decode_rsk_slot(const sql::Value& value);
Result<std::optional<std::uint64_t>> decode_rsk_gen(const sql::Value& value);
// An embedding_dim column: INTEGER 0..65535.
Result<std::uint16_t> decode_stored_dim(const sql::Value& value);
Result<std::optional<RegionRow>> find_region_row(sql::Connection& connection, std::string_view name);
Result<std::optional<std::string>> load_region_metadata(sql::Connection& connection, std::int64_t region_id);
Result<std::optional<ReembedMark>> load_reembed_mark(sql::Connection& connection, std::int64_t region_id);
// The columns `region_row_tables` reads, in its order.
inline constexpr std::string_view kRegionTablesQuery =
    "SELECT id, embedding_dim, embedding_metric, encrypted, model_id, CAST(metadata AS TEXT) FROM memory_regions";
// The atom tables a region's atoms may live in, from its row as
// `kRegionTablesQuery` reads it: the current table and, during a
// re-embedding, the target table. The row is decoded strictly, and a
// repair mark must agree with the row's provenance.
Result<std::vector<std::string>> region_row_tables(std::span<const sql::Value> row);
// Region id -> its atom tables, for every region row.
Result<std::map<std::int64_t, std::vector<std::string>>> read_region_tables(sql::Connection& connection);
// The atom tables some region row names and the catalog holds, each once in
// name order: the only tables the engine reads or changes as atom tables. A
// table of such a name that no region names is the user's, whatever its
// name says.
Result<std::vector<std::string>> atom_tables_in_use(sql::Connection& connection);
// The atom tables the region rows name and those the engine marked as made
// (`marked_atom_tables`, schema.h), for a listing that must not fail on a
// damaged row: a row that does not decode names none; none at all when the
// rows or the marks cannot be read.
std::optional<std::set<std::string, std::less<>>> atom_tables_named(sql::Connection& connection);

}  // namespace roz::mem
