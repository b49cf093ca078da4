#include "sql/eval/column_resolver.h"

#include <utility>

#include "platform/fatal.h"
#include "sql/schema/table_schema.h"

namespace roz::sql {

namespace {

// FNV-1a over the bytes, so that the two parts of a split name can be fed one
// after the other and hash like their concatenation.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv_feed(std::uint64_t h, std::string_view bytes) {
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

void ColumnResolver::NameTable::insert(std::string name, std::size_t position) {
  const std::uint64_t h = fnv_feed(kFnvOffset, name);
  if (const Entry* found = find(name)) {
    entries_[static_cast<std::size_t>(found - entries_.data())].ambiguous = true;
    return;
  }
  entries_.push_back({std::move(name), h, position, false});
  if (entries_.size() * 2 > slots_.size()) {
    grow();
  } else {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
  }
}

void ColumnResolver::NameTable::grow() {
  std::size_t capacity = slots_.empty() ? 8 : slots_.size() * 2;
  while (capacity < entries_.size() * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    std::size_t i = entries_[e].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(e + 1);
  }
}

template <class Matches>
const ColumnResolver::NameTable::Entry* ColumnResolver::NameTable::probe(std::uint64_t hash, Matches&& matches) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const Entry& e = entries_[slots_[i] - 1];
    if (e.hash == hash && matches(std::string_view(e.name))) return &e;
  }
  return nullptr;
}

const ColumnResolver::NameTable::Entry* ColumnResolver::NameTable::find(std::string_view name) const {
  return probe(fnv_feed(kFnvOffset, name), [name](std::string_view e) { return e == name; });
}

const ColumnResolver::NameTable::Entry* ColumnResolver::NameTable::find(std::string_view table,
                                                                         std::string_view column) const {
  const std::uint64_t h = fnv_feed(fnv_feed(fnv_feed(kFnvOffset, table), "."), column);
  return probe(h, [table, column](std::string_view e) {
    const std::size_t t = table.size();
    return e.size() == t + 1 + column.size() && e.substr(0, t) == table && e[t] == '.' && e.substr(t + 1) == column;
  });
}

ColumnResolver::ColumnResolver(std::span<const ColumnDef> columns) {
  for (const ColumnDef& column : columns) add_column(column.name, column.collation);
}

void ColumnResolver::add_column(std::string_view full_name, Collation collation) {
  const std::size_t position = collations_.size();
  std::string lowered = ascii_lower(full_name);
  const std::size_t dot = lowered.rfind('.');
  bare_.insert(dot == std::string::npos ? lowered : lowered.substr(dot + 1), position);
  qualified_.insert(std::move(lowered), position);
  collations_.push_back(static_cast<std::uint8_t>(collation));
  if (collation == Collation::NoCase || collation == Collation::Rtrim) has_collation_ = true;
}

std::expected<std::size_t, SqlError> ColumnResolver::resolve(std::string_view name) const {
  const NameTable::Entry* e = qualified_.find(name);
  if (e == nullptr) e = bare_.find(name);
  if (e == nullptr) return std::unexpected(SqlError::column_not_found(std::string(name)));
  if (e->ambiguous) return std::unexpected(SqlError::ambiguous_column(std::string(name)));
  return e->position;
}

std::expected<std::size_t, SqlError> ColumnResolver::resolve_qualified(std::string_view table,
                                                                       std::string_view column) const {
  auto joined = [&] {
    std::string name;
    name.reserve(table.size() + 1 + column.size());
    name.append(table).append(".").append(column);
    return name;
  };
  const NameTable::Entry* e = qualified_.find(table, column);
  if (e == nullptr) e = qualified_.find(column);
  if (e != nullptr) {
    if (e->ambiguous) return std::unexpected(SqlError::ambiguous_column(joined()));
    return e->position;
  }
  e = bare_.find(column);
  if (e != nullptr && !e->ambiguous) return e->position;
  return std::unexpected(SqlError::column_not_found(joined()));
}

ColumnResolverCache& ColumnResolverCache::operator=(const ColumnResolverCache& other) noexcept {
  if (this != &other) {
    std::lock_guard lock(mutex_);
    built_.store(false, std::memory_order_relaxed);
    owned_.reset();
  }
  return *this;
}

std::shared_ptr<const ColumnResolver> ColumnResolverCache::get(std::span<const ColumnDef> columns) const {
  if (built_.load(std::memory_order_acquire)) return owned_;
  std::lock_guard lock(mutex_);
  if (!owned_) owned_ = std::make_shared<const ColumnResolver>(columns);
  built_.store(true, std::memory_order_release);
  return owned_;
}

const ColumnResolver& empty_column_resolver() {
  static const ColumnResolver resolver;
  return resolver;
}

Value row_value_at(std::span<const Value> row, std::size_t position) {
  platform::check(position < row.size(), "row_value_at: position outside the row");
  return row[position];
}

Value take_row_value(Row row, std::size_t position) {
  platform::check(position < row.size(), "take_row_value: position outside the row");
  return std::move(row[position]);
}

}  // namespace roz::sql
