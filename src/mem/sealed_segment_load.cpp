#include "mem/sealed_segment_load.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "crypto/key_wrap.h"
#include "crypto/seal.h"
#include "mem/sealed_scan.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_segment_inner.h"
#include "mem/text_format.h"
#include "platform/bytes.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/segment/ann_segment_header.h"
#include "tavex-ann/segment/vector_segment.h"

namespace roz::mem {
namespace {

constexpr std::uint32_t kMaxChunks = 65536;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// A refusal, unless the token tripped: then the load was cancelled.
Result<SealedSegmentLoad> refuse(std::string reason, const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  return SealedSegmentLoad(SealedSegmentRefused{std::move(reason)});
}

std::string_view state_name(core::SlotState state) {
  switch (state) {
    case core::SlotState::Free: return "Empty";
    case core::SlotState::Live: return "Live";
    case core::SlotState::Tombstone: return "Tombstone";
  }
  return "Empty";
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The vectors of the rehydration, zeroed when dropped unless handed over.
struct VectorBuffer {
  std::vector<float> values;
  ~VectorBuffer() { platform::secure_wipe(values.data(), values.capacity() * sizeof(float)); }
};

}  // namespace

Result<SealedSegmentLoad> load_sealed_segment(core::Database& database, const RegionHandle& handle,
                                              sql::Connection& connection, const AtomTableVersion& version,
                                              const buffer::SharedCancelToken& token) {
  auto binding = read_sealed_segment_binding(connection, handle.region_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return SealedSegmentLoad(SealedSegmentMissing{});
  const SealedSegmentBinding& bound = **binding;
  const auto sealed_id = static_cast<std::uint64_t>(bound.id);
  const auto generation = static_cast<std::uint64_t>(bound.gen);

  const std::uint32_t slots[] = {bound.slot};
  auto records = database.key_stores().read_atom_slots(slots);
  if (!records) return refuse("slot read: " + records.error().message(), token);
  const core::KeyRecord& record = records->front();
  if (record.state != core::SlotState::Live || record.id != sealed_id || record.gen != generation) {
    return refuse(format_text("slot mismatch: state={} owner={} (want {}) gen={} (want {})", state_name(record.state),
                              record.id, sealed_id, record.gen, generation),
                  token);
  }

  const std::string table = sealed_segment_table_name(handle.region_id, handle.atom_table);
  platform::SecretBuffer sealed;
  {
    txn::ReadTxn read = database.begin_read();
    auto count_row = read.get(bytes_of(table), tavex::ann_segment_chunk_key(0));
    if (!count_row || !*count_row) return refuse("chunk count row missing", token);
    const std::vector<std::uint8_t>& c = **count_row;
    if (c.size() != 4) return refuse("chunk count malformed", token);
    const std::uint32_t count = platform::load_le<std::uint32_t>(c);
    if (count == 0 || count > kMaxChunks) return refuse("chunk count implausible", token);
    for (std::uint32_t i = 1; i <= count; ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto chunk = read.get(bytes_of(table), tavex::ann_segment_chunk_key(i));
      if (!chunk || !*chunk) return refuse("chunk missing", token);
      sealed.insert(sealed.end(), (*chunk)->begin(), (*chunk)->end());
    }
    if (buffer::is_cancelled(token)) return interrupted();
  }

  auto segment_key = crypto::unwrap_key(handle.region_key->bytes(), record.wrapped_key);
  if (!segment_key) return refuse("segment key unwrap failed", token);
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(segment_key->bytes());
  segment_key->wipe();
  auto plaintext = crypto::seal::open(keys, sealed_id, sealed);
  keys.zeroize();
  if (!plaintext) {
    std::fprintf(stderr,
                 "kestrix-mem: sealed ANN segment for region %lld failed authenticated decryption (corrupt); "
                 "rebuilding from scan\n",
                 static_cast<long long>(handle.region_id));
    return refuse("authenticated decryption failed", token);
  }
  if (buffer::is_cancelled(token)) return interrupted();

  auto inner = decode_sealed_inner(*plaintext, token.get());
  platform::SecretBuffer().swap(*plaintext);
  if (!inner) {
    if (std::holds_alternative<InnerParseFailure>(inner.error())) return refuse("inner parse/decode failed", token);
    const tavex::SegmentError& error = std::get<tavex::SegmentError>(inner.error());
    if (error.kind == tavex::SegmentError::Kind::Cancelled || error.kind == tavex::SegmentError::Kind::AllocationFailed) {
      return std::unexpected(segment_error_to_memory_error(error));
    }
    return refuse("inner segment decode failed: " + error.to_string(), token);
  }
  if (tavex::AnnBuildParams::fixed(ann_metric(handle.metric)).fingerprint() != inner->config_fingerprint) {
    return refuse("tavex config changed since the segment was built", token);
  }

  const std::vector<std::uint64_t>& row_ids = inner->segment.row_ids;
  const auto positions = tavex::segment::row_positions(row_ids);
  const std::uint64_t n = row_ids.size();
  const std::size_t dim = handle.dim;
  VectorBuffer vectors;
  vectors.values.assign(dim * n, 0.0f);
  std::uint64_t filled = 0;
  bool unknown = false;
  auto cache = std::make_shared<SealedAnnCache>();
  auto scan = fingerprint_sealed_rows(database, connection, handle, token, [&](const SealedRowVisit& row) -> Result<bool> {
    const auto at = positions.find(static_cast<std::uint64_t>(row.id));
    if (at == positions.end()) {
      unknown = true;
      return false;
    }
    auto opened = open_sealed_row(handle, *row.wrapped_key, row.id, row.sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->embedding.size() != dim) {
      return failure(MemoryError::DimMismatch{"sealed ANN", handle.dim, opened->embedding.size()});
    }
    for (std::size_t i = 0; i < dim; ++i) {
      if (!std::isfinite(opened->embedding[i])) {
        return std::unexpected(MemoryError::invalid(format_text(
            "{} embedding for region '{}' has a non-finite component at index {}", "stored", "sealed ANN", i)));
      }
    }
    if (handle.metric == Metric::Cosine &&
        std::all_of(opened->embedding.begin(), opened->embedding.end(), [](float x) { return x == 0.0f; })) {
      cache->zero_vector_ids.insert(row.id);
    }
    std::memcpy(vectors.values.data() + static_cast<std::size_t>(at->second) * dim, opened->embedding.data(),
                dim * sizeof(float));
    ++filled;
    cache->rows.erase(row.id);
    cache->rows.emplace(row.id, cached_sealed_row(row.kind, std::move(opened->text), std::move(opened->payload),
                                                  row.score, row.confidence, row.created_at, row.immutable,
                                                  row.expires_at));
    return true;
  });
  if (!scan) return std::unexpected(std::move(scan.error()));
  const bool fp_match = scan->fingerprint == inner->content_fingerprint;
  if (!fp_match || unknown || filled != n) {
    return refuse(format_text("stale: unknown={} fp_match={} filled={}/{}", unknown ? "true" : "false",
                              fp_match ? "true" : "false", filled, n),
                  token);
  }
  auto digest = tavex::segment::blake3(sealed, token.get());
  if (!digest) return std::unexpected(segment_error_to_memory_error(digest.error()));
  if (vectors.values.size() != dim * n) return refuse("sealed ANN vector rehydration shape changed", token);
  auto index = tavex::DecodedSegment::rehydrate(std::move(inner->segment), std::move(vectors.values), filled);
  if (!index) return refuse("into_index: " + index.error().to_string(), token);
  if (buffer::is_cancelled(token)) return interrupted();
  auto now = resolve_atom_table(database, handle.atom_table);
  if (!now) return std::unexpected(std::move(now.error()));
  if (!(*now == version)) return refuse("atom table changed while the sealed segment was loaded", token);
  cache->index = std::move(*index);
  cache->kinds = std::move(inner->kinds);
  cache->segment_b3 = *digest;
  return SealedSegmentLoad(std::move(cache));
}

}  // namespace roz::mem
