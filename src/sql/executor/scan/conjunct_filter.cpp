#include "sql/executor/scan/conjunct_filter.h"

#include <cstring>

#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/planner/access_path.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

// The encoded comparisons read a parameter from the statement's session,
// not from the parameters given here: those parts go to the bytes filter.
bool reads_a_parameter(const Expr& part) {
  const auto* b = part.get_if<Expr::BinaryOp>();
  return b != nullptr && (b->left->is<Expr::Parameter>() || b->right->is<Expr::Parameter>());
}

// A stored column = or <> a text; the comparison decodes the cell and
// compares its bytes, as this does.
bool text_equality(const CompiledComparison& c) {
  return c.place == ColumnPlace::StoredValue && !c.arithmetic && c.constant.kind() == ValueKind::Text &&
         (c.op == BinOp::Eq || c.op == BinOp::NotEq);
}

}  // namespace

std::optional<ConjunctFilter> ConjunctFilter::compile(const Expr& where, const TableSchema& table,
                                                      std::span<const Value> params) {
  ConjunctFilter filter;
  for (const Expr* part : split_conjuncts(where)) {
    if (!reads_a_parameter(*part)) {
      if (auto encoded = compile_key_value_predicate(*part, table)) {
        const auto* c = std::get_if<CompiledComparison>(&*encoded);
        if (c != nullptr && text_equality(*c)) {
          filter.parts_.emplace_back(TextEquality{std::string(c->constant.as_text()), c->stored_index,
                                                  c->op == BinOp::NotEq});
          continue;
        }
        filter.parts_.emplace_back(std::move(*encoded));
        continue;
      }
    }
    auto bytes = BytesFilter::compile(*part, table, params);
    if (!bytes) return std::nullopt;
    filter.parts_.emplace_back(std::move(*bytes));
  }
  return filter;
}

ConjunctFilter::Verdict ConjunctFilter::test(Bytes key, Bytes value) const {
  // Every part is tested, even after one rejects, so that a row the
  // general path would fail on is never decided here.
  bool accepted = true;
  for (const auto& part : parts_) {
    if (const auto* equality = std::get_if<TextEquality>(&part)) {
      auto located = locate_cell(value, equality->slot);
      // A row older than the column reads its DEFAULT: the general path's.
      if (!located || located->state == LocatedCell::State::Missing) return Verdict::Undecided;
      if (located->state == LocatedCell::State::Null) {
        accepted = false;
        continue;
      }
      if (located->cell.tag != kTagText) return Verdict::Undecided;
      const Bytes payload = located->cell.payload(value);
      // A text that does not decode is the general path's to report.
      if (!is_valid_utf8(payload)) return Verdict::Undecided;
      const std::string& text = equality->text;
      const bool equal =
          payload.size() == text.size() && (text.empty() || std::memcmp(payload.data(), text.data(), text.size()) == 0);
      accepted = accepted && equal != equality->negated;
      continue;
    }
    if (const auto* encoded = std::get_if<EncodedPredicate>(&part)) {
      auto passed = eval_key_value_predicate(*encoded, key, value);
      if (!passed) return Verdict::Undecided;
      accepted = accepted && *passed;
      continue;
    }
    auto verdict = std::get<BytesFilter>(part).test(key, value);
    if (!verdict || *verdict == Verdict::Undecided) return Verdict::Undecided;
    accepted = accepted && *verdict == Verdict::Accept;
  }
  return accepted ? Verdict::Accept : Verdict::Reject;
}

}  // namespace roz::sql
