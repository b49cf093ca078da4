#include "mem/region_creation.h"

#include <limits>
#include <new>

#include "crypto/subkeys.h"
#include "mem/id_sequence.h"
#include "mem/schema.h"
#include "mem/text_format.h"
#include "platform/random.h"
#include "sql/types/ascii_text.h"

namespace roz::mem {

namespace {

using sql::Value;

// The byte length of a White_Space character starting at `text[i]`, or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The start of a White_Space character that ends exactly at `end`.
std::optional<std::size_t> space_before(std::string_view text, std::size_t end) {
  for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
    if (space_at(text, end - width) == width) return end - width;
  }
  return std::nullopt;
}

Status insert_encrypted_region_row(sql::Connection& connection, std::int64_t id, std::string_view name,
                                   std::uint16_t dim, Metric metric, std::string_view model_id, std::uint32_t slot,
                                   std::int64_t generation) {
  return in_transaction(connection, [&]() -> Status {
    const Value parameters[] = {Value::integer(id),       Value::text(name),        Value::integer(dim),
                                Value::text(metric_name(metric)), Value::text(model_id), Value::integer(slot),
                                Value::integer(generation)};
    if (auto done = run_statement(connection,
                                  "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
                                  "encrypted, rsk_slot, rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 1, "
                                  "$6, $7, CURRENT_TIMESTAMP, NULL)",
                                  parameters);
        !done) {
      return done;
    }
    return ensure_atom_table(connection, dim, metric, true);
  });
}

// A reserved slot of the region key store that no committed row names yet;
// released while armed, it is tombstoned.
class PendingRegionSlot {
 public:
  PendingRegionSlot(SealedSpan& span, std::uint64_t region_id, std::uint32_t slot, std::uint64_t generation)
      : span_(&span), region_id_(region_id), slot_(slot), generation_(generation) {}
  // Memory that runs out here leaves the slot live for a region with no
  // row, as a crash would: the next engine open tombstones it.
  ~PendingRegionSlot() {
    if (!armed_) return;
    try {
      (void)tombstone();
    } catch (const std::bad_alloc&) {
    }
  }
  PendingRegionSlot(const PendingRegionSlot&) = delete;
  PendingRegionSlot& operator=(const PendingRegionSlot&) = delete;

  Status finish(Status inserted) {
    if (inserted) {
      armed_ = false;
      return inserted;
    }
    auto tombstoned = tombstone();
    if (tombstoned) {
      armed_ = false;
      return inserted;
    }
    // Still armed: one more attempt as the guard goes.
    return std::unexpected(MemoryError::invalid(
        format_text("{}; additionally failed to tombstone pending region key: {}", inserted.error().message(),
                    tombstoned.error().message())));
  }

 private:
  std::expected<void, io::StorageError> tombstone() {
    return span_->database().key_stores().forget_region_key(span_->key_context(), slot_, region_id_, generation_);
  }

  SealedSpan* span_;
  bool armed_ = true;
  std::uint64_t region_id_;
  std::uint32_t slot_;
  std::uint64_t generation_;
};

}  // namespace

Result<std::string> validate_model_id(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t width = space_at(text, begin);
    if (width == 0) break;
    begin += width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto start = space_before(text, end);
    if (!start || *start < begin) break;
    end = *start;
  }
  const std::string_view trimmed = text.substr(begin, end - begin);
  if (trimmed.empty()) return std::unexpected(MemoryError::invalid("model id must not be empty"));
  if (sql::equals_ignoring_ascii_case(trimmed, "unknown") || sql::equals_ignoring_ascii_case(trimmed, "default")) {
    return std::unexpected(MemoryError::invalid(
        format_text("model id '{}' is a placeholder; supply the embedder's stable model id", trimmed)));
  }
  return std::string(trimmed);
}

Result<std::int64_t> insert_plaintext_region(sql::Connection& connection, std::string_view name, std::uint16_t dim,
                                             Metric metric, std::string_view model_id,
                                             const std::function<void(std::int64_t)>& before_commit) {
  std::int64_t id = 0;
  auto done = in_transaction(connection, [&]() -> Status {
    auto allocated = allocate_id_range(connection, kNextRegionId, 1);
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    id = *allocated;
    const Value parameters[] = {Value::integer(id), Value::text(name), Value::integer(dim),
                                Value::text(metric_name(metric)), Value::text(model_id)};
    if (auto inserted = run_statement(connection,
                                      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, "
                                      "model_id, encrypted, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 0, "
                                      "CURRENT_TIMESTAMP, NULL)",
                                      parameters);
        !inserted) {
      return inserted;
    }
    if (auto made = ensure_atom_table(connection, dim, metric, false); !made) return made;
    before_commit(id);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

Result<std::int64_t> create_encrypted_region_record(
    Memory& memory, sql::Connection& connection, std::string_view name, std::uint16_t dim, Metric metric,
    std::string_view model_id, SealedSpan& span,
    const std::function<void(std::int64_t, RegionKeys)>& before_commit) {
  std::int64_t id = 0;
  auto reserved = in_transaction(connection, [&]() -> Status {
    auto allocated = allocate_id_range(connection, kNextRegionId, 1);
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    id = *allocated;
    return {};
  });
  if (!reserved) return std::unexpected(std::move(reserved.error()));

  platform::SecretKey region_key;
  platform::random_bytes(region_key.mutable_bytes());
  // Before the slot is taken: what fails here costs the id alone.
  before_commit(id, RegionKeys{
                        std::make_shared<const platform::SecretKey>(crypto::derive_atom_wrap_key(region_key.bytes())),
                        std::make_shared<const platform::SecretKey>(crypto::derive_identity_mac_key(region_key.bytes()))});
  core::KeyStores& stores = memory.database()->key_stores();
  auto wrapped = stores.wrap_region_key(region_key.bytes());
  if (!wrapped) return std::unexpected(MemoryError::from_storage(std::move(wrapped.error())));
  // Zeroed on every way out, like the key itself.
  struct WipeOnExit {
    crypto::WrappedKey& bytes;
    ~WipeOnExit() { platform::secure_wipe(bytes.data(), bytes.size()); }
  } wipe_wrapped{*wrapped};

  auto slot = stores.allocate_region_key(static_cast<std::uint64_t>(id), *wrapped);
  if (!slot) return std::unexpected(MemoryError::from_storage(std::move(slot.error())));
  const auto [slot_number, generation] = *slot;
  PendingRegionSlot pending(span, static_cast<std::uint64_t>(id), slot_number, generation);
  Status inserted;
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    inserted = std::unexpected(MemoryError::invalid(
        format_text("{} key generation {} cannot be represented in SQL metadata", "region", generation)));
  } else {
    inserted = insert_encrypted_region_row(connection, id, name, dim, metric, model_id, slot_number,
                                           static_cast<std::int64_t>(generation));
  }
  if (auto finished = pending.finish(std::move(inserted)); !finished) return std::unexpected(std::move(finished.error()));
  return id;
}

}  // namespace roz::mem
