#include "tavex-ann/segment/ann_segment_header.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "platform/blake3.h"
#include "platform/bytes.h"
#include "tavex-ann/storage.h"

namespace roz::tavex {
namespace {

constexpr std::uint8_t kMagic[7] = {'A', 'N', 'N', 'S', 'E', 'G', 0};

class Out {
 public:
  template <typename T>
  void put(T value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    if constexpr (sizeof(T) == 1) {
      bytes[at] = static_cast<std::uint8_t>(value);
    } else {
      platform::store_le<T>(bytes, at, value);
    }
  }
  void run(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }

  std::vector<std::uint8_t> bytes;
};

// Positional reads over the record without its digest; a short read is
// "truncated".
class In {
 public:
  explicit In(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t position() const { return at_; }
  std::size_t remaining() const { return body_.size() - at_; }

  template <typename T>
  bool get(T& value) {
    if (remaining() < sizeof(T)) return false;
    if constexpr (sizeof(T) == 1) {
      value = static_cast<T>(body_[at_]);
    } else {
      value = platform::load_le<T>(body_, at_);
    }
    at_ += sizeof(T);
    return true;
  }
  bool run(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return false;
    out = body_.subspan(at_, n);
    at_ += n;
    return true;
  }
  template <std::size_t N>
  bool block(std::array<std::uint8_t, N>& out) {
    std::span<const std::uint8_t> run_bytes;
    if (!run(N, run_bytes)) return false;
    std::copy(run_bytes.begin(), run_bytes.end(), out.begin());
    return true;
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
};

std::unexpected<std::string> defect(std::string detail) { return std::unexpected(std::move(detail)); }

}  // namespace

std::vector<std::uint8_t> encode_ann_segment(const AnnSegmentHeader& header) {
  Out out;
  out.run(kMagic);
  out.put<std::uint16_t>(header.version);
  out.run(header.config_fingerprint);
  out.put<std::uint16_t>(header.dim);
  out.put<std::uint8_t>(header.metric);
  out.put<std::uint64_t>(header.point_count);
  out.put<std::uint64_t>(static_cast<std::uint64_t>(header.max_row_id));
  out.put<std::uint64_t>(header.root_page);
  out.put<std::uint64_t>(header.root_writer);
  out.put<std::uint32_t>(header.vector_column);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(header.filter_columns.size()));
  for (const auto column : header.filter_columns) out.put<std::uint32_t>(column);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(header.dictionaries.size()));
  for (const auto& dictionary : header.dictionaries) {
    out.put<std::uint64_t>(dictionary.size());
    for (const auto& entry : dictionary) {
      out.put<std::uint64_t>(entry.key.size());
      out.run(entry.key);
      out.put<std::uint32_t>(entry.code);
    }
  }
  out.run(header.content_fingerprint);
  out.run(header.body_digest);
  out.put<std::uint32_t>(header.chunk_count);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(header.writer.size()));
  out.run(std::span(reinterpret_cast<const std::uint8_t*>(header.writer.data()), header.writer.size()));
  const auto digest = platform::blake3(out.bytes);
  out.run(digest);
  return std::move(out.bytes);
}

std::expected<AnnSegmentHeader, std::string> parse_ann_segment_header(std::span<const std::uint8_t> record) {
  if (record.size() < 32) return defect("truncated");
  const auto body = record.first(record.size() - 32);
  const auto digest = platform::blake3(body);
  if (!std::equal(digest.begin(), digest.end(), record.begin() + static_cast<std::ptrdiff_t>(body.size()))) {
    return defect("self-hash mismatch (corrupt)");
  }
  if (record.size() < 39) return defect("truncated");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), record.begin())) return defect("bad magic");
  In in(body.subspan(7));
  AnnSegmentHeader h;
  std::uint64_t max_row_id = 0;
  std::uint32_t filters = 0;
  if (!in.get(h.version) || !in.block(h.config_fingerprint) || !in.get(h.dim) || !in.get(h.metric) ||
      !in.get(h.point_count) || !in.get(max_row_id) || !in.get(h.root_page) || !in.get(h.root_writer) ||
      !in.get(h.vector_column) || !in.get(filters)) {
    return defect("truncated");
  }
  h.max_row_id = static_cast<std::int64_t>(max_row_id);
  std::string reason;
  if (filters > in.remaining() / 4) return defect("filter column count exceeds the header");
  if (!try_reserve(h.filter_columns, filters, reason)) return defect("filter column count is too large");
  for (std::uint32_t f = 0; f < filters; ++f) {
    std::uint32_t column = 0;
    in.get(column);
    h.filter_columns.push_back(column);
  }
  std::uint32_t dictionaries = 0;
  if (!in.get(dictionaries)) return defect("truncated");
  if (dictionaries != filters) return defect("dictionary count does not match filter columns");
  if (dictionaries > in.remaining() / 8) return defect("dictionary count exceeds the header");
  if (!try_reserve(h.dictionaries, dictionaries, reason)) return defect("dictionary count is too large");
  for (std::uint32_t d = 0; d < dictionaries; ++d) {
    std::uint64_t entries = 0;
    if (!in.get(entries)) return defect("truncated");
    if (entries > in.remaining() / 12) return defect("dictionary entry count exceeds the header");
    AnnSegmentDictionary dictionary;
    if (!try_reserve(dictionary, entries, reason)) return defect("dictionary entry count is too large");
    for (std::uint64_t i = 0; i < entries; ++i) {
      std::uint64_t key_length = 0;
      if (!in.get(key_length)) return defect("truncated");
      if (key_length > (in.remaining() < 4 ? 0 : in.remaining() - 4)) return defect("truncated");
      std::span<const std::uint8_t> key;
      std::uint32_t code = 0;
      if (!in.run(key_length, key) || !in.get(code)) return defect("truncated");
      if (i == (std::uint64_t{1} << 32)) return defect("dictionary has too many codes");
      if (code != static_cast<std::uint32_t>(i)) return defect("dictionary codes are not canonical");
      dictionary.push_back({{key.begin(), key.end()}, code});
    }
    std::unordered_set<std::string_view> keys;
    if (!try_allocation([&] { keys.reserve(dictionary.size()); }, reason)) return defect("dictionary key set is too large");
    for (const auto& entry : dictionary) {
      if (!keys.emplace(reinterpret_cast<const char*>(entry.key.data()), entry.key.size()).second) {
        return defect("dictionary contains duplicate keys");
      }
    }
    h.dictionaries.push_back(std::move(dictionary));
  }
  std::uint32_t writer_length = 0;
  std::span<const std::uint8_t> writer;
  if (!in.block(h.content_fingerprint) || !in.block(h.body_digest) || !in.get(h.chunk_count) ||
      !in.get(writer_length) || !in.run(writer_length, writer)) {
    return defect("truncated");
  }
  h.writer.assign(writer.begin(), writer.end());
  if (in.remaining() != 0) return defect("trailing bytes");
  return h;
}

std::string ann_segment_table_name(std::string_view table) { return "__annseg_" + std::string(table); }

std::array<std::uint8_t, 4> ann_segment_chunk_key(std::uint32_t chunk) {
  std::array<std::uint8_t, 4> key{};
  platform::store_be<std::uint32_t>(key, 0, chunk);
  return key;
}

std::uint64_t ann_segment_chunk_count(std::uint64_t body_length) {
  return body_length / kAnnSegmentChunkBytes + (body_length % kAnnSegmentChunkBytes != 0);
}

std::span<const std::uint8_t> ann_segment_chunk(std::span<const std::uint8_t> body, std::uint32_t chunk) {
  if (chunk == 0) return {};
  const std::uint64_t begin = std::uint64_t{chunk - 1} * kAnnSegmentChunkBytes;
  if (begin >= body.size()) return {};
  return body.subspan(begin, std::min<std::uint64_t>(kAnnSegmentChunkBytes, body.size() - begin));
}

}  // namespace roz::tavex
