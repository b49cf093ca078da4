#include "core/key_store_format.h"

#include <algorithm>
#include <optional>

#include "core/key_store_open.h"

#include "crypto/seal.h"
#include "platform/bytes.h"

namespace roz::core::key_store {

using io::StorageError;
using platform::load_le;
using platform::store_le;

namespace {

std::unexpected<StorageError> io_error(IoError e) { return std::unexpected(StorageError::io(std::move(e))); }

}  // namespace

StorageError corrupt(std::string text, std::string_view store) {
  return StorageError::RegionStoreCorrupt{std::move(text), std::string(store)};
}

std::string error_text(const StorageError& e) {
  if (const auto* c = e.get_if<StorageError::RegionStoreCorrupt>()) return c->text;
  return e.message();
}

StoreBlock encode_header(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slot_count, std::uint64_t sequence,
                         crypto::KeyView key) {
  StoreBlock b{};
  store_le<std::uint32_t>(b, 0, magic);
  store_le<std::uint32_t>(b, 4, 1);
  store_le<std::uint64_t>(b, 8, file_id);
  store_le<std::uint32_t>(b, 16, slot_count);
  store_le<std::uint64_t>(b, 20, sequence);
  const auto tag = crypto::hmac_sha256(key, std::span(b).first(28));
  std::copy(tag.begin(), tag.end(), b.begin() + 28);
  return b;
}

std::optional<StoreHeader> decode_header(std::span<const std::uint8_t, kStoreBlock> c, std::uint32_t magic,
                                         std::uint64_t file_id, crypto::KeyView key) {
  if (load_le<std::uint32_t>(c, 0) != magic || load_le<std::uint32_t>(c, 4) != 1) return std::nullopt;
  if (!crypto::hmac_sha256_verify(key, c.first(28), c.subspan<28, 32>())) return std::nullopt;
  if (load_le<std::uint64_t>(c, 8) != file_id) return std::nullopt;
  return StoreHeader{load_le<std::uint32_t>(c, 16), load_le<std::uint64_t>(c, 20)};
}

std::optional<StoreHeader> choose_header(std::span<const std::uint8_t, kStoreBlock> a,
                                         std::span<const std::uint8_t, kStoreBlock> b, std::uint32_t magic,
                                         std::uint64_t file_id, crypto::KeyView key) {
  const auto ha = decode_header(a, magic, file_id, key);
  const auto hb = decode_header(b, magic, file_id, key);
  if (ha && hb) return ha->sequence < hb->sequence ? hb : ha;
  return ha ? ha : hb;
}

StoreBlock encode_slot(const KeyRecord& r, crypto::KeyView key) {
  StoreBlock b{};
  store_le<std::uint32_t>(b, 0, static_cast<std::uint32_t>(r.state));
  store_le<std::uint64_t>(b, 4, r.id);
  store_le<std::uint64_t>(b, 12, r.gen);
  std::copy(r.wrapped_key.begin(), r.wrapped_key.end(), b.begin() + 20);
  const auto tag = crypto::hmac_sha256(key, std::span(b).first(60));
  std::copy(tag.begin(), tag.end(), b.begin() + 60);
  return b;
}

std::optional<KeyRecord> decode_slot_copy(crypto::KeyView key, std::span<const std::uint8_t, kStoreBlock> c) {
  if (!crypto::hmac_sha256_verify(key, c.first(60), c.subspan<60, 32>())) return std::nullopt;
  const std::uint32_t state = load_le<std::uint32_t>(c, 0);
  if (state > 2) return std::nullopt;
  KeyRecord r;
  r.state = static_cast<SlotState>(state);
  r.id = load_le<std::uint64_t>(c, 4);
  r.gen = load_le<std::uint64_t>(c, 12);
  std::copy_n(c.begin() + 20, r.wrapped_key.size(), r.wrapped_key.begin());
  return r;
}

std::optional<ChosenSlot> choose_copy(crypto::KeyView key, std::span<const std::uint8_t, kStoreBlock> a,
                                      std::span<const std::uint8_t, kStoreBlock> b) {
  const auto ra = decode_slot_copy(key, a);
  const auto rb = decode_slot_copy(key, b);
  if (ra && rb) return rb->gen > ra->gen ? ChosenSlot{*rb, 1} : ChosenSlot{*ra, 0};
  if (ra) return ChosenSlot{*ra, 0};
  if (rb) return ChosenSlot{*rb, 1};
  return std::nullopt;
}

std::vector<std::uint8_t> new_store_image(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slots,
                                          crypto::KeyView key) {
  std::vector<std::uint8_t> image;
  image.reserve(kStoreHeaderArea + std::size_t{slots} * kStoreSlotArea);
  const StoreBlock header = encode_header(magic, file_id, slots, 1, key);
  image.insert(image.end(), header.begin(), header.end());
  image.insert(image.end(), header.begin(), header.end());
  const StoreBlock free = free_image(key);
  for (std::uint32_t i = 0; i < 2 * slots; ++i) image.insert(image.end(), free.begin(), free.end());
  return image;
}

SlotCopies slot_copies(crypto::KeyView key, std::span<const std::uint8_t> image, std::uint32_t slot,
                       std::uint32_t slot_count) {
  SlotCopies out{slot, slot_count, {}};
  // A file cut short of the slot has no copy of it that authenticates.
  if (out.beyond() || image.size() < copy_offset(slot, 0) + kStoreSlotArea) return out;
  for (std::uint32_t which = 0; which < 2; ++which) {
    out.copies[which] = decode_slot_copy(key, block_at(image, copy_offset(slot, which)));
  }
  return out;
}

std::string describe_slot(const SlotCopies& slot, std::string_view owner) {
  const std::string n = std::to_string(slot.slot);
  if (slot.beyond()) return "slot " + n + " lies beyond the store's " + std::to_string(slot.slot_count) + " slots";
  const auto holds = [&](const KeyRecord& r) {
    const std::string gen = " at generation " + std::to_string(r.gen);
    switch (r.state) {
      case SlotState::Free: return "a free slot" + gen;
      case SlotState::Tombstone: return "an erased key" + gen;
      case SlotState::Live: break;
    }
    return "the live key of " + std::string(owner) + " " + std::to_string(r.id) + gen;
  };
  const auto& [a, b] = slot.copies;
  if (!a && !b) return "both copies of slot " + n + " fail authentication";
  if (!a) return "copy A of slot " + n + " fails authentication and copy B holds " + holds(*b);
  if (!b) return "copy B of slot " + n + " fails authentication and copy A holds " + holds(*a);
  return "slot " + n + " holds " + holds(b->gen > a->gen ? *b : *a);
}

std::span<const std::uint8_t, kStoreBlock> block_at(std::span<const std::uint8_t> image, std::uint64_t offset) {
  return image.subspan(static_cast<std::size_t>(offset)).first<kStoreBlock>();
}

std::string with_extension(const std::string& path, std::string_view extension) {
  const auto slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot + 1) + std::string(extension);
  return path + "." + std::string(extension);
}

Io create_store_file(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> image) {
  if (auto r = fs.create_new_durable(path, image, io::FileMode::KeyMaterial); !r) return io_error(r.error());
  return {};
}

Io write_copies_durable(FileSystem& fs, const std::string& path,
                        const std::vector<std::pair<std::uint64_t, StoreBlock>>& copies) {
  auto fd = fs.open_regular(path, true);
  if (!fd) return io_error(fd.error());
  for (const auto& [offset, block] : copies) {
    if (auto w = fs.write_at(fd->get(), offset, block); !w) return io_error(w.error());
  }
  if (auto f = fs.flush(fd->get()); !f) return io_error(f.error());
  return {};
}

Io write_block_durable(FileSystem& fs, const std::string& path, std::uint64_t offset, const StoreBlock& block) {
  return write_copies_durable(fs, path, {{offset, block}});
}

Io append_durable(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fd = fs.open_regular(path, true);
  if (!fd) return io_error(fd.error());
  auto size = fs.size(fd->get());
  if (!size) return io_error(size.error());
  if (auto w = fs.write_at(fd->get(), *size, bytes); !w) return io_error(w.error());
  if (auto f = fs.flush(fd->get()); !f) return io_error(f.error());
  return {};
}

Io set_len_durable(FileSystem& fs, const std::string& path, std::uint64_t length) {
  auto fd = fs.open_regular(path, true);
  if (!fd) return io_error(fd.error());
  if (auto t = fs.truncate(fd->get(), length); !t) return io_error(t.error());
  if (auto f = fs.flush(fd->get()); !f) return io_error(f.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, StorageError> read_whole(FileSystem& fs, const std::string& path) {
  auto fd = fs.open_regular(path, false);
  if (!fd) return io_error(fd.error());
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(65536);
  while (true) {
    auto n = fs.read_some_at(fd->get(), out.size(), chunk);
    if (!n) return io_error(n.error());
    if (*n == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

std::expected<StoreBlock, StorageError> read_block(FileSystem& fs, int fd, std::uint64_t offset) {
  StoreBlock b;
  if (auto r = fs.read_exact_at(fd, offset, b); !r) return io_error(r.error());
  return b;
}

std::expected<StoreBlock, StorageError> read_copy_at(FileSystem& fs, const std::string& path, std::uint64_t offset) {
  auto fd = fs.open_regular(path, false);
  if (!fd) return io_error(fd.error());
  return read_block(fs, fd->get(), offset);
}

std::expected<std::uint64_t, StorageError> file_length(FileSystem& fs, int fd) {
  auto size = fs.size(fd);
  if (!size) return io_error(size.error());
  return *size;
}

namespace {

std::expected<LoadedStore, StorageError> load_store_file(FileSystem& fs, const std::string& path,
                                                         const StoreKind& kind, std::uint64_t file_id,
                                                         crypto::KeyView key, bool create, bool whole_image) {
  // Only a file that is known not to exist is created: one that exists but
  // cannot be inspected or read is reported, never replaced.
  auto st = fs.status(path);
  if (!st) return io_error(st.error());
  LoadedStore out;
  if (st->type == EntryType::Missing) {
    if (!create) {
      return std::unexpected(StorageError::io(IoErrorKind::NotFound, "the file is missing"));
    }
    out.image = new_store_image(kind.magic, file_id, kind.new_slots, key);
    if (auto r = create_store_file(fs, path, out.image); !r) return std::unexpected(r.error());
    out.slot_count = kind.new_slots;
    out.created = true;
    return out;
  }
  // A small store is read whole, once; one whose slots are read in pieces
  // is read here by its header alone.
  std::vector<std::uint8_t> image;
  std::optional<platform::UniqueFd> fd;
  std::uint64_t length = 0;
  if (whole_image) {
    auto read = read_whole(fs, path);
    if (!read) return std::unexpected(read.error());
    image = std::move(*read);
    length = image.size();
  } else {
    auto opened = fs.open_regular(path, false);
    if (!opened) return io_error(opened.error());
    fd = std::move(*opened);
    auto size = file_length(fs, fd->get());
    if (!size) return std::unexpected(size.error());
    length = *size;
  }
  if (length < kStoreHeaderArea) return std::unexpected(corrupt(kind.smaller_than_header, kind.name));
  std::optional<StoreHeader> header;
  if (whole_image) {
    header = choose_header(block_at(image, 0), block_at(image, kStoreBlock), kind.magic, file_id, key);
  } else {
    auto a = read_block(fs, fd->get(), 0);
    if (!a) return std::unexpected(a.error());
    auto b = read_block(fs, fd->get(), kStoreBlock);
    if (!b) return std::unexpected(b.error());
    header = choose_header(*a, *b, kind.magic, file_id, key);
    fd.reset();
  }
  if (!header) return std::unexpected(corrupt(kind.no_header_at_open, kind.name));
  const auto whole = static_cast<std::uint32_t>(length / kStoreSlotArea - 1);
  out.slot_count = std::min(whole, header->slot_count);
  const std::uint64_t expected_length = kStoreHeaderArea + std::uint64_t{out.slot_count} * kStoreSlotArea;
  if (length != expected_length) {
    if (auto r = set_len_durable(fs, path, expected_length); !r) return std::unexpected(r.error());
  }
  out.image = std::move(image);
  return out;
}

std::expected<std::uint32_t, StorageError> grow_store_file(FileSystem& fs, const std::string& path,
                                                           const StoreKind& kind, std::uint64_t file_id,
                                                           crypto::KeyView key, std::uint32_t slot_count,
                                                           std::uint32_t at_least) {
  const std::uint64_t steps = std::max<std::uint64_t>(1, (std::uint64_t{at_least} + kind.growth - 1) / kind.growth);
  const std::uint64_t growth = steps * kind.growth;
  if (growth > 0xFFFFFFFFu - slot_count) return std::unexpected(corrupt(kind.slot_count_overflow, kind.name));
  auto fd = fs.open_regular(path, false);
  if (!fd) return io_error(fd.error());
  auto a = read_block(fs, fd->get(), 0);
  if (!a) return std::unexpected(a.error());
  auto b = read_block(fs, fd->get(), kStoreBlock);
  if (!b) return std::unexpected(b.error());
  fd->reset();
  const auto header = choose_header(*a, *b, kind.magic, file_id, key);
  if (!header) return std::unexpected(corrupt(kind.no_header_at_growth, kind.name));
  if (header->sequence == ~std::uint64_t{0}) return std::unexpected(corrupt(kind.sequence_overflow, kind.name));

  // The new slots are on disk before a header counts them; an interrupted
  // growth leaves a longer file that the next open trims.
  std::vector<std::uint8_t> slots;
  const StoreBlock free = free_image(key);
  slots.reserve(2 * growth * kStoreBlock);
  for (std::uint64_t i = 0; i < 2 * growth; ++i) slots.insert(slots.end(), free.begin(), free.end());
  if (auto r = append_durable(fs, path, slots); !r) return std::unexpected(r.error());
  const auto next_count = static_cast<std::uint32_t>(slot_count + growth);
  const StoreBlock next = encode_header(kind.magic, file_id, next_count, header->sequence + 1, key);
  if (auto r = write_block_durable(fs, path, 0, next); !r) return std::unexpected(r.error());
  if (auto r = write_block_durable(fs, path, kStoreBlock, next); !r) return std::unexpected(r.error());
  return next_count;
}

}  // namespace

std::expected<LoadedStore, StorageError> load_store(FileSystem& fs, const std::string& path, const StoreKind& kind,
                                                    std::uint64_t file_id, crypto::KeyView key, bool create) {
  auto loaded = load_store_file(fs, path, kind, file_id, key, create, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()).in_file(kind.name, path));
  return loaded;
}

std::expected<LoadedStore, StorageError> load_store_header(FileSystem& fs, const std::string& path,
                                                           const StoreKind& kind, std::uint64_t file_id,
                                                           crypto::KeyView key, bool create) {
  auto loaded = load_store_file(fs, path, kind, file_id, key, create, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()).in_file(kind.name, path));
  return loaded;
}

std::expected<std::uint32_t, StorageError> grow_store(FileSystem& fs, const std::string& path, const StoreKind& kind,
                                                      std::uint64_t file_id, crypto::KeyView key,
                                                      std::uint32_t slot_count, std::uint32_t at_least) {
  auto grown = grow_store_file(fs, path, kind, file_id, key, slot_count, at_least);
  if (!grown) return std::unexpected(std::move(grown.error()).in_file(kind.name, path));
  return grown;
}

}  // namespace roz::core::key_store
