#include "sql-json-path/datetime/path_datetime.h"

namespace roz::jsonpath {

std::string_view datetime_kind_name(DatetimeKind kind) {
  switch (kind) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time";
    case DatetimeKind::TimeTz: return "timetz";
    case DatetimeKind::Timestamp: return "timestamp";
    case DatetimeKind::TimestampTz: return "timestamptz";
  }
  return "date";
}

std::string_view datetime_type_name(DatetimeKind kind) {
  switch (kind) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time without time zone";
    case DatetimeKind::TimeTz: return "time with time zone";
    case DatetimeKind::Timestamp: return "timestamp without time zone";
    case DatetimeKind::TimestampTz: return "timestamp with time zone";
  }
  return "date";
}

}  // namespace roz::jsonpath
