#include "mem/summarize.h"

#include <limits>
#include <map>

#include "mem/count.h"
#include "mem/read_frame.h"
#include "mem/read_limits.h"
#include "mem/sealed_atom.h"
#include "mem/streamed_read.h"
#include "mem/text_format.h"
#include "platform/secret.h"

namespace roz::mem {

namespace {

using sql::Value;

constexpr std::size_t kScanPage = 4096;
// What a page row and a kept kind hold besides the kind's bytes: the row's
// values (and a sealed row's key record); the kind's accumulator and map
// node.
constexpr std::uint64_t kRowBytes = 128;
constexpr std::uint64_t kKindBytes = 96;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

struct Accumulator {
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  double score_sum = 0.0;
  double confidence_sum = 0.0;
};

// Columns: id, kind, created_at, score, confidence.
Status aggregate(Accumulator& acc, const sql::Row& row, std::int64_t created_at) {
  auto score = decode_stored_f32(row[3]);
  if (!score) return std::unexpected(std::move(score.error()));
  auto confidence = decode_stored_f32(row[4]);
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  ++acc.count;
  acc.earliest = std::min(acc.earliest, created_at);
  acc.latest = std::max(acc.latest, created_at);
  acc.score_sum += static_cast<double>(*score);
  acc.confidence_sum += static_cast<double>(*confidence);
  return {};
}

void wipe_page(SummaryPage& page) {
  for (KindSummary& k : page.kinds) platform::secure_wipe(k.kind.data(), k.kind.capacity());
  if (page.next_after_kind) platform::secure_wipe(page.next_after_kind->data(), page.next_after_kind->capacity());
}

}  // namespace

Result<SummaryPage> build_summary_page(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                                       const SummaryRequest& request, std::int64_t now,
                                       const buffer::SharedCancelToken& token) {
  const std::string statement = format_text(
      "SELECT {} FROM {} WHERE region_id = $1 AND created_at > $2 AND (expires_at IS NULL OR expires_at > $3) AND id > "
      "$4 ORDER BY id LIMIT {}",
      handle.encrypted() ? "id, kind, created_at, score, confidence, key_slot, key_gen"
                         : "id, kind, created_at, score, confidence",
      handle.atom_table, kScanPage);
  std::map<std::string, Accumulator, std::less<>> kinds;
  std::uint64_t total = 0;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  // The digest holds one page of rows and at most `limit` + 1 kinds; the
  // rows it reads whole to take those few columns are passed over, whatever
  // their size (none of their content is answered).
  HeldBytes held;
  for (;;) {
    if (buffer::is_cancelled(token)) return interrupted();
    const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(request.since_micros),
                                Value::timestamp(now), Value::integer(cursor)};
    auto rows = [&] {
      const StreamedRead streamed(StreamedItems::AnySize);
      return run_query(connection, statement, parameters);
    }();
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) break;
    std::uint64_t page_bytes = 0;
    for (const sql::Row& row : rows->rows) {
      const std::uint64_t bytes = kRowBytes + (row[1].kind() == sql::ValueKind::Text ? row[1].as_text().size() : 0);
      if (auto holding = held.hold(bytes); !holding) return std::unexpected(std::move(holding.error()));
      page_bytes += bytes;
    }
    auto last = decode_stored_integer(rows->rows.back()[0]);
    if (!last) return std::unexpected(std::move(last.error()));
    cursor = *last;
    std::vector<bool> live(rows->rows.size(), true);
    if (handle.encrypted()) {
      auto records = read_atom_key_records_from_file(*memory.database(), rows->rows, 5, 6);
      if (!records) return std::unexpected(std::move(records.error()));
      live = std::move(*records);
    }
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (!live[i]) continue;
      const sql::Row& row = rows->rows[i];
      if (buffer::is_cancelled(token)) return interrupted();
      if (total == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(MemoryError::invalid("summary count overflow"));
      }
      auto kind = decode_stored_text_ref(row[1]);
      if (!kind) return std::unexpected(std::move(kind.error()));
      ++total;
      if (request.after_kind && *kind <= *request.after_kind) continue;
      auto it = kinds.find(*kind);
      if (it == kinds.end()) {
        // Full: only a kind below the largest gets in, in its place.
        if (kinds.size() > request.limit) {
          auto largest = std::prev(kinds.end());
          if (*kind > largest->first) continue;
          held.release(kKindBytes + largest->first.size());
          kinds.erase(largest);
        }
        if (auto holding = held.hold(kKindBytes + kind->size()); !holding) {
          return std::unexpected(std::move(holding.error()));
        }
        it = kinds.emplace(std::string(*kind), Accumulator{}).first;
        it->second.earliest = it->second.latest = std::numeric_limits<std::int64_t>::max();
      }
      auto created = decode_stored_timestamp(row[2]);
      if (!created) return std::unexpected(std::move(created.error()));
      if (it->second.count == 0) it->second.earliest = it->second.latest = *created;
      if (auto added = aggregate(it->second, row, *created); !added) return std::unexpected(std::move(added.error()));
    }
    held.release(page_bytes);
    if (rows->rows.size() < kScanPage) break;
  }
  SummaryPage page;
  page.total = total;
  if (kinds.size() > request.limit) {
    kinds.erase(std::prev(kinds.end()));
    page.next_after_kind = std::prev(kinds.end())->first;
  }
  for (const auto& [kind, acc] : kinds) {
    const auto count = static_cast<double>(acc.count);
    page.kinds.push_back(KindSummary{kind, acc.count, acc.earliest, acc.latest,
                                     static_cast<float>(acc.score_sum / count),
                                     static_cast<float>(acc.confidence_sum / count)});
  }
  return page;
}

Result<SummaryPage> Memory::summarize(std::string_view region, const SummaryRequest& request) {
  if (request.limit < 1 || request.limit > kMaxSummaryKinds) {
    return std::unexpected(MemoryError::invalid(
        format_text("summary limit must be in 1..={}, got {}", kMaxSummaryKinds, request.limit)));
  }
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::int64_t now = now_micros();
  SummaryPage page;
  auto read = read_region(*this, *handle, name, [&](sql::Connection& connection) -> Status {
    auto built = build_summary_page(*this, connection, *handle, request, now, token);
    if (!built) return std::unexpected(std::move(built.error()));
    page = std::move(*built);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  std::vector<std::uint64_t> lengths;
  for (const KindSummary& k : page.kinds) lengths.push_back(k.kind.size());
  if (page.next_after_kind) lengths.push_back(page.next_after_kind->size());
  if (auto charged = read_limits::charge_all(lengths); !charged) {
    wipe_page(page);
    return std::unexpected(std::move(charged.error()));
  }
  return page;
}

}  // namespace roz::mem
