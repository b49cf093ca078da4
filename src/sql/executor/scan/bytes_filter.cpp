#include "sql/executor/scan/bytes_filter.h"

#include "sql/encoding/row_format.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

// The text of a literal or of a parameter of the statement.
std::optional<std::string> constant_text(const Expr& e, std::span<const Value> params) {
  if (const auto* literal = e.get_if<Expr::Literal>()) {
    if (literal->value.kind() == ValueKind::Text) return std::string(literal->value.as_text());
    return std::nullopt;
  }
  if (const auto* p = e.get_if<Expr::Parameter>()) {
    if (p->number == 0 || p->number > params.size() || params[p->number - 1].kind() != ValueKind::Text) {
      return std::nullopt;
    }
    return std::string(params[p->number - 1].as_text());
  }
  return std::nullopt;
}

}  // namespace

std::optional<BytesFilter> BytesFilter::compile(const Expr& where, const TableSchema& table,
                                                std::span<const Value> params) {
  BytesFilter filter;
  if (const auto* like = where.get_if<Expr::Like>()) {
    const auto* column = like->expr->get_if<Expr::Column>();
    if (column == nullptr) return std::nullopt;
    const auto position = table.find_column(column->name);
    if (!position) return std::nullopt;
    const ColumnDef& def = table.columns()[*position];
    if (def.data_type.kind != ValueKind::Text || def.generated_kind == GeneratedKind::Virtual) return std::nullopt;
    const auto slot = stored_slot(table, *position);
    const auto pattern = constant_text(*like->pattern, params);
    if (!slot || !pattern || pattern->size() > kMaxLikePatternBytes) return std::nullopt;
    std::optional<char32_t> escape;
    if (like->escape) {
      const auto text = constant_text(*like->escape, params);
      // One ASCII character; anything else is left to the evaluator.
      if (!text || text->size() != 1 || static_cast<unsigned char>((*text)[0]) >= 0x80) return std::nullopt;
      escape = static_cast<char32_t>((*text)[0]);
    }
    filter.like_ = Like{LikePattern(*pattern, escape), *slot, like->negated};
    return filter;
  }
  const auto resolver = table.resolver();
  const FilterNode node = compile_filter_node(where, *resolver);
  const FilterNode* root = &node;
  filter.program_ = IntegerRowProgram::compile(std::span<const FilterNode* const>(&root, 1), table, params);
  if (!filter.program_) return std::nullopt;
  return filter;
}

std::expected<BytesFilter::Verdict, SqlError> BytesFilter::test(Bytes key, Bytes value) const {
  if (program_) {
    auto accepted = program_->accepts(key, value);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (!*accepted) return Verdict::Undecided;
    return **accepted ? Verdict::Accept : Verdict::Reject;
  }
  auto located = locate_cell(value, like_->slot);
  if (!located) return Verdict::Undecided;
  if (located->state == LocatedCell::State::Null) return Verdict::Reject;
  // Only a well-formed text is matched here: the general path reports what
  // is wrong with anything else.
  if (located->state != LocatedCell::State::Present || located->cell.tag != kTagText) return Verdict::Undecided;
  const Bytes payload = located->cell.payload(value);
  if (!is_valid_utf8(payload)) return Verdict::Undecided;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return like_->pattern.matches(text) != like_->negated ? Verdict::Accept : Verdict::Reject;
}

}  // namespace roz::sql
