#include "sql/parser/syntax_ddl.h"

// Equality and destruction reach into every part of the tree.
#include "sql/parser/syntax_tree.h"

#include <array>
#include <string_view>

namespace roz::sql::parser {

bool ColumnOption::operator==(const ColumnOption& o) const {
  return kind == o.kind && constraint_name == o.constraint_name && expr == o.expr &&
         nulls_distinct == o.nulls_distinct && ascending == o.ascending &&
         references == o.references && characteristics == o.characteristics && name == o.name &&
         comment == o.comment && generated_keyword == o.generated_keyword &&
         by_default == o.by_default && identity == o.identity &&
         same_tokens(identity_options, o.identity_options) && storage == o.storage &&
         auto_increment == o.auto_increment;
}

bool CreateTrigger::operator==(const CreateTrigger& o) const {
  return or_replace == o.or_replace && constraint_trigger == o.constraint_trigger &&
         name == o.name && period == o.period && events == o.events && table == o.table &&
         referenced_table == o.referenced_table && characteristics == o.characteristics &&
         referencing == o.referencing && for_each == o.for_each && each_keyword == o.each_keyword &&
         condition == o.condition && body_kind == o.body_kind && begin_end == o.begin_end &&
         statements == o.statements && procedure_keyword == o.procedure_keyword &&
         exec_name == o.exec_name && exec_args == o.exec_args;
}

std::string index_method_text(const Ident& method) {
  if (method.quote == 0) {
    static constexpr std::array<std::string_view, 7> kKnown = {"BTREE", "HASH", "GIN", "GIST",
                                                               "SPGIST", "BRIN", "BLOOM"};
    std::string upper;
    for (char c : method.value) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (auto known : kKnown) {
      if (upper == known) return upper;
    }
  }
  return method.value;
}

}  // namespace roz::sql::parser
