#include "tavex-ann/segment/vector_segment.h"

#include <algorithm>
#include <bit>

#include "platform/bytes.h"

namespace roz::tavex {
namespace {

using Kind = SegmentError::Kind;
using buffer::CancelToken;

// Bytes copied or hashed between two polls of the cancellation token.
constexpr std::size_t kStep = 65536;
// Points or columns handled between two polls.
constexpr std::uint64_t kPointStep = 1024;
// Tag, length and digest of a section frame.
constexpr std::uint64_t kFrameBytes = 1 + 8 + 32;

struct Section {
  std::uint8_t tag;
  const char* name;
};

constexpr Section kGraph{1, "graph"};
constexpr Section kSq8{3, "sq8"};
constexpr Section kBinary{4, "binary"};
constexpr Section kTree{5, "tree"};
constexpr Section kIds{6, "ids"};
constexpr Section kAttrs{7, "attrs"};
constexpr Section kVectors{8, "vectors"};

bool cancelled(const CancelToken* cancel) { return buffer::is_cancelled(cancel); }

std::unexpected<SegmentError> stop() { return segment_failure(Kind::Cancelled); }

std::unexpected<SegmentError> inconsistent(const char* text) { return segment_failure(Kind::Inconsistent, text); }

// Elements of the stored arrays and their little-endian forms.
template <typename T>
void put(std::uint8_t* at, T value) {
  std::span<std::uint8_t> out(at, sizeof(T));
  if constexpr (std::is_same_v<T, float>) {
    platform::store_le<std::uint32_t>(out, 0, std::bit_cast<std::uint32_t>(value));
  } else if constexpr (sizeof(T) == 1) {
    out[0] = value;
  } else {
    platform::store_le<T>(out, 0, value);
  }
}

template <typename T>
T get(const std::uint8_t* at) {
  std::span<const std::uint8_t> in(at, sizeof(T));
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(platform::load_le<std::uint32_t>(in));
  } else if constexpr (sizeof(T) == 1) {
    return in[0];
  } else {
    return platform::load_le<T>(in);
  }
}

// The exact encoded length, summed with overflow checks.
class Length {
 public:
  void add(std::uint64_t bytes) { failed_ |= __builtin_add_overflow(total_, bytes, &total_); }
  void array(std::uint64_t count, std::uint64_t element) {
    std::uint64_t bytes = 0;
    failed_ |= __builtin_mul_overflow(count, element, &bytes);
    add(8);
    add(bytes);
  }
  bool failed() const { return failed_; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  bool failed_ = false;
};

// Appends to an output reserved for the whole segment.
class Writer {
 public:
  Writer(std::vector<std::uint8_t>& out, const CancelToken* cancel) : out_(out), cancel_(cancel) {}

  template <typename T>
  void scalar(T value) {
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    put<T>(out_.data() + at, value);
  }

  // A count and the elements, copied in steps of kStep bytes.
  template <typename T>
  bool array(std::span<const T> values) {
    scalar<std::uint64_t>(values.size());
    constexpr std::size_t per_step = kStep / sizeof(T);
    for (std::size_t begin = 0; begin < values.size(); begin += per_step) {
      if (cancelled(cancel_)) return false;
      const std::size_t end = std::min(values.size(), begin + per_step);
      const std::size_t at = out_.size();
      out_.resize(at + (end - begin) * sizeof(T));
      for (std::size_t i = begin; i < end; ++i) put<T>(out_.data() + at + (i - begin) * sizeof(T), values[i]);
    }
    return !cancelled(cancel_);
  }

  void begin(const Section& section) {
    out_.push_back(section.tag);
    length_at_ = out_.size();
    out_.resize(out_.size() + 8, 0);
  }

  // Writes the payload length into its place and appends the digest.
  bool end() {
    const std::size_t payload_at = length_at_ + 8;
    const std::uint64_t length = out_.size() - payload_at;
    platform::store_le<std::uint64_t>(out_, length_at_, length);
    auto digest = segment::blake3(std::span<const std::uint8_t>(out_.data() + payload_at, length), cancel_);
    if (!digest) return false;
    out_.insert(out_.end(), digest->begin(), digest->end());
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
  const CancelToken* cancel_;
  std::size_t length_at_ = 0;
};

SegmentResult<std::uint64_t> encoded_length(const AnnIndex& index, const CancelToken* cancel) {
  const auto& t = index.index();
  Length length;
  length.add(7 * kFrameBytes);
  length.add(8);
  length.array(t.graph.offsets().size(), 4);
  length.array(t.graph.neighbors().size(), 4);
  length.add(8);
  length.array(t.sq8.codes().size(), 1);
  length.array(t.sq8.mins().size(), 4);
  length.array(t.sq8.scales().size(), 4);
  length.add(16);
  length.array(t.binary.words().size(), 8);
  length.array(t.binary.signs().size(), 4);
  length.add(8);
  length.array(t.partition.split_order.size(), 8);
  length.add(8);
  for (const auto& cell : t.partition.cells) {
    if (cancelled(cancel)) return stop();
    length.array(cell.codes.size(), 4);
    length.array(cell.points.size(), 4);
  }
  length.add(19);
  length.array(t.medoids.size(), 4);
  length.array(t.point_cell.size(), 4);
  length.array(t.original_ids.size(), 4);
  length.array(index.row_ids().size(), 8);
  length.add(16);
  for (const auto& column : t.points.attributes()) {
    if (cancelled(cancel)) return stop();
    length.array(column.size(), 4);
  }
  length.add(8);
  length.array(t.points.vectors().size(), 4);
  if (length.failed()) return inconsistent("encoded segment length overflows usize");
  return length.total();
}

bool write_sections(const AnnIndex& index, Writer& w) {
  const auto& t = index.index();
  w.begin(kGraph);
  w.scalar<std::uint64_t>(t.graph.node_count());
  if (!w.array(t.graph.offsets()) || !w.array(t.graph.neighbors()) || !w.end()) return false;

  w.begin(kSq8);
  w.scalar<std::uint64_t>(t.sq8.dim());
  if (!w.array(t.sq8.codes()) || !w.array(t.sq8.mins()) || !w.array(t.sq8.scales()) || !w.end()) return false;

  w.begin(kBinary);
  w.scalar<std::uint64_t>(t.binary.code_words());
  w.scalar<std::uint64_t>(t.binary.block_size());
  if (!w.array(t.binary.words()) || !w.array(t.binary.signs()) || !w.end()) return false;

  w.begin(kTree);
  w.scalar<std::uint64_t>(t.partition.attribute_count);
  if (!w.array(std::span<const std::uint64_t>(t.partition.split_order))) return false;
  w.scalar<std::uint64_t>(t.partition.cells.size());
  for (const auto& cell : t.partition.cells) {
    if (!w.array(std::span<const std::uint32_t>(cell.codes)) || !w.array(std::span<const std::uint32_t>(cell.points))) {
      return false;
    }
  }
  if (!w.end()) return false;

  w.begin(kIds);
  w.scalar<std::uint64_t>(index.max_row_id());
  w.scalar<std::uint8_t>(static_cast<std::uint8_t>(index.metric()));
  w.scalar<std::uint16_t>(index.dim());
  w.scalar<std::uint64_t>(t.global_medoid);
  if (!w.array(std::span<const std::uint32_t>(t.medoids)) || !w.array(std::span<const std::uint32_t>(t.point_cell)) ||
      !w.array(std::span<const std::uint32_t>(t.original_ids)) || !w.array(index.row_ids()) || !w.end()) {
    return false;
  }

  w.begin(kAttrs);
  w.scalar<std::uint64_t>(t.points.attribute_count());
  w.scalar<std::uint64_t>(t.points.point_count());
  for (const auto& column : t.points.attributes()) {
    if (!w.array(std::span<const std::uint32_t>(column))) return false;
  }
  if (!w.end()) return false;

  w.begin(kVectors);
  w.scalar<std::uint64_t>(t.points.dim());
  return w.array(t.points.vectors()) && w.end();
}

// Reads one payload; every read checks the bytes left first.
class Payload {
 public:
  Payload(std::span<const std::uint8_t> bytes, const char* name, const CancelToken* cancel)
      : bytes_(bytes), name_(name), cancel_(cancel) {}

  std::uint64_t size() const { return bytes_.size(); }
  std::uint64_t remaining() const { return bytes_.size() - at_; }
  const char* name() const { return name_; }

  template <typename T>
  SegmentResult<T> scalar() {
    if (remaining() < sizeof(T)) return segment_failure(Kind::Truncated, name_);
    const T value = get<T>(bytes_.data() + at_);
    at_ += sizeof(T);
    return value;
  }

  // A count and its elements into `out`.
  template <typename T>
  SegmentResult<void> array(WipedVector<T>& out) {
    auto count = scalar<std::uint64_t>();
    if (!count) return std::unexpected(count.error());
    // Below these counts the byte size cannot overflow.
    constexpr std::uint64_t limit = sizeof(T) == 1   ? ~std::uint64_t{0}
                                    : sizeof(T) == 4 ? std::uint64_t{1} << 62
                                                     : std::uint64_t{1} << 61;
    if (*count >= limit || *count * sizeof(T) > remaining()) return segment_failure(Kind::Truncated, name_);
    return elements(out, *count, name_);
  }

  // `count` elements (already known to be present) into `out`.
  template <typename T>
  SegmentResult<void> elements(WipedVector<T>& out, std::uint64_t count, const char* allocation) {
    std::string reason;
    if (!try_reserve(out.get(), count, reason)) return segment_failure(Kind::AllocationFailed, allocation);
    constexpr std::size_t per_step = kStep / sizeof(T);
    for (std::uint64_t begin = 0; begin < count; begin += per_step) {
      if (cancelled(cancel_)) return stop();
      const std::uint64_t end = std::min<std::uint64_t>(count, begin + per_step);
      for (std::uint64_t i = begin; i < end; ++i) out.get().push_back(get<T>(bytes_.data() + at_ + i * sizeof(T)));
    }
    at_ += count * sizeof(T);
    if (cancelled(cancel_)) return stop();
    return {};
  }

  SegmentResult<void> finish() const {
    if (remaining() != 0) return segment_failure(Kind::TrailingData, name_);
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  const char* name_;
  const CancelToken* cancel_;
};

// Returns the error of a failed step.
#define SEGMENT_TRY(expr)                                                        \
  do {                                                                           \
    if (auto segment_ok = (expr); !segment_ok) return std::unexpected(segment_ok.error()); \
  } while (false)

// Binds `var` to the value of a step, or returns its error.
#define SEGMENT_TRY_ASSIGN(var, expr)                              \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

// Reads the frame of `section` at `at` and checks its digest.
SegmentResult<std::span<const std::uint8_t>> read_frame(std::span<const std::uint8_t> bytes, std::size_t& at,
                                                        const Section& section, const CancelToken* cancel) {
  if (at == bytes.size()) return segment_failure(Kind::Truncated, section.name);
  if (bytes[at] != section.tag) return std::unexpected(SegmentError::values(Kind::TagMismatch, section.tag, bytes[at]));
  const std::size_t left = bytes.size() - at - 1;
  if (left < 8) return segment_failure(Kind::Truncated, section.name);
  const auto length = platform::load_le<std::uint64_t>(bytes, at + 1);
  if (length > left - 8 || left - 8 - length < 32) return segment_failure(Kind::Truncated, section.name);
  const auto payload = bytes.subspan(at + 9, length);
  const auto stored = bytes.subspan(at + 9 + length, 32);
  auto digest = segment::blake3(payload, cancel);
  if (!digest) return std::unexpected(digest.error());
  if (!std::equal(digest->begin(), digest->end(), stored.begin())) return segment_failure(Kind::Corrupt, section.name);
  at += 9 + length + 32;
  return payload;
}

// Everything read so far; released (and zeroed) at once on failure.
struct Parts {
  std::uint64_t node_count = 0;
  WipedVector<std::uint32_t> offsets, neighbors;
  std::uint64_t sq8_dim = 0;
  WipedVector<std::uint8_t> codes;
  WipedVector<float> mins, scales;
  std::uint64_t code_words = 0, block_size = 0;
  WipedVector<std::uint64_t> words;
  WipedVector<float> signs;
  std::uint64_t attribute_count = 0;
  WipedVector<std::uint64_t> split_order;
  std::vector<PartitionCell> cells;
  std::uint64_t max_row_id = 0;
  std::uint8_t metric = 0;
  std::uint16_t dim = 0;
  std::uint64_t global_medoid = 0;
  WipedVector<std::uint32_t> medoids, point_cell, original_ids;
  WipedVector<std::uint64_t> row_ids;
  std::uint64_t column_length = 0;
  std::vector<WipedVector<std::uint32_t>> columns;
  std::uint64_t vector_dim = 0;
  WipedVector<float> vectors;
};

SegmentResult<void> read_graph(Payload p, Parts& parts) {
  if (p.size() < 8) return segment_failure(Kind::Truncated, p.name());
  parts.node_count = *p.scalar<std::uint64_t>();
  SEGMENT_TRY(p.array(parts.offsets));
  SEGMENT_TRY(p.array(parts.neighbors));
  SEGMENT_TRY(p.finish());
  if (parts.node_count == ~std::uint64_t{0} || parts.offsets.size() != parts.node_count + 1) {
    return inconsistent("graph offsets length != n+1");
  }
  return {};
}

SegmentResult<void> read_sq8(Payload p, Parts& parts) {
  if (p.size() < 8) return segment_failure(Kind::Truncated, p.name());
  parts.sq8_dim = *p.scalar<std::uint64_t>();
  SEGMENT_TRY(p.array(parts.codes));
  SEGMENT_TRY(p.array(parts.mins));
  SEGMENT_TRY(p.array(parts.scales));
  return p.finish();
}

SegmentResult<void> read_binary(Payload p, Parts& parts) {
  if (p.size() < 16) return segment_failure(Kind::Truncated, p.name());
  parts.code_words = *p.scalar<std::uint64_t>();
  parts.block_size = *p.scalar<std::uint64_t>();
  SEGMENT_TRY(p.array(parts.words));
  SEGMENT_TRY(p.array(parts.signs));
  return p.finish();
}

SegmentResult<void> read_tree(Payload p, Parts& parts, const CancelToken* cancel) {
  if (p.size() < 16) return segment_failure(Kind::Truncated, p.name());
  parts.attribute_count = *p.scalar<std::uint64_t>();
  const std::uint64_t splits = *p.scalar<std::uint64_t>();
  // Room for the split order and the cell count.
  if (splits > (p.size() < 24 ? 0 : (p.size() - 24) / 8)) {
    return segment_failure(Kind::CountExceedsPayload, "tree split order");
  }
  SEGMENT_TRY(p.elements(parts.split_order, splits, "tree split order"));
  SEGMENT_TRY_ASSIGN(cell_count, p.scalar<std::uint64_t>());
  if (cell_count > p.remaining() / 16) return segment_failure(Kind::CountExceedsPayload, "tree cells");
  std::string reason;
  if (!try_reserve(parts.cells, cell_count, reason)) return segment_failure(Kind::AllocationFailed, "tree cells");
  for (std::uint64_t c = 0; c < cell_count; ++c) {
    if (cancelled(cancel)) return stop();
    WipedVector<std::uint32_t> codes, points;
    SEGMENT_TRY(p.array(codes));
    SEGMENT_TRY(p.array(points));
    parts.cells.push_back({std::move(codes.get()), std::move(points.get())});
  }
  return p.finish();
}

SegmentResult<void> read_ids(Payload p, Parts& parts) {
  if (p.size() < 9) return segment_failure(Kind::Truncated, p.name());
  parts.max_row_id = *p.scalar<std::uint64_t>();
  parts.metric = *p.scalar<std::uint8_t>();
  if (parts.metric > 2) return std::unexpected(SegmentError::values(Kind::UnknownMetric, parts.metric));
  if (p.size() < 19) return segment_failure(Kind::Truncated, p.name());
  parts.dim = *p.scalar<std::uint16_t>();
  parts.global_medoid = *p.scalar<std::uint64_t>();
  if (parts.global_medoid >= (std::uint64_t{1} << 32)) return segment_failure(Kind::ValueOutOfRange, "global medoid");
  SEGMENT_TRY(p.array(parts.medoids));
  SEGMENT_TRY(p.array(parts.point_cell));
  SEGMENT_TRY(p.array(parts.original_ids));
  SEGMENT_TRY(p.array(parts.row_ids));
  return p.finish();
}

SegmentResult<void> read_attrs(Payload p, Parts& parts, const CancelToken* cancel) {
  if (p.size() < 16) return segment_failure(Kind::Truncated, p.name());
  const std::uint64_t count = *p.scalar<std::uint64_t>();
  parts.column_length = *p.scalar<std::uint64_t>();
  if (count > (p.size() - 16) / 8) return segment_failure(Kind::CountExceedsPayload, "attribute columns");
  std::string reason;
  if (!try_reserve(parts.columns, count, reason)) return segment_failure(Kind::AllocationFailed, "attribute columns");
  for (std::uint64_t c = 0; c < count; ++c) {
    if (cancelled(cancel)) return stop();
    parts.columns.emplace_back();
    SEGMENT_TRY(p.array(parts.columns.back()));
    if (parts.columns.back().size() != parts.column_length) return inconsistent("attr column length != n");
  }
  return p.finish();
}

SegmentResult<void> read_vectors(Payload p, Parts& parts) {
  if (p.size() < 8) return segment_failure(Kind::Truncated, p.name());
  parts.vector_dim = *p.scalar<std::uint64_t>();
  SEGMENT_TRY(p.array(parts.vectors));
  return p.finish();
}

// The row ids, read in original-id order, ascend strictly and end at the
// stored maximum: the numbering of AnnIndex::build.
SegmentResult<void> check_row_id_order(const Parts& parts, const CancelToken* cancel) {
  const std::uint64_t n = parts.column_length;
  WipedVector<std::uint64_t> ordered;
  std::vector<std::uint8_t> seen;
  std::string reason;
  if (!try_resize(ordered.get(), n, reason)) return segment_failure(Kind::AllocationFailed, "external row-id order");
  if (!try_resize(seen, n, reason)) return segment_failure(Kind::AllocationFailed, "original-id permutation");
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kPointStep == 0 && cancelled(cancel)) return stop();
    const std::uint32_t v = parts.original_ids[i];
    if (v >= n || seen[v]) return inconsistent("original ids are not a permutation of 0..n");
    seen[v] = 1;
    ordered[v] = parts.row_ids[i];
  }
  for (std::uint64_t i = 1; i < n; ++i) {
    if (i % kPointStep == 0 && cancelled(cancel)) return stop();
    if (ordered[i] == ordered[i - 1]) return std::unexpected(SegmentError::values(Kind::DuplicateRowId, ordered[i]));
    if (ordered[i] < ordered[i - 1]) return inconsistent("external row ids do not follow original-id order");
  }
  if (n > 0 && ordered[n - 1] != parts.max_row_id) {
    return std::unexpected(SegmentError::values(Kind::SnapshotMismatch, parts.max_row_id, ordered[n - 1]));
  }
  return {};
}

SegmentResult<void> cross_check(const Parts& parts) {
  const std::uint64_t n = parts.column_length;
  std::uint64_t values = 0;
  if (__builtin_mul_overflow(n, std::uint64_t{parts.dim}, &values)) return inconsistent("n*dim overflows usize");
  if (parts.vector_dim != parts.dim) return inconsistent("vector section dimension disagrees with ids dimension");
  if (parts.vectors.size() != values) {
    return std::unexpected(SegmentError::values(Kind::RehydratedLength, parts.vectors.size(), values));
  }
  if (parts.row_ids.size() != n || parts.original_ids.size() != n || parts.point_cell.size() != n) {
    return inconsistent("id arrays disagree on n");
  }
  if (n >= (std::uint64_t{1} << 32)) return inconsistent("point count exceeds u32 ids");
  return {};
}

template <typename T>
std::vector<T> take(WipedVector<T>& values) {
  return std::move(values.get());
}

}  // namespace

namespace segment {

SegmentResult<platform::Blake3Digest> blake3(std::span<const std::uint8_t> bytes, const CancelToken* cancel) {
  platform::Blake3Hasher hasher;
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    if (cancelled(cancel)) return stop();
    hasher.update(bytes.subspan(at, std::min(kStep, bytes.size() - at)));
  }
  if (cancelled(cancel)) return stop();
  return hasher.finalize();
}

}  // namespace segment

SegmentResult<WipedVector<std::uint8_t>> VectorSegment::encode(const AnnIndex& index, const CancelToken* cancel) {
  if (cancelled(cancel)) return stop();
  auto length = encoded_length(index, cancel);
  if (!length) return std::unexpected(length.error());
  // Zeroed over its whole reservation when it goes, whatever happened.
  WipedVector<std::uint8_t> out;
  std::string reason;
  if (*length > out.get().max_size() || !try_reserve(out.get(), *length, reason)) {
    return segment_failure(Kind::AllocationFailed, "encode output");
  }
  if (cancelled(cancel)) return stop();
  Writer writer(out.get(), cancel);
  if (!write_sections(index, writer) || cancelled(cancel)) return stop();
  return out;
}

SegmentResult<DecodedSegment> VectorSegment::decode(std::span<const std::uint8_t> bytes, const CancelToken* cancel) {
  if (cancelled(cancel)) return stop();
  Parts parts;
  std::size_t at = 0;
  auto frame = [&](const Section& section) { return read_frame(bytes, at, section, cancel); };
  SEGMENT_TRY_ASSIGN(graph, frame(kGraph));
  SEGMENT_TRY(read_graph(Payload(graph, kGraph.name, cancel), parts));
  SEGMENT_TRY_ASSIGN(sq8, frame(kSq8));
  SEGMENT_TRY(read_sq8(Payload(sq8, kSq8.name, cancel), parts));
  SEGMENT_TRY_ASSIGN(binary, frame(kBinary));
  SEGMENT_TRY(read_binary(Payload(binary, kBinary.name, cancel), parts));
  SEGMENT_TRY_ASSIGN(tree, frame(kTree));
  SEGMENT_TRY(read_tree(Payload(tree, kTree.name, cancel), parts, cancel));
  SEGMENT_TRY_ASSIGN(ids, frame(kIds));
  SEGMENT_TRY(read_ids(Payload(ids, kIds.name, cancel), parts));
  SEGMENT_TRY_ASSIGN(attrs, frame(kAttrs));
  SEGMENT_TRY(read_attrs(Payload(attrs, kAttrs.name, cancel), parts, cancel));
  SEGMENT_TRY_ASSIGN(vectors, frame(kVectors));
  if (at != bytes.size()) return segment_failure(Kind::TrailingData, "body");
  SEGMENT_TRY(read_vectors(Payload(vectors, kVectors.name, cancel), parts));
  SEGMENT_TRY(cross_check(parts));
  SEGMENT_TRY(check_row_id_order(parts, cancel));

  if (cancelled(cancel)) return stop();
  DecodedSegment out;
  auto graph_parts = CsrGraph::from_parts(take(parts.offsets), take(parts.neighbors), parts.node_count);
  if (!graph_parts) return std::unexpected(SegmentError::wrap(graph_parts.error()));
  out.graph = std::move(*graph_parts);
  if (cancelled(cancel)) return stop();
  auto sq8_parts = Sq8Codes::from_parts(take(parts.codes), take(parts.mins), take(parts.scales), parts.sq8_dim);
  if (!sq8_parts) return std::unexpected(SegmentError::wrap(sq8_parts.error()));
  out.sq8 = std::move(*sq8_parts);
  if (cancelled(cancel)) return stop();
  auto binary_parts = BinaryCodes::validate(take(parts.words), parts.code_words, take(parts.signs), parts.block_size);
  if (!binary_parts) return std::unexpected(SegmentError::wrap(binary_parts.error()));
  out.binary = std::move(*binary_parts);
  if (cancelled(cancel)) return stop();
  auto tree_parts = PartitionTree::validate(std::move(parts.cells), take(parts.split_order), parts.attribute_count,
                                            parts.column_length);
  if (!tree_parts) return std::unexpected(SegmentError::wrap(tree_parts.error()));
  out.partition = std::move(*tree_parts);
  if (cancelled(cancel)) return stop();

  std::string reason;
  if (!try_reserve(out.attribute_columns, parts.columns.size(), reason)) {
    return segment_failure(Kind::AllocationFailed, "decoded attributes");
  }
  for (std::size_t c = 0; c < parts.columns.size(); ++c) {
    if (c % kPointStep == 0 && cancelled(cancel)) return stop();
    out.attribute_columns.push_back(take(parts.columns[c]));
  }
  if (cancelled(cancel)) return stop();
  out.medoids = take(parts.medoids);
  out.point_cell = take(parts.point_cell);
  out.original_ids = take(parts.original_ids);
  out.row_ids = take(parts.row_ids);
  out.vectors = std::move(parts.vectors);
  out.max_row_id = parts.max_row_id;
  out.point_count = parts.column_length;
  out.global_medoid = static_cast<std::uint32_t>(parts.global_medoid);
  out.dim = parts.dim;
  out.metric = parts.metric;
  return out;
}

#undef SEGMENT_TRY
#undef SEGMENT_TRY_ASSIGN

}  // namespace roz::tavex
