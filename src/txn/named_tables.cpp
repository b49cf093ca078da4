#include "txn/named_tables.h"

#include "io/file_header.h"
#include "platform/bytes.h"

namespace roz::txn {

std::array<std::uint8_t, TableDescriptor::kEncodedSize> TableDescriptor::encode() const {
  std::array<std::uint8_t, kEncodedSize> out{};
  platform::store_le<std::uint32_t>(out, 0, root);
  platform::store_le<std::uint64_t>(out, 4, entry_count);
  platform::store_le<std::uint16_t>(out, 12, tree_depth);
  return out;
}

std::optional<TableDescriptor> TableDescriptor::decode(std::span<const std::uint8_t> value) {
  if (value.size() != kEncodedSize) return std::nullopt;
  TableDescriptor d;
  d.root = platform::load_le<std::uint32_t>(value, 0);
  d.entry_count = platform::load_le<std::uint64_t>(value, 4);
  d.tree_depth = platform::load_le<std::uint16_t>(value, 12);
  d.reserved = platform::load_le<std::uint16_t>(value, 14);
  return d;
}

std::string name_text(std::span<const std::uint8_t> name) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  const std::size_t n = name.size();
  while (i < n) {
    const std::uint8_t b = name[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Sequence length and the range of its second byte; anything outside
    // is replaced, one U+FFFD per maximal invalid prefix.
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t good = len == 0 ? 0 : 1;
    if (len != 0 && i + 1 < n && name[i + 1] >= lo && name[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && name[i + good] >= 0x80 && name[i + good] <= 0xBF) ++good;
    }
    if (len != 0 && good == len) {
      out.append(reinterpret_cast<const char*>(name.data() + i), len);
    } else {
      out.append(kReplacement);
    }
    i += std::max<std::size_t>(good, 1);
  }
  return out;
}

std::optional<TableDescriptor> NamedTableIndex::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void NamedTableIndex::insert(std::string_view name, const TableDescriptor& descriptor) {
  std::lock_guard lock(mu_);
  if (map_.size() < kCapacity) map_.try_emplace(std::string(name), descriptor);
}

std::size_t NamedTableIndex::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void NameCollisionCollector::add(std::span<const std::uint8_t> name) {
  const std::uint32_t h = io::table_name_hash(name);
  const std::string_view n = name_view(name);
  const auto [it, fresh] = first_.try_emplace(h, n);
  if (fresh || it->second == n || pairs_.contains(h)) return;
  pairs_.emplace(h, std::make_pair(it->second, std::string(n)));
}

void NamedTableCollisionIndex::install(std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> pairs) {
  pairs_ = std::move(pairs);
  built_.store(true, std::memory_order_release);
}

std::expected<void, io::StorageError> NamedTableCollisionIndex::verdict(std::span<const std::uint8_t> name) const {
  if (pairs_.empty()) return {};
  const std::uint32_t h = io::table_name_hash(name);
  const auto it = pairs_.find(h);
  if (it == pairs_.end()) return {};
  const std::string& other = it->second.first == name_view(name) ? it->second.second : it->second.first;
  return std::unexpected(io::StorageError::NamedTableHashCollision{
      name_text(name), name_text(name_bytes(other)), h});
}

}  // namespace roz::txn
