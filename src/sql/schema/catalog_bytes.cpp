#include "sql/schema/catalog_bytes.h"

#include <limits>

#include "platform/bytes.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

SqlError field_too_long() { return SqlError::invalid_value("schema metadata field exceeds 65535 bytes or entries"); }

}  // namespace

SqlError truncated_schema_metadata() { return SqlError::invalid_value("truncated schema metadata"); }

std::expected<std::span<const std::uint8_t>, SqlError> CatalogValueReader::take(std::size_t n) {
  if (n > remaining()) return std::unexpected(truncated_schema_metadata());
  auto out = bytes_.subspan(offset_, n);
  offset_ += n;
  return out;
}

std::expected<std::uint8_t, SqlError> CatalogValueReader::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(std::move(b.error()));
  return (*b)[0];
}

std::expected<std::uint16_t, SqlError> CatalogValueReader::u16() {
  auto b = take(2);
  if (!b) return std::unexpected(std::move(b.error()));
  return platform::load_le<std::uint16_t>(*b);
}

std::expected<std::uint32_t, SqlError> CatalogValueReader::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(std::move(b.error()));
  return platform::load_le<std::uint32_t>(*b);
}

std::expected<std::uint64_t, SqlError> CatalogValueReader::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(std::move(b.error()));
  return platform::load_le<std::uint64_t>(*b);
}

std::expected<std::string, SqlError> CatalogValueReader::text(std::size_t n, const SqlError& truncated) {
  if (n > remaining()) return std::unexpected(truncated);
  auto b = take(n);
  return txn::name_text(*b);
}

std::expected<std::string, SqlError> CatalogValueReader::str16() {
  auto n = u16();
  if (!n) return std::unexpected(std::move(n.error()));
  return text(*n, truncated_schema_metadata());
}

std::expected<std::string, SqlError> CatalogValueReader::str32() {
  auto n = u32();
  if (!n) return std::unexpected(std::move(n.error()));
  return text(*n, truncated_schema_metadata());
}

std::expected<std::optional<std::string>, SqlError> CatalogValueReader::opt_str16() {
  auto s = str16();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*s));
}

void CatalogValueWriter::u16(std::uint16_t v) {
  const std::size_t at = out_.size();
  out_.resize(at + 2);
  platform::store_le(std::span<std::uint8_t>(out_), at, v);
}

void CatalogValueWriter::u32(std::uint32_t v) {
  const std::size_t at = out_.size();
  out_.resize(at + 4);
  platform::store_le(std::span<std::uint8_t>(out_), at, v);
}

void CatalogValueWriter::u64(std::uint64_t v) {
  const std::size_t at = out_.size();
  out_.resize(at + 8);
  platform::store_le(std::span<std::uint8_t>(out_), at, v);
}

std::expected<void, SqlError> CatalogValueWriter::count16(std::size_t n) {
  if (n > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(field_too_long());
  u16(static_cast<std::uint16_t>(n));
  return {};
}

std::expected<void, SqlError> CatalogValueWriter::str16(std::string_view text) {
  if (auto ok = count16(text.size()); !ok) return ok;
  out_.insert(out_.end(), text.begin(), text.end());
  return {};
}

std::expected<void, SqlError> CatalogValueWriter::str32(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(SqlError::invalid_value("schema metadata text exceeds 4294967295 bytes"));
  }
  u32(static_cast<std::uint32_t>(text.size()));
  out_.insert(out_.end(), text.begin(), text.end());
  return {};
}

std::expected<void, SqlError> CatalogValueWriter::opt_str16(const std::optional<std::string>& text) {
  return str16(text ? std::string_view(*text) : std::string_view());
}

}  // namespace roz::sql
