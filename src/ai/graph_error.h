// GraphError: the one error type of belief-graph operations.
//
// The first seventeen tags are the memory engine's kinds, carried
// unchanged and shown with the memory engine's message; the graph's own
// kinds follow from tag 17. Messages are produced by `message()` only.
// Atom ids are held as the caller gave them, signed 64-bit (error_id()
// below), so an id of -1 is shown as -1.
#pragma once

#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <variant>

#include "mem/memory_error.h"

namespace roz::ai {

class GraphError {
 public:
  struct MalformedPayload { std::string record_kind; std::string detail; };
  struct TaskNotFound { std::int64_t task_id; };
  struct GraphTooLarge { std::string atom_kind; std::uint64_t limit; };
  struct SelfModelExists {};
  struct NoSelfModel {};
  struct SelfModelNotFound { std::int64_t atom_id; };
  struct GoalNotFound { std::int64_t atom_id; };
  struct GoalMutable { std::int64_t atom_id; };
  struct SelfModelMutable { std::int64_t atom_id; };
  // Not single-headed, or, with a detail, a version out of place.
  struct SelfModelChainBroken {
    std::optional<std::int64_t> atom_id = std::nullopt;
    std::string detail = {};
  };
  struct SelfModelSuperseded { std::int64_t atom_id; };
  struct PurgeRefused {};
  struct NoTraces {};
  struct CandidateNotFound { std::int64_t atom_id; };

  using Value = std::variant<mem::MemoryError, MalformedPayload, TaskNotFound, GraphTooLarge, SelfModelExists,
                             NoSelfModel, SelfModelNotFound, GoalNotFound, GoalMutable, SelfModelMutable,
                             SelfModelChainBroken, SelfModelSuperseded, PurgeRefused, NoTraces, CandidateNotFound>;

  static constexpr std::uint16_t kMemoryKinds = 17;
  static constexpr std::uint16_t kKinds = kMemoryKinds + std::variant_size_v<Value> - 1;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  GraphError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  static GraphError malformed(std::string record_kind, std::string detail) {
    return MalformedPayload{std::move(record_kind), std::move(detail)};
  }
  // An llm_trace atom whose stored call no longer matches its digest.
  static GraphError trace_tampered(std::int64_t atom_id);
  bool is_trace_tampered() const;

  // 0..16 the memory engine's kind, then the graph's own.
  std::uint16_t tag() const;
  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  const Value& value() const { return value_; }

  std::string message() const;
  // Whether this is the cancel of a tripped token, as the storage error
  // itself or inside an SQL error.
  bool is_cancel() const;
  // Whether an encrypted region's seal or an atom's wrapped key did not
  // authenticate.
  bool is_unauthentic() const;

 private:
  Value value_;
};

// An atom id of the graph as its error values hold it.
inline std::int64_t error_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }

template <typename T>
using GraphResult = std::expected<T, GraphError>;

template <typename V>
std::unexpected<GraphError> graph_failure(V&& variant) {
  return std::unexpected<GraphError>(GraphError(std::forward<V>(variant)));
}

}  // namespace roz::ai
