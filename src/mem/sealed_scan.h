// The region scan of an encrypted region: one statement over every row of
// the region in id order and one batched key-store read, folded into the
// region's content fingerprint, with every row whose key is live handed to
// a visitor.
//
// The fingerprint is BLAKE3 over the tag "kestrix-annseg-sealed-fp-v3",
// the region id (i64), dimension (u16) and ANN metric byte, then per row:
// id (i64), blob length (u64), blob, live flag (u8) and, for a live row
// only, kind length (u64) and bytes, score and confidence (f32 bits),
// created_at (i64), immutable (u8) and expiry (u8 0, or u8 1 and i64); all
// little-endian. Any change to a blob, a key's liveness or a live atom's
// recall columns changes it; slot numbers do not enter it. A visitor that
// stops early does not change the digest: the rest is still hashed.
//
// `open_sealed_row` opens one sealed blob under its live wrapped key; the
// opened embedding, text and payload wipe themselves when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/engine.h"
#include "mem/sealed_ann_cache.h"
#include "platform/blake3.h"

namespace roz::mem {

// The index's metric byte of a region metric: 0 L2, 1 inner, 2 cosine.
std::uint8_t ann_metric_byte(Metric metric);
vector::Metric ann_metric(Metric metric);

struct SealedRowVisit {
  std::int64_t id = 0;
  std::string_view kind;
  std::span<const std::uint8_t> sealed;
  float score = 0.0f;
  float confidence = 0.0f;
  const crypto::WrappedKey* wrapped_key = nullptr;
  std::int64_t created_at = 0;
  bool immutable = false;
  std::optional<std::int64_t> expires_at;
};

// Answers whether visiting goes on.
using SealedRowVisitor = std::function<Result<bool>(const SealedRowVisit&)>;

struct SealedScan {
  platform::Blake3Digest fingerprint{};
  bool visiting = true;  // the visitor was still being called at the end
};

Result<SealedScan> fingerprint_sealed_rows(core::Database& database, sql::Connection& connection, const RegionHandle& handle,
                                           const buffer::SharedCancelToken& token, const SealedRowVisitor& visit);

struct OpenedSealedRow {
  std::vector<float> embedding;
  std::string text;
  sql::json::JsonValue payload;

  OpenedSealedRow() = default;
  OpenedSealedRow(OpenedSealedRow&&) noexcept = default;
  OpenedSealedRow& operator=(OpenedSealedRow&&) = delete;
  ~OpenedSealedRow();
};

Result<OpenedSealedRow> open_sealed_row(const RegionHandle& handle, const crypto::WrappedKey& wrapped_key,
                                        std::int64_t id, std::span<const std::uint8_t> blob);

// The cached recall fields of an opened atom; text and payload are moved in.
CachedSealedRow cached_sealed_row(std::string_view kind, std::string text, sql::json::JsonValue payload, float score,
                                  float confidence, std::int64_t created_at, bool immutable,
                                  std::optional<std::int64_t> expires_at);
// Replaces a cached row's payload (the old one wiped) and its cost.
void replace_cached_payload(CachedSealedRow& row, sql::json::JsonValue payload);

}  // namespace roz::mem
