// MemoryError: the one error type of the memory engine.
//
// Seventeen variants in a fixed tag order (the layers above map them by
// position and reuse them as their own first seventeen). Three wrap the
// layers below unchanged (SQL, storage, operating-system I/O); the others
// are the engine's own failures. Messages are produced by `message()` and
// nowhere else. An SQL error that carries the storage read-budget refusal
// becomes `ReadLimitExceeded`, every other SQL error `Sql`: every place
// that receives an SqlError converts it with `from_sql`. The engine's
// transactions are its own: one that a cancel spoiled or ended (a token
// tripped between its last statement and its COMMIT) wrote nothing, and
// `from_sql` and `from_storage` tell it as the cancel.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "io/io_error.h"
#include "io/storage_error.h"
#include "sql/types/sql_error.h"

namespace roz::mem {

class MemoryError {
 public:
  enum class Kind : std::uint16_t {
    Sql,
    EmbeddingBackend,
    Storage,
    Io,
    RegionForgotten,
    RegionNotFound,
    RegionNotAttached,
    LinkCycle,
    AtomNotLive,
    AtomNotMutable,
    IdempotencyConflict,
    DimMismatch,
    MetricMismatch,
    ModelMismatch,
    ReadLimitExceeded,
    WorkLimitExceeded,
    Invalid,
  };

  struct Sql { sql::SqlError error; };
  // No message: the interrupted form.
  struct EmbeddingBackend { std::optional<std::string> message; };
  struct Storage { io::StorageError error; };
  struct Io { io::IoError error; };
  struct RegionForgotten { std::string name; };
  struct RegionNotFound { std::string name; };
  struct RegionNotAttached { std::string name; };
  struct LinkCycle { std::int64_t src; std::int64_t dst; };
  struct AtomNotLive { std::int64_t atom_id; std::string region; };
  struct AtomNotMutable { std::int64_t atom_id; std::string region; };
  struct IdempotencyConflict { std::int64_t atom_id; };
  // `vector` names a vector the caller supplied (an atom's or a query's
  // embedding) or one read back, whose length `embedder` is; empty when an
  // embedder's dimension or output was compared with the region's.
  struct DimMismatch { std::string name; std::uint16_t stored; std::uint64_t embedder; std::string vector = {}; };
  struct MetricMismatch { std::string name; std::string stored; std::string embedder; };
  struct ModelMismatch { std::string name; std::string stored; std::string requested; };
  // A refused charge of an answer's atoms also names the atoms left out
  // (the refused one and every one after it) and how many fitted before.
  struct ReadLimitExceeded {
    std::uint64_t item;
    std::uint64_t per_item_limit;
    std::uint64_t remaining;
    std::vector<std::int64_t> left_out = {};
    std::size_t fitted = 0;
    // Non-zero when the budget ran out while the atoms of a region without
    // its index were being ranked: how many were ranked by then.
    std::uint64_t ranked_atoms = 0;
  };
  struct WorkLimitExceeded { std::uint64_t limit; std::string what; };
  struct Invalid { std::string message; };

  using Value = std::variant<Sql, EmbeddingBackend, Storage, Io, RegionForgotten, RegionNotFound, RegionNotAttached,
                             LinkCycle, AtomNotLive, AtomNotMutable, IdempotencyConflict, DimMismatch, MetricMismatch,
                             ModelMismatch, ReadLimitExceeded, WorkLimitExceeded, Invalid>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  MemoryError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  static MemoryError from_sql(sql::SqlError error);
  static MemoryError from_storage(io::StorageError error);
  static MemoryError invalid(std::string message) { return Invalid{std::move(message)}; }
  static MemoryError interrupted() { return Storage{io::StorageError::Interrupted{}}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  template <typename V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  template <typename V>
  V* get_if() { return std::get_if<V>(&value_); }
  const Value& value() const { return value_; }

  std::string message() const;

  // A deletion that failed after it erased the atoms' keys (a forget's,
  // an eviction's) says which atoms it left: unreadable, their rows still
  // stored until a forget of the same ids deletes them. `message()` ends
  // with `erasure_note()`, which is empty for every other error.
  MemoryError with_rows_left_after_erasure(std::vector<std::int64_t> atom_ids) &&;
  const std::vector<std::int64_t>& rows_left_after_erasure() const { return rows_left_; }
  std::string erasure_note() const;

 private:
  Value value_;
  std::vector<std::int64_t> rows_left_;
};

// The note of `erasure_note` for these atoms, "; the keys of atoms ...".
std::string rows_left_after_erasure_note(std::span<const std::int64_t> atom_ids);

// `std::unexpected` of one variant, for returning it as an error.
template <typename V>
std::unexpected<MemoryError> failure(V&& variant) {
  return std::unexpected<MemoryError>(MemoryError(std::forward<V>(variant)));
}

}  // namespace roz::mem
