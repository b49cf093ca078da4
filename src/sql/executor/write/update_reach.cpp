#include "sql/executor/write/update_reach.h"

#include <algorithm>
#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_references.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

class Reach {
 public:
  Reach(const TableSchema& table, std::span<const std::size_t> changed) : table_(table), changed_(table.columns().size()) {
    for (std::size_t p : changed) {
      if (p < changed_.size()) changed_[p] = true;
    }
    for (const ColumnDef& c : table.columns()) {
      if (c.generated_kind) changed_[c.position] = true;
    }
  }

  bool column(std::size_t position) const { return position >= changed_.size() || changed_[position]; }

  bool named(std::string_view name) const {
    const auto position = table_.find_column(name);
    return !position || column(*position);
  }

  bool expression(const Expr* e) const {
    if (e == nullptr) return false;
    if (contains_subquery(*e)) return true;
    bool reached = false;
    for_each_column_reference(*e, [&](const Expr& reference) {
      if (const auto* bare = reference.get_if<Expr::Column>()) {
        reached = reached || named(bare->name);
      } else if (const auto* qualified = reference.get_if<Expr::QualifiedColumn>()) {
        reached = reached || named(qualified->column);
      } else {
        reached = true;
      }
    });
    return reached;
  }

  bool index(const IndexDef& index) const {
    if (expression(index.predicate_expr.get())) return true;
    for (const IndexKey& key : index.keys) {
      if (const auto* c = std::get_if<IndexKeyColumn>(&key)) {
        if (column(c->position)) return true;
      } else if (expression(std::get<IndexKeyExpression>(key).expr.get())) {
        return true;
      }
    }
    if (index.kind.tag() == IndexKind::kAnnTag) {
      // Its row ids are the key, so a key move reaches it as well.
      for (std::size_t p : table_.key_positions()) {
        if (column(p)) return true;
      }
    }
    return std::any_of(index.ann_filter_cols.begin(), index.ann_filter_cols.end(),
                       [&](std::uint16_t p) { return column(p); });
  }

  // An enabled UPDATE trigger fires unless its column list misses every
  // assigned column.
  bool trigger(const TriggerDef& t, std::span<const std::size_t> assigned) const {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) return false;
    for (const TriggerEvent& e : t.events) {
      const auto* update = e.get_if<TriggerEvent::Update>();
      if (update == nullptr) continue;
      if (update->columns.empty()) return true;
      for (const std::string& name : update->columns) {
        for (std::size_t p : assigned) {
          if (p >= table_.columns().size() || equals_ignoring_ascii_case(table_.columns()[p].name, name)) return true;
        }
      }
    }
    return false;
  }

 private:
  const TableSchema& table_;
  std::vector<bool> changed_;
};

bool children_reached(const SchemaCache& schema, std::string_view parent, const Reach& reach) {
  for (const FkChild& child : schema.fk_children(parent)) {
    const TableSchema* referring = schema.get_table(child.table);
    if (referring == nullptr || child.foreign_key >= referring->foreign_keys.size()) return true;
    const auto& referred = referring->foreign_keys[child.foreign_key].referred_columns;
    // No list: the parent's primary key, which a direct rewrite never assigns.
    for (const std::string& name : referred) {
      if (reach.named(name)) return true;
    }
  }
  return false;
}

}  // namespace

bool update_reaches_table_parts(const TableSchema& table, std::span<const std::size_t> changed) {
  const Reach reach(table, changed);
  for (const IndexDef& index : table.indexes) {
    if (reach.index(index)) return true;
  }
  for (const ColumnDef& c : table.columns()) {
    if (reach.expression(c.check_expr.get())) return true;
  }
  for (const StoredCheckConstraint& check : table.check_constraints) {
    if (check.expr == nullptr || reach.expression(check.expr.get())) return true;
  }
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (std::any_of(fk.columns.begin(), fk.columns.end(), [&](std::uint16_t p) { return reach.column(p); })) {
      return true;
    }
  }
  return false;
}

bool update_reaches_beyond_row(const SchemaCache& schema, const TableSchema& table, std::string_view written_name,
                               std::span<const std::size_t> changed) {
  if (update_reaches_table_parts(table, changed)) return true;
  const Reach reach(table, changed);
  if (children_reached(schema, table.name, reach)) return true;
  if (!equals_ignoring_ascii_case(written_name, table.name) && children_reached(schema, ascii_lower(written_name), reach)) {
    return true;
  }
  for (const TriggerDef& t : triggers_for(schema, table.name)) {
    if (reach.trigger(t, changed)) return true;
  }
  return false;
}

}  // namespace roz::sql
