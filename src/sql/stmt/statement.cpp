#include "sql/stmt/statement.h"

#include "sql/stmt/deep_copy.h"

namespace roz::sql {

Statement Statement::clone() const { return deep_copy(*this); }

}  // namespace roz::sql
