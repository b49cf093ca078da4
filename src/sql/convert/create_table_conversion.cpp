#include "sql/convert/create_table_conversion.h"

#include <string>

#include "sql/convert/expr_conversion.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/convert/object_name.h"
#include "sql/convert/operators_and_types.h"
#include "sql/parser/printer.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

ForeignKeyAction action_of(const std::optional<p::ReferentialAction>& action) {
  if (!action) return ForeignKeyAction::NoAction;
  switch (*action) {
    case p::ReferentialAction::NoAction: return ForeignKeyAction::NoAction;
    case p::ReferentialAction::Restrict: return ForeignKeyAction::Restrict;
    case p::ReferentialAction::Cascade: return ForeignKeyAction::Cascade;
    case p::ReferentialAction::SetNull: return ForeignKeyAction::SetNull;
    case p::ReferentialAction::SetDefault: return ForeignKeyAction::SetDefault;
  }
  return ForeignKeyAction::NoAction;
}

ForeignKeyDef make_foreign_key(std::vector<std::string> columns, const p::ForeignKeyReference& ref,
                          const p::ConstraintCharacteristics& characteristics) {
  ForeignKeyDef fk;
  fk.columns = std::move(columns);
  fk.foreign_table = ascii_lower(join_object_name(ref.table));
  fk.referred_columns = lowercase_ident_list(ref.columns);
  fk.on_delete = action_of(ref.on_delete);
  fk.on_update = action_of(ref.on_update);
  fk.deferrable = characteristics.deferrable == true;
  fk.initially_deferred = characteristics.initially_deferred == true;
  return fk;
}

struct ConvertedCheck {
  Expr expr;
  std::string sql;
};

Converted<ConvertedCheck> convert_check(const p::Expr& e) {
  std::string sql = p::to_sql(e);
  ROZ_CV_TRY(expr, convert_expr(e));
  if (contains_subquery(expr)) return refuse_unsupported("subquery in CHECK constraint");
  ROZ_CV_CHECK(reject_outside_one_row(expr, "CHECK constraints", true));
  return ConvertedCheck{std::move(expr), std::move(sql)};
}

Converted<void> convert_generated(const p::ColumnOption& option, ColumnSpec& spec) {
  if (option.identity || !option.expr) {
    return refuse_unsupported("identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement");
  }
  std::string sql = p::to_sql(*option.expr);
  ROZ_CV_TRY(expr, convert_expr(*option.expr));
  ROZ_CV_CHECK(reject_window_and_aggregate(*option.expr, "GENERATED"));
  if (contains_subquery(expr)) return refuse_unsupported("subquery in GENERATED expression");
  ROZ_CV_CHECK(reject_outside_one_row(expr, "GENERATED", true));
  ROZ_CV_CHECK(reject_volatile(expr, "GENERATED expression"));
  spec.generated_sql = std::move(sql);
  spec.generated_expr = std::move(expr);
  spec.generated_kind = option.storage == p::ColumnOption::Storage::Stored ? GeneratedKind::Stored
                                                                           : GeneratedKind::Virtual;
  return {};
}

// The plain column names of a table-level UNIQUE or PRIMARY KEY; anything
// else would declare a key the table cannot enforce.
Converted<std::vector<std::string>> key_column_names(const std::vector<p::Expr>& columns, std::string_view kind) {
  std::vector<std::string> names;
  for (const p::Expr& column : columns) {
    const auto* id = column.get_if<p::Identifier>();
    if (!id) {
      return refuse_unsupported(std::string(kind) + " constraint over an expression or qualified name: " +
                                p::to_sql(column));
    }
    names.push_back(id->ident.value);
  }
  return names;
}

Converted<void> convert_table_constraint(const p::TableConstraint& c, CreateTableStmt& out) {
  std::optional<std::string> name;
  if (c.name) name = c.name->value;
  switch (c.kind) {
    case p::TableConstraint::Kind::Unique: {
      if (c.nulls_distinct == false) return refuse_unsupported("UNIQUE NULLS NOT DISTINCT");
      ROZ_CV_TRY(names, key_column_names(c.columns, "UNIQUE"));
      std::vector<std::string> lowered;
      for (const std::string& n : names) lowered.push_back(ascii_lower(n));
      if (!lowered.empty()) out.unique_indices.push_back(UniqueIndexDef{std::move(name), std::move(lowered)});
      return {};
    }
    case p::TableConstraint::Kind::PrimaryKey: {
      ROZ_CV_TRY(names, key_column_names(c.columns, "PRIMARY KEY"));
      for (std::string& n : names) {
        for (ColumnSpec& spec : out.columns) {
          if (spec.name != n) continue;
          spec.is_primary_key = true;
          spec.nullable = false;
          break;
        }
        out.primary_key.push_back(std::move(n));
      }
      return {};
    }
    case p::TableConstraint::Kind::ForeignKey: {
      ForeignKeyDef fk = make_foreign_key(lowercase_ident_list(c.fk_columns), c.references, c.characteristics);
      fk.name = std::move(name);
      out.foreign_keys.push_back(std::move(fk));
      return {};
    }
    case p::TableConstraint::Kind::Check: {
      ROZ_CV_TRY(check, convert_check(*c.check));
      out.check_constraints.push_back(TableCheckConstraint{std::move(name), std::move(check.expr), std::move(check.sql)});
      return {};
    }
    case p::TableConstraint::Kind::Index:
      // KEY / INDEX definitions of other dialects.
      return {};
  }
  return {};
}

}  // namespace

Converted<ConvertedColumn> convert_column_def(const parser::ColumnDef& column) {
  ConvertedColumn out;
  ColumnSpec& spec = out.spec;
  spec.name = column.name.value;
  ROZ_CV_TRY(type, convert_data_type(column.data_type));
  spec.data_type = type;
  bool has_default = false;
  std::optional<Collation> collation;
  using K = p::ColumnOption::Kind;
  for (const p::ColumnOption& option : column.options) {
    switch (option.kind) {
      case K::Null: spec.nullable = true; break;
      case K::NotNull: spec.nullable = false; break;
      case K::Default: {
        std::string sql = p::to_sql(*option.expr);
        ROZ_CV_TRY(expr, convert_expr(*option.expr));
        // Refused now, or every later write that takes the default would fail.
        if (contains_subquery(expr)) return refuse_unsupported("subquery in DEFAULT expression");
        ROZ_CV_CHECK(reject_outside_one_row(expr, "DEFAULT expressions", false));
        spec.default_sql = std::move(sql);
        spec.default_expr = std::move(expr);
        has_default = true;
        break;
      }
      case K::PrimaryKey:
        out.primary_key = true;
        spec.nullable = false;
        break;
      case K::Unique:
        if (option.nulls_distinct == false) return refuse_unsupported("UNIQUE NULLS NOT DISTINCT");
        out.unique = true;
        break;
      case K::References:
        out.foreign_key = make_foreign_key({ascii_lower(spec.name)}, option.references, option.characteristics);
        break;
      case K::Check: {
        ROZ_CV_TRY(check, convert_check(*option.expr));
        spec.check_sql = std::move(check.sql);
        spec.check_expr = std::move(check.expr);
        break;
      }
      case K::Collate: {
        ROZ_CV_TRY(c, lookup_collation(option.name));
        collation = c;
        break;
      }
      case K::Generated: ROZ_CV_CHECK(convert_generated(option, spec)); break;
      case K::CharacterSet:
      case K::Comment:
      case K::OnUpdate:
      case K::AutoIncrement: break;
    }
  }
  if (spec.generated_kind) {
    if (has_default) return refuse_unsupported("DEFAULT and GENERATED cannot be combined");
    if (out.primary_key) return refuse_unsupported("GENERATED column cannot be PRIMARY KEY");
  }
  if (spec.data_type.kind == ValueKind::Interval) {
    if (collation) return refuse_unsupported("collations are not supported by type " + spec.data_type.to_string());
    spec.collation = Collation::IntervalLength;
  } else {
    spec.collation = collation.value_or(Collation::Binary);
  }
  spec.is_primary_key = out.primary_key;
  return out;
}

Converted<CreateTableStmt> convert_create_table(const parser::CreateTable& create) {
  CreateTableStmt out;
  out.name = join_object_name(create.name);
  out.temporary = create.temporary != p::CreateTable::Temp::None;
  out.if_not_exists = create.if_not_exists;
  out.strict = create.strict;
  // These forms take their columns from elsewhere; a table made of the
  // written definitions alone would silently lose them.
  if (create.query) return refuse_unsupported("CREATE TABLE ... AS");
  if (create.like) return refuse_unsupported("CREATE TABLE ... LIKE");
  if (create.clone) return refuse_unsupported("CREATE TABLE ... CLONE");
  for (const p::ColumnDef& column : create.columns) {
    ROZ_CV_TRY(converted, convert_column_def(column));
    if (converted.primary_key) out.primary_key.push_back(converted.spec.name);
    if (converted.foreign_key) out.foreign_keys.push_back(std::move(*converted.foreign_key));
    if (converted.unique && !converted.primary_key) {
      out.unique_indices.push_back(UniqueIndexDef{std::nullopt, {ascii_lower(converted.spec.name)}});
    }
    out.columns.push_back(std::move(converted.spec));
  }
  for (const p::TableConstraint& c : create.constraints) ROZ_CV_CHECK(convert_table_constraint(c, out));
  return out;
}

}  // namespace roz::sql
