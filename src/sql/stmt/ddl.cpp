#include "sql/stmt/ddl.h"

#include <string>

namespace roz::sql {

std::optional<IndexKind> IndexKind::from_bytes(std::uint8_t tag, std::uint8_t param) {
  switch (tag) {
    case kBTreeTag:
      if (param == 0) return btree();
      return std::nullopt;
    case kGinTag:
      if (param <= static_cast<std::uint8_t>(GinOpClass::JsonbPathOps)) return IndexKind(tag, param);
      return std::nullopt;
    case kFtsTag:
      if (param <= kFtsEnglish) return IndexKind(tag, param);
      return std::nullopt;
    case kAnnTag:
      if (param <= static_cast<std::uint8_t>(AnnMetric::Cosine)) return IndexKind(tag, param);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<GinOpClass> IndexKind::gin_op_class() const {
  if (tag_ != kGinTag) return std::nullopt;
  return static_cast<GinOpClass>(param_);
}

std::optional<std::uint8_t> IndexKind::fts_config_id() const {
  if (tag_ != kFtsTag) return std::nullopt;
  return param_;
}

std::optional<AnnMetric> IndexKind::ann_metric() const {
  if (tag_ != kAnnTag) return std::nullopt;
  return static_cast<AnnMetric>(param_);
}

std::string IndexKind::debug_string() const {
  switch (tag_) {
    case kGinTag: return "Inverted(Gin(" + std::string(enum_name(static_cast<GinOpClass>(param_))) + "))";
    case kFtsTag: return "Inverted(Fts { config_id: " + std::to_string(param_) + " })";
    case kAnnTag: return "Inverted(Ann { metric: " + std::string(enum_name(static_cast<AnnMetric>(param_))) + " })";
    default: return "BTree";
  }
}

}  // namespace roz::sql
