// StatementCache: a connection's least-recently-used map from SQL text, byte
// for byte as the caller passed it, to the parsed statement, the number of
// parameters it expects and, once compiled, its cached plan.
//
// At most 64 entries. A lookup that finds an entry makes it the most recent;
// storing a new text into a full cache evicts the least recently used one;
// storing a text that is present replaces its value. Entries are never
// removed when the schema changes: each records the schema generation it was
// parsed (or its plan last renewed) under, and users compare it at the next
// use. Statements and plans are shared by reference count, so an execution
// may keep running one after its entry is gone. The texts are hashed with a
// seed of the connection's own. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/dispatch/cached_plan.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

using SharedStatement = std::shared_ptr<const Statement>;

// Whether a literal path (literal_insert.h, literal_where.h) may run an
// entry's parameterised form for the texts it rewrites into it.
enum class LiteralForm : std::uint8_t { Refused = 0, Allowed = 1, Undetermined = 2 };

struct CacheEntry {
  SharedStatement statement;
  std::uint64_t generation = 0;
  std::size_t parameter_count = 0;
  SharedPlan plan;
  LiteralForm literal_form = LiteralForm::Undetermined;
  // The statement's shape gets no plan under `generation`: runs go to the
  // general path without trying to build one again.
  bool no_plan = false;
  // statement_mutates(*statement), decided when the entry is stored.
  bool mutates = false;
  // The schema generation under which the statement's names last resolved
  // (name_check.h); none before the first run.
  std::optional<std::uint64_t> names_generation;
};

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit StatementCache(std::uint64_t seed = 0);
  StatementCache(StatementCache&&) noexcept = default;
  StatementCache& operator=(StatementCache&&) noexcept = default;

  // The entry of `sql`, made the most recent; null when absent.
  CacheEntry* find(std::string_view sql);
  // Stores or replaces the entry of `sql`.
  void put(std::string_view sql, CacheEntry entry);
  std::size_t size() const { return order_.size(); }
  bool contains(std::string_view sql) const { return index_.contains(sql); }

 private:
  struct SeededHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view s) const;
  };
  using Order = std::list<std::pair<std::string, CacheEntry>>;  // most recent first
  Order order_;
  std::unordered_map<std::string_view, Order::iterator, SeededHash, std::equal_to<>> index_;
};

// The kinds whose texts are never cached: their statements change the
// tables a statement may name.
bool never_cached(StatementKind kind);

// The largest placeholder number $n anywhere in the statement, 0 without
// one (EXPLAIN looked through; only queries and DML hold placeholders).
std::size_t count_parameters(const Statement& statement);

}  // namespace roz::sql
