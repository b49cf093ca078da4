#include "sql/json/jsonb.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"
#include "platform/fatal.h"
#include "sql/json/json_number.h"
#include "sql/json/json_reader.h"
#include "sql/types/utf8.h"

namespace roz::sql::json {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::size_t head_size_for(std::uint64_t n) {
  if (n <= 11) return 1;
  if (n <= 0xFF) return 2;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFFULL) return 5;
  return 9;
}

std::string_view as_chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Appends bytes, block-wise with the flag read before each block when polled.
template <bool Polled>
std::expected<void, JsonError> append_bytes(JsonbBytes& out, const char* data, std::size_t n, CancelPoll* poll) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  if constexpr (Polled) {
    for (std::size_t done = 0; done < n;) {
      if (auto ok = poll->check(); !ok) return ok;
      const std::size_t piece = std::min(kCancelBlockBytes, n - done);
      out.insert(out.end(), p + done, p + done + piece);
      done += piece;
    }
  } else {
    out.insert(out.end(), p, p + n);
  }
  return {};
}

void append_u64(JsonbBytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  platform::store_le<std::uint64_t>(b, 0, v);
  out.insert(out.end(), b, b + 8);
}

// Two passes: the first measures every container's payload (in pre-order),
// the second writes heads and payloads straight into the output, so no
// container is built in a buffer of its own and copied into its parent.
template <bool Polled>
class Encoder {
 public:
  Encoder(JsonbBytes& out, CancelPoll* poll) : out_(out), poll_(poll) {}

  std::expected<void, JsonError> run(const JsonValue& doc) {
    const std::size_t start = out_.size();
    auto total = measure(doc, 0);
    if (!total) return std::unexpected(total.error());
    out_.reserve(start + *total);
    std::size_t next = 0;
    auto ok = emit(doc, next);
    if (!ok) out_.resize(start);
    return ok;
  }

 private:
  std::expected<std::uint64_t, JsonError> measure(const JsonValue& v, std::size_t depth) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool: return 1;
      case JsonValue::Kind::Number: return 9;
      case JsonValue::Kind::String: return head_size_for(v.as_string().size()) + v.as_string().size();
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object: break;
    }
    if (depth + 1 > kMaxJsonNesting) return std::unexpected(JsonError(JsonError::Code::NestingTooDeep));
    const std::size_t slot = sizes_.size();
    sizes_.push_back(0);
    std::uint64_t payload = 0;
    if (v.is_array()) {
      for (const JsonValue& e : v.as_array()) {
        auto n = measure(e, depth + 1);
        if (!n) return n;
        payload += *n;
      }
    } else {
      for (const JsonMember& m : v.as_object()) {
        auto n = measure(m.value, depth + 1);
        if (!n) return n;
        payload += head_size_for(m.key.size()) + m.key.size() + *n;
      }
    }
    sizes_[slot] = payload;
    return head_size_for(payload) + payload;
  }

  std::expected<void, JsonError> tick() {
    if constexpr (Polled) return poll_->tick();
    return {};
  }

  std::expected<void, JsonError> check() {
    if constexpr (Polled) return poll_->check();
    return {};
  }

  std::expected<void, JsonError> string_node(const std::string& s) {
    write_jsonb_head(JsonbType::String, s.size(), out_);
    return append_bytes<Polled>(out_, s.data(), s.size(), poll_);
  }

  std::expected<void, JsonError> emit(const JsonValue& v, std::size_t& next) {
    if (auto ok = tick(); !ok) return ok;
    switch (v.kind()) {
      case JsonValue::Kind::Null: out_.push_back(0x00); return {};
      case JsonValue::Kind::Bool: out_.push_back(v.as_bool() ? 0x10 : 0x20); return {};
      case JsonValue::Kind::Number: {
        const std::string& text = v.number_text();
        if (auto i = parse_int64_text(text)) {
          out_.push_back(0x30);
          append_u64(out_, static_cast<std::uint64_t>(*i));
          return {};
        }
        auto d = parse_finite_double(text);
        if (!d) return std::unexpected(JsonError::with_detail(JsonError::Code::UnsupportedNumber, text));
        out_.push_back(0x40);
        append_u64(out_, std::bit_cast<std::uint64_t>(*d));
        return {};
      }
      case JsonValue::Kind::String: return string_node(v.as_string());
      case JsonValue::Kind::Array: {
        write_jsonb_head(JsonbType::Array, sizes_[next++], out_);
        for (const JsonValue& e : v.as_array()) {
          if (auto ok = emit(e, next); !ok) return ok;
        }
        return {};
      }
      case JsonValue::Kind::Object: {
        // Members are kept sorted, so the flag reads around the key sort
        // collapse into one.
        if (auto ok = check(); !ok) return ok;
        write_jsonb_head(JsonbType::Object, sizes_[next++], out_);
        for (const JsonMember& m : v.as_object()) {
          if (auto ok = tick(); !ok) return ok;
          if (auto ok = string_node(m.key); !ok) return ok;
          if (auto ok = emit(m.value, next); !ok) return ok;
        }
        return {};
      }
    }
    return {};
  }

  JsonbBytes& out_;
  CancelPoll* poll_;
  std::vector<std::uint64_t> sizes_;
};

template <bool Polled>
class Decoder {
 public:
  explicit Decoder(CancelPoll* poll) : poll_(poll) {}

  std::expected<JsonValue, JsonError> node(Bytes bytes, std::size_t& pos, std::size_t depth) {
    if constexpr (Polled) {
      if (auto ok = poll_->tick(); !ok) return std::unexpected(ok.error());
    }
    auto head = read_jsonb_head(bytes.subspan(pos));
    if (!head) return std::unexpected(head.error());
    const Bytes payload = bytes.subspan(pos + head->header_size, static_cast<std::size_t>(head->payload_length));
    JsonValue out;
    switch (head->type) {
      case JsonbType::Null: break;
      case JsonbType::True: out = JsonValue::boolean(true); break;
      case JsonbType::False: out = JsonValue::boolean(false); break;
      case JsonbType::Integer:
        out = JsonValue::number(
            number_text_from_int(static_cast<std::int64_t>(platform::load_le<std::uint64_t>(payload))));
        break;
      case JsonbType::Real: {
        const double d = std::bit_cast<double>(platform::load_le<std::uint64_t>(payload));
        if (!std::isfinite(d)) return std::unexpected(JsonError(JsonError::Code::NonFiniteJsonbNumber));
        out = JsonValue::number(number_text_from_double(d));
        break;
      }
      case JsonbType::String: {
        auto str = string_payload(payload);
        if (!str) return std::unexpected(str.error());
        out = JsonValue::string(std::move(*str));
        break;
      }
      case JsonbType::Array: {
        if (depth + 1 > kMaxJsonNesting) return std::unexpected(JsonError(JsonError::Code::NestingTooDeep));
        // Elements gather on a stack shared by all levels and move into an
        // array of exactly their number.
        const std::size_t base = items_.size();
        for (std::size_t off = 0; off < payload.size();) {
          auto e = node(payload, off, depth + 1);
          if (!e) return e;
          items_.push_back(std::move(*e));
        }
        JsonArray items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                        std::make_move_iterator(items_.end()));
        items_.resize(base);
        out = JsonValue::array(std::move(items));
        break;
      }
      case JsonbType::Object: {
        if (depth + 1 > kMaxJsonNesting) return std::unexpected(JsonError(JsonError::Code::NestingTooDeep));
        const std::size_t base = members_.size();
        for (std::size_t off = 0; off < payload.size();) {
          auto key = key_node(payload, off, depth + 1);
          if (!key) return std::unexpected(key.error());
          auto value = node(payload, off, depth + 1);
          if (!value) return value;
          members_.push_back(JsonMember{std::move(*key), std::move(*value)});
        }
        std::vector<JsonMember> members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                                        std::make_move_iterator(members_.end()));
        members_.resize(base);
        out = JsonValue::object(JsonObject::from_members(std::move(members)));
        break;
      }
    }
    pos += head->extent();
    return out;
  }

 private:
  std::expected<std::string, JsonError> string_payload(Bytes payload) {
    if (!is_valid_utf8(as_chars(payload))) return std::unexpected(JsonError(JsonError::Code::JsonbStringNotUtf8));
    if constexpr (Polled) return json_string_from_bytes(as_chars(payload), *poll_);
    return std::string(as_chars(payload));
  }

  // A member key: a string node, read without building a JsonValue. Any
  // other node is decoded first (its own errors come first), then refused.
  std::expected<std::string, JsonError> key_node(Bytes bytes, std::size_t& pos, std::size_t depth) {
    JsonbHead head;
    if (peek_jsonb_head(bytes.subspan(pos), head) == JsonbHeadStatus::Ok && head.type == JsonbType::String) {
      if constexpr (Polled) {
        if (auto ok = poll_->tick(); !ok) return std::unexpected(ok.error());
      }
      auto key = string_payload(bytes.subspan(pos + head.header_size, static_cast<std::size_t>(head.payload_length)));
      if (key) pos += head.extent();
      return key;
    }
    auto other = node(bytes, pos, depth);
    if (!other) return std::unexpected(other.error());
    return std::unexpected(JsonError(JsonError::Code::JsonbObjectKeyNotString));
  }

  CancelPoll* poll_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

template <bool Polled>
std::expected<void, JsonError> scan_for_nul(const std::string& s, CancelPoll* poll) {
  std::size_t done = 0;
  do {
    if constexpr (Polled) {
      if (auto ok = poll->check(); !ok) return ok;
    }
    const std::size_t piece = Polled ? std::min(kCancelBlockBytes, s.size() - done) : s.size();
    if (std::memchr(s.data() + done, 0, piece) != nullptr) {
      return std::unexpected(JsonError(JsonError::Code::NulInJsonbString));
    }
    done += piece;
  } while (done < s.size());
  return {};
}

template <bool Polled>
std::expected<void, JsonError> check_strings(const JsonValue& v, CancelPoll* poll) {
  if constexpr (Polled) {
    if (auto ok = poll->tick(); !ok) return ok;
  }
  switch (v.kind()) {
    case JsonValue::Kind::String: return scan_for_nul<Polled>(v.as_string(), poll);
    case JsonValue::Kind::Array:
      for (const JsonValue& e : v.as_array()) {
        if (auto ok = check_strings<Polled>(e, poll); !ok) return ok;
      }
      return {};
    case JsonValue::Kind::Object:
      for (const JsonMember& m : v.as_object()) {
        if constexpr (Polled) {
          if (auto ok = poll->tick(); !ok) return ok;
        }
        if (auto ok = scan_for_nul<Polled>(m.key, poll); !ok) return ok;
        if (auto ok = check_strings<Polled>(m.value, poll); !ok) return ok;
      }
      return {};
    default: return {};
  }
}

}  // namespace

void write_jsonb_head(JsonbType type, std::uint64_t n, JsonbBytes& out) {
  const auto tag = static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4);
  const std::size_t size = head_size_for(n);
  if (size == 1) {
    out.push_back(static_cast<std::uint8_t>(tag | n));
    return;
  }
  const std::size_t ext = size - 1;
  const std::uint8_t nibble = ext == 1 ? 12 : ext == 2 ? 13 : ext == 4 ? 14 : 15;
  out.push_back(static_cast<std::uint8_t>(tag | nibble));
  for (std::size_t i = 0; i < ext; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

JsonError jsonb_head_error(JsonbHeadStatus status) {
  switch (status) {
    case JsonbHeadStatus::Empty: return JsonError(JsonError::Code::EmptyJsonb);
    case JsonbHeadStatus::InvalidTypeTag: return JsonError(JsonError::Code::InvalidJsonbTypeTag);
    case JsonbHeadStatus::TruncatedHeader: return JsonError(JsonError::Code::TruncatedJsonbHeader);
    case JsonbHeadStatus::PayloadTruncated: return JsonError(JsonError::Code::JsonbPayloadTruncated);
    case JsonbHeadStatus::Ok: break;
  }
  // Every caller passes a status it has just found to be a failure.
  platform::fatal("jsonb_head_error: no error to report");
}

std::expected<void, JsonError> encode_jsonb(const JsonValue& document, JsonbBytes& out, CancelPoll& poll) {
  if (!poll.has_token()) return encode_jsonb_uncancellable(document, out);
  return Encoder<true>(out, &poll).run(document);
}

std::expected<void, JsonError> encode_jsonb_uncancellable(const JsonValue& document, JsonbBytes& out) {
  return Encoder<false>(out, nullptr).run(document);
}

std::expected<JsonValue, JsonError> decode_jsonb(Bytes bytes, std::size_t& position, CancelPoll& poll) {
  if (poll.has_token()) return Decoder<true>(&poll).node(bytes, position, 0);
  return Decoder<false>(nullptr).node(bytes, position, 0);
}

std::expected<JsonValue, JsonError> decode_jsonb_document(Bytes bytes, CancelPoll& poll) {
  std::size_t pos = 0;
  auto doc = decode_jsonb(bytes, pos, poll);
  if (doc && pos != bytes.size()) return std::unexpected(JsonError(JsonError::Code::TrailingBytesInJsonb));
  return doc;
}

std::optional<std::size_t> first_jsonb_string_not_utf8(std::span<const std::uint8_t> bytes) {
  // Nodes lie one after another: a container's payload is its members, so
  // the walk steps into containers and over everything else.
  std::size_t at = 0;
  JsonbHead head;
  while (at < bytes.size() && peek_jsonb_head(bytes.subspan(at), head) == JsonbHeadStatus::Ok) {
    if (head.type == JsonbType::Array || head.type == JsonbType::Object) {
      at += head.header_size;
      continue;
    }
    if (head.type == JsonbType::String) {
      const auto payload = bytes.subspan(at + head.header_size, static_cast<std::size_t>(head.payload_length));
      if (const auto bad = first_invalid_utf8(payload)) return bad;
    }
    at += head.extent();
  }
  return std::nullopt;
}

std::expected<void, JsonError> check_jsonb_strings(const JsonValue& document, CancelPoll* poll) {
  if (poll != nullptr && poll->has_token()) return check_strings<true>(document, poll);
  return check_strings<false>(document, nullptr);
}

std::expected<JsonbBytes, JsonError> jsonb_from_text(std::string_view text, CancelPoll& poll) {
  auto doc = parse_json_text(text, poll);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = check_jsonb_strings(*doc, &poll); !ok) return std::unexpected(ok.error());
  JsonbBytes out;
  out.reserve(text.size());
  if (auto ok = encode_jsonb(*doc, out, poll); !ok) return std::unexpected(ok.error());
  if (auto ok = poll.check(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace roz::sql::json
