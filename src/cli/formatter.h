// The result formatter: every statement the shell runs ends in one call of
// `render_results`, which turns its result into one block of text in the
// current output mode (box, table, csv, json, line), footers included. The
// text never ends in a line feed; the caller adds one when it writes it, and
// writes nothing for an empty text. The formatter writes to no stream; it
// only asks whether standard output is a terminal, and how wide, to fit box
// and table output.
#pragma once

#include <string>
#include <string_view>

#include "cli/settings.h"
#include "sql/executor/execution_result.h"
#include "sql/json/json_value.h"
#include "sql/types/value.h"

namespace roz::cli {

std::string render_results(const sql::ExecutionResult& result, const ShellSettings& settings);

// The text of one value in box, table, csv and line output.
std::string cell_text(const sql::Value& value, std::string_view null_display);
// The shortest digits that read back as the same number, never in exponent
// form: 1.0 is "1", 1e20 a one and twenty zeros; "NaN", "inf", "-inf".
std::string plain_decimal(double value);
std::string plain_decimal(float value);
// CSV quoting of one field: quoted, with quotes doubled, when it holds a
// comma, a double quote, a line feed or a carriage return.
std::string csv_field(std::string_view text);
// The JSON form of one value in json output.
sql::json::JsonValue value_to_json(const sql::Value& value);
// A finite double as a JSON number: plain with at least one digit after the
// point for decimal exponents -5 to 15, else exponent notation (1e+16).
std::string json_number_text(double value);

}  // namespace roz::cli
