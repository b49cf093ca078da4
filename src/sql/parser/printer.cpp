#include "sql/parser/printer.h"

#include <utility>

#include "sql/parser/printer_internal.h"

namespace roz::sql::parser {
namespace {

template <class F>
std::string render(F&& f) {
  Printer p;
  f(p);
  return std::move(p.out);
}

}  // namespace

std::string to_sql(const Statement& s) { return render([&](Printer& p) { p.statement(s); }); }
std::string to_sql(const Query& q) { return render([&](Printer& p) { p.query(q); }); }
std::string to_sql(const Expr& e) { return render([&](Printer& p) { p.expr(e); }); }
std::string to_sql(const Value& v) { return render([&](Printer& p) { p.value(v); }); }
std::string to_sql(const DataType& t) { return render([&](Printer& p) { p.data_type(t); }); }
std::string to_sql(const Ident& i) { return render([&](Printer& p) { p.ident(i); }); }
std::string to_sql(const ObjectName& n) { return render([&](Printer& p) { p.name(n); }); }
std::string to_sql(const DateTimeField& f) { return render([&](Printer& p) { p.field(f); }); }
std::string to_sql(const SelectItem& i) { return render([&](Printer& p) { p.select_item(i); }); }
std::string to_sql(const AlterTableOperation& o) { return render([&](Printer& p) { p.alter_operation(o); }); }
std::string to_sql(const TableFactor& f) { return render([&](Printer& p) { p.table_factor(f); }); }

}  // namespace roz::sql::parser
