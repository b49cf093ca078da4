// The one text form of every value: what the shell prints, what CAST(... AS
// TEXT) and concatenation produce, what JSON conversion writes for dates and
// times.
//
// `format_value` is the display form and never fails: damaged JSONB, tsvector
// or tsquery bytes show as a placeholder ("<invalid jsonb>"). `value_to_text`
// is the conversion to a TEXT value: NULL becomes the empty text, a blob its
// bare hexadecimal digits, and damaged binary data an error. The cancellable
// variant polls a cancellation flag while it renders JSONB, tsvectors,
// tsqueries and arrays, the only kinds whose text can be long to produce.
//
// Reals are written exactly when whole (3.0, 1e23 as
// 99999999999999991611392.0) and otherwise in the shortest positional form
// that reads back as the same double (0.30000000000000004, 0.0000001).
// Dates and timestamps are proleptic Gregorian with astronomical years shown
// the usual way round: year 0 is "0001 BC". Timestamps are shown in UTC.
// Every formatter appends to the caller's buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

using json::CancelFlag;

void format_value(const Value& value, std::string& out);
std::string format_value(const Value& value);

std::expected<std::string, SqlError> value_to_text(const Value& value);
std::expected<std::string, SqlError> value_to_text_cancellable(const Value& value, const CancelFlag* cancel);

// The kind formatters.
void format_integer(std::int64_t value, std::string& out);
void format_real(double value, std::string& out);
void format_time(std::int64_t micros, std::string& out);
void format_date(std::int32_t days, std::string& out);
void format_timestamp(std::int64_t micros, std::string& out);
void format_interval(std::int32_t months, std::int32_t days, std::int64_t micros, std::string& out);

std::string format_integer(std::int64_t value);
std::string format_real(double value);
std::string format_time(std::int64_t micros);
std::string format_date(std::int32_t days);
std::string format_timestamp(std::int64_t micros);
std::string format_interval(std::int32_t months, std::int32_t days, std::int64_t micros);

// JSONB bytes as compact JSON text; the whole input must be one document.
std::expected<std::string, SqlError> render_jsonb_text(std::span<const std::uint8_t> bytes);
std::expected<std::string, SqlError> render_jsonb_text_cancellable(std::span<const std::uint8_t> bytes,
                                                                   const CancelFlag* cancel);

// 'cat':1A,3 'dog':2 from the tsvector byte form.
std::expected<std::string, SqlError> format_tsvector(std::span<const std::uint8_t> bytes, const CancelFlag* cancel);

// 'cat':*A & ('a' | 'b') from the tsquery byte form (the full-text layer's
// decoder and renderer).
std::expected<std::string, SqlError> format_tsquery_text(std::span<const std::uint8_t> bytes,
                                                         const CancelFlag* cancel);

// {1,"a b",NULL,{2}}: texts quoted with \ and " escaped, NULL bare, braces
// included.
std::expected<std::string, SqlError> format_array_text(std::span<const Value> elements, const CancelFlag* cancel);

}  // namespace roz::sql
