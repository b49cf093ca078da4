#include "sql-json-path/eval/datetime_methods.h"

#include <algorithm>
#include <limits>

#include "sql-json-path/datetime/datetime_recognition.h"
#include "sql-json-path/datetime/datetime_template.h"
#include "sql-json-path/datetime/datetime_text.h"
#include "sql-json-path/datetime/zone_offsets.h"

namespace roz::jsonpath {
namespace {

Sequence one(PathDatetime value) {
  Sequence out;
  out.push_back(JsonItem::datetime(std::move(value)));
  return out;
}

bool is_string_item(const JsonItem& item) { return !item.is_datetime() && item.json().is_string(); }

// The conversion from the recognised kind to the target: the value, an
// error (zone usage), or nothing when there is no conversion or it fails.
std::expected<std::optional<std::string>, Error> convert(const PathEvalContext& ctx, const PathDatetime& v,
                                                         DatetimeKind target) {
  using K = DatetimeKind;
  using Out = std::optional<std::string>;
  const sql::TimeZone& zone = *ctx.session_zone;
  const std::string_view text = v.text;
  auto usage = [&]() -> std::expected<void, Error> {
    if (ctx.use_tz) return {};
    return std::unexpected(Error::make(ErrorCode::TimeZoneUsageRequired, std::string(datetime_kind_name(v.kind)),
                                       std::string(datetime_kind_name(target))));
  };
  switch (v.kind) {
    case K::Date:
      if (target == K::Timestamp) {
        std::string ts = v.text + "T00:00:00";
        if (!parse_timestamp_micros(ts)) return Out();
        return Out(std::move(ts));
      }
      if (target == K::TimestampTz) {
        if (auto u = usage(); !u) return std::unexpected(u.error());
        auto offset = zone_offset_text(zone, ctx.current_date, text);
        if (!offset) return Out();
        return date_to_timestamp_tz(text, zone, *offset);
      }
      return Out();
    case K::Time:
      if (target != K::TimeTz) return Out();
      if (auto u = usage(); !u) return std::unexpected(u.error());
      if (auto offset = zone_offset_text(zone, ctx.current_date, text)) return Out(append_offset_text(text, *offset));
      return Out();
    case K::TimeTz: {
      if (target != K::Time) return Out();
      if (auto u = usage(); !u) return std::unexpected(u.error());
      auto suffix = offset_suffix_position(text);
      if (!suffix) return Out();
      return Out(std::string(text.substr(0, *suffix)));
    }
    case K::Timestamp: {
      const std::size_t t = text.find('T');
      if (target == K::Date) return Out(std::string(text.substr(0, t)));
      if (target == K::Time) {
        if (t == std::string_view::npos) return Out();
        return Out(std::string(text.substr(t + 1)));
      }
      if (target == K::TimestampTz) {
        if (auto u = usage(); !u) return std::unexpected(u.error());
        auto offset = zone_offset_text(zone, ctx.current_date, text);
        if (!offset) return Out();
        return timestamp_to_timestamp_tz(text, zone, *offset);
      }
      return Out();
    }
    case K::TimestampTz: {
      if (target != K::TimeTz) {
        if (auto u = require_zone_usage(ctx.use_tz, target); !u) return std::unexpected(u.error());
      }
      auto local = timestamp_tz_to_local(text, zone);
      if (!local) return Out();
      switch (target) {
        case K::Date:
          if (!date_in_range(local->local.date)) return Out();
          return Out(format_date_text(local->local.date));
        case K::Time: return Out(format_time_text(local->local.micros));
        case K::Timestamp:
          if (!timestamp_in_range(local->local.date, local->local.micros)) return Out();
          return Out(format_timestamp_text(local->local.date, local->local.micros));
        case K::TimeTz: return Out(time_tz_in_zone_text(local->local.micros, local->offset));
        default: return Out();
      }
    }
  }
  return Out();
}

}  // namespace

std::expected<Sequence, Error> eval_datetime_method(const PathEvalContext& ctx,
                                                    const std::optional<std::string>& template_text) {
  const JsonItem& item = *ctx.current;
  if (!is_string_item(item)) return std::unexpected(Error::make(ErrorCode::DatetimeNeedsString));
  auto value = template_text ? parse_datetime_template(item.json().as_string(), *template_text)
                             : recognize_datetime(item.json().as_string());
  if (!value) return std::unexpected(value.error());
  return one(std::move(*value));
}

std::expected<Sequence, Error> eval_datetime_cast(const PathEvalContext& ctx, const char* method_name,
                                                  DatetimeKind target, std::optional<std::int64_t> precision) {
  const JsonItem& item = *ctx.current;
  if (!is_string_item(item)) return std::unexpected(Error::make(ErrorCode::MethodNeedsString, method_name));
  std::optional<int> digits;
  if (precision) {
    if (*precision < std::numeric_limits<std::int32_t>::min() || *precision > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(Error::make(ErrorCode::TimePrecisionNotInteger, method_name));
    }
    digits = static_cast<int>(std::clamp<std::int64_t>(*precision, 0, 6));
  }
  const std::string& input = item.json().as_string();
  auto not_recognized = [&] {
    return std::unexpected(Error::make(ErrorCode::FormatNotRecognized, method_name, input));
  };
  auto value = recognize_datetime(input);
  if (!value) return not_recognized();
  if (value->kind != target) {
    auto converted = convert(ctx, *value, target);
    if (!converted) return std::unexpected(converted.error());
    if (!*converted) return not_recognized();
    value = PathDatetime{std::move(**converted), target};
  }
  if (digits) {
    auto rounded = round_datetime(*value, *digits);
    if (!rounded) return std::unexpected(rounded.error());
    value = std::move(*rounded);
  }
  return one(std::move(*value));
}

}  // namespace roz::jsonpath
