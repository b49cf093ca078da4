// What a person is shown of a SQL error: its message, except that memory
// that ran out below it is told by what was being done alone, as the
// Python module raises it.
#pragma once

#include <string>

#include "io/shown_message.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::string shown_message(const SqlError& error);

}  // namespace roz::sql
