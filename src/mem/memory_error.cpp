#include "mem/memory_error.h"

#include "mem/text_format.h"

namespace roz::mem {

namespace {

bool spoiled_by_cancel(const io::StorageError& error) {
  const auto* failed = error.get_if<io::StorageError::TransactionFailed>();
  return failed != nullptr && failed->cancelled;
}

}  // namespace

MemoryError MemoryError::from_storage(io::StorageError error) {
  if (spoiled_by_cancel(error)) return interrupted();
  return Storage{std::move(error)};
}

MemoryError MemoryError::from_sql(sql::SqlError error) {
  if (const io::StorageError* storage = error.storage_error()) {
    if (spoiled_by_cancel(*storage)) return interrupted();
    if (const auto* budget = storage->get_if<io::StorageError::ReadBudgetExceeded>()) {
      return ReadLimitExceeded{budget->size, budget->max_value, budget->remaining};
    }
  }
  return Sql{std::move(error)};
}

namespace {

struct Render {
  std::string operator()(const MemoryError::Sql& e) const { return e.error.message(); }
  std::string operator()(const MemoryError::EmbeddingBackend& e) const {
    if (!e.message) return "embedding operation interrupted";
    return "embedding backend error: " + *e.message;
  }
  std::string operator()(const MemoryError::Storage& e) const { return e.error.message(); }
  std::string operator()(const MemoryError::Io& e) const { return e.error.message(); }
  std::string operator()(const MemoryError::RegionForgotten& e) const {
    return format_text("region '{}' has been forgotten: its content key was cryptographically erased", e.name);
  }
  std::string operator()(const MemoryError::RegionNotFound& e) const {
    return format_text("region '{}' not found (call create_region first)", e.name);
  }
  std::string operator()(const MemoryError::RegionNotAttached& e) const {
    return format_text(
        "region '{}' exists but is not attached to an embedder in this engine (call attach_existing_region first)",
        e.name);
  }
  std::string operator()(const MemoryError::LinkCycle& e) const {
    return format_text("link {}->{} would create a cycle", e.src, e.dst);
  }
  std::string operator()(const MemoryError::AtomNotLive& e) const {
    return format_text("atom {} is not live in region '{}'", e.atom_id, e.region);
  }
  std::string operator()(const MemoryError::AtomNotMutable& e) const {
    return format_text("atom {} is not live and mutable in region '{}'", e.atom_id, e.region);
  }
  std::string operator()(const MemoryError::IdempotencyConflict& e) const {
    return format_text("idempotency key is already bound to atom {} with a different request", e.atom_id);
  }
  std::string operator()(const MemoryError::DimMismatch& e) const {
    if (!e.vector.empty()) {
      return format_text("{} has dim {}, region '{}' has dim {}", e.vector, e.embedder, e.name, e.stored);
    }
    return format_text("region '{}' exists with dim {}, embedder has dim {}", e.name, e.stored, e.embedder);
  }
  std::string operator()(const MemoryError::MetricMismatch& e) const {
    return format_text("region '{}' exists with metric {}, embedder has {}", e.name, e.stored, e.embedder);
  }
  std::string operator()(const MemoryError::ModelMismatch& e) const {
    return format_text(
        "region '{0}' exists for model '{1}', requested '{2}'; if its vectors really came from '{2}' and only the "
        "label is wrong, call reclassify_region, and if they came from '{1}' and you want '{2}', call reembed_region",
        e.name, e.stored, e.requested);
  }
  std::string operator()(const MemoryError::ReadLimitExceeded& e) const {
    return format_text("memory read limit exceeded: item is {} bytes, per-item limit is {} bytes, {} bytes remain",
                       e.item, e.per_item_limit, e.remaining);
  }
  std::string operator()(const MemoryError::WorkLimitExceeded& e) const {
    return format_text("{} exceeds the work limit of {}", e.what, e.limit);
  }
  std::string operator()(const MemoryError::Invalid& e) const { return e.message; }
};

}  // namespace

std::string MemoryError::message() const { return std::visit(Render{}, value_) + erasure_note(); }

MemoryError MemoryError::with_rows_left_after_erasure(std::vector<std::int64_t> atom_ids) && {
  rows_left_ = std::move(atom_ids);
  return std::move(*this);
}

std::string MemoryError::erasure_note() const {
  return rows_left_.empty() ? std::string() : rows_left_after_erasure_note(rows_left_);
}

std::string rows_left_after_erasure_note(std::span<const std::int64_t> atom_ids) {
  // A long list is named by its first ids; the caller has them all.
  constexpr std::size_t kNamed = 20;
  std::string ids;
  for (std::size_t i = 0; i < atom_ids.size() && i < kNamed; ++i) {
    ids += (i == 0 ? "" : ", ") + std::to_string(atom_ids[i]);
  }
  if (atom_ids.size() > kNamed) ids += format_text(" and {} more", atom_ids.size() - kNamed);
  if (atom_ids.size() == 1) {
    return format_text(
        "; the key of atom {} was erased first, so it can no longer be read, but its row was not deleted: forget it "
        "again to delete it",
        ids);
  }
  return format_text(
      "; the keys of atoms {} were erased first, so they can no longer be read, but their rows were not deleted: "
      "forget them again to delete them",
      ids);
}

}  // namespace roz::mem
