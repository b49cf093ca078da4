#include "sql/parser/dialect.h"

namespace roz::sql::parser {

const Dialect& kestrix_dialect() {
  static constexpr Dialect kDialect{Dialect::Kind::Kestrix, false, false, false, false};
  return kDialect;
}

const Dialect& generic_dialect() {
  static constexpr Dialect kDialect{Dialect::Kind::Generic, true, true, true, true};
  return kDialect;
}

}  // namespace roz::sql::parser
