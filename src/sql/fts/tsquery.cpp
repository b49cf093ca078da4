#include "sql/fts/tsquery.h"

#include "core/utf8_text.h"
#include "platform/bytes.h"
#include "sql/fts/fts_errors.h"
#include "sql/types/utf8.h"

namespace roz::sql::fts {

TsQueryTree TsQueryNode::lexeme(std::string text, bool prefix, std::uint8_t weights) {
  auto node = std::make_unique<TsQueryNode>();
  node->op = TsQueryOp::Lexeme;
  node->text = std::move(text);
  node->prefix = prefix;
  node->weights = weights;
  return node;
}

TsQueryTree TsQueryNode::binary(TsQueryOp op, TsQueryTree left, TsQueryTree right) {
  auto node = std::make_unique<TsQueryNode>();
  node->op = op;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

TsQueryTree TsQueryNode::negation(TsQueryTree operand) {
  auto node = std::make_unique<TsQueryNode>();
  node->op = TsQueryOp::Not;
  node->left = std::move(operand);
  return node;
}

TsQueryTree TsQueryNode::phrase(TsQueryTree left, TsQueryTree right, std::uint16_t distance) {
  auto node = binary(TsQueryOp::Phrase, std::move(left), std::move(right));
  node->distance = distance;
  return node;
}

bool TsQueryNode::operator==(const TsQueryNode& other) const {
  if (op != other.op) return false;
  const auto same = [](const TsQueryTree& a, const TsQueryTree& b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b);
  };
  switch (op) {
    case TsQueryOp::Lexeme: return text == other.text && prefix == other.prefix && weights == other.weights;
    case TsQueryOp::Not: return same(left, other.left);
    case TsQueryOp::Phrase:
      if (distance != other.distance) return false;
      [[fallthrough]];
    case TsQueryOp::And:
    case TsQueryOp::Or: return same(left, other.left) && same(right, other.right);
  }
  return false;
}

namespace {

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const CancelFlag* cancel) : bytes_(bytes), cancel_(cancel) {}

  std::expected<TsQueryTree, SqlError> node(std::size_t depth) {
    if (depth > kMaxQueryDepth || count_ >= kMaxQueryNodes) return std::unexpected(tsquery_complexity_limit());
    if (cancel_ != nullptr && (count_ & 0xFF) == 0 && cancel_->load(std::memory_order_relaxed)) {
      return std::unexpected(SqlError::interrupted());
    }
    ++count_;
    if (offset_ >= bytes_.size()) return std::unexpected(truncated_tsquery());
    const std::uint8_t tag = bytes_[offset_++];
    switch (tag) {
      case 0: {
        if (left() < 2) return std::unexpected(truncated_tsquery_lex());
        const std::size_t length = platform::load_le<std::uint16_t>(bytes_, offset_);
        offset_ += 2;
        if (left() < length + 2) return std::unexpected(truncated_tsquery_lex_body());
        std::string text(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
        offset_ += length;
        const std::uint8_t weights = bytes_[offset_++];
        const bool prefix = (bytes_[offset_++] & 1) != 0;
        return TsQueryNode::lexeme(std::move(text), prefix, weights);
      }
      case 1:
      case 2: {
        auto l = node(depth + 1);
        if (!l) return l;
        auto r = node(depth + 1);
        if (!r) return r;
        return TsQueryNode::binary(static_cast<TsQueryOp>(tag), std::move(*l), std::move(*r));
      }
      case 3: {
        auto operand = node(depth + 1);
        if (!operand) return operand;
        return TsQueryNode::negation(std::move(*operand));
      }
      case 4: {
        if (left() < 2) return std::unexpected(truncated_phrase_distance());
        const std::uint16_t distance = platform::load_le<std::uint16_t>(bytes_, offset_);
        offset_ += 2;
        auto l = node(depth + 1);
        if (!l) return l;
        auto r = node(depth + 1);
        if (!r) return r;
        return TsQueryNode::phrase(std::move(*l), std::move(*r), distance);
      }
      default: return std::unexpected(unknown_tsquery_tag(tag));
    }
  }

  bool at_end() const { return offset_ == bytes_.size(); }

 private:
  std::size_t left() const { return bytes_.size() - offset_; }

  std::span<const std::uint8_t> bytes_;
  const CancelFlag* cancel_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;
};

constexpr std::string_view kWeightLetters = "ABCD";

// Binding strengths of the operators in the text, loosest first.
int priority(TsQueryOp op) {
  switch (op) {
    case TsQueryOp::Or: return 1;
    case TsQueryOp::And: return 2;
    case TsQueryOp::Phrase: return 3;
    case TsQueryOp::Not:
    case TsQueryOp::Lexeme: return 4;
  }
  return 4;
}

struct Renderer {
  TsQueryTextStyle style;
  FtsPoll* poll;
  std::string& out;

  std::expected<void, SqlError> lexeme(const TsQueryNode& node) {
    if (style.strict_utf8) {
      ROZ_FTS_CHECK(append_quoted_lexeme(node.text, "TSQUERY", out));
    } else {
      append_quoted_lexeme_lossy(node.text, out);
    }
    if (!node.prefix && node.weights == 0) return {};
    out.push_back(':');
    if (node.prefix) out.push_back('*');
    for (int bit = 3; bit >= 0; --bit) {
      if ((node.weights >> bit) & 1) out.push_back(kWeightLetters[3 - bit]);
    }
    return {};
  }

  // `parent` is the operator the node is an operand of, `right` whether it
  // is the right operand.
  std::expected<void, SqlError> node(const TsQueryNode& n, const TsQueryNode* parent, bool right) {
    if (poll != nullptr) ROZ_FTS_CHECK(poll->step());
    if (n.op == TsQueryOp::Lexeme) return lexeme(n);
    const int own = priority(n.op);
    bool bracketed = false;
    if (parent != nullptr) {
      bracketed = own < priority(parent->op) || (n.op == TsQueryOp::Phrase && parent->op == TsQueryOp::Phrase && right);
      // The reader takes "!" over a whole phrase chain and a phrase
      // operand as a single lexeme or brackets.
      bracketed = bracketed || (n.op == TsQueryOp::Not && parent->op == TsQueryOp::Phrase);
      bracketed = bracketed || (style.keep_shape && right && n.op == parent->op);
    }
    if (bracketed) out += "( ";
    if (n.op == TsQueryOp::Not) {
      out.push_back('!');
      ROZ_FTS_CHECK(node(*n.left, &n, false));
    } else {
      ROZ_FTS_CHECK(node(*n.left, &n, false));
      if (n.op == TsQueryOp::Or) out += " | ";
      else if (n.op == TsQueryOp::And) out += " & ";
      else out += n.distance == 1 ? " <-> " : " <" + std::to_string(n.distance) + "> ";
      ROZ_FTS_CHECK(node(*n.right, &n, true));
    }
    if (bracketed) out += " )";
    return {};
  }
};

std::expected<void, SqlError> render(const TsQueryNode& node, FtsPoll* poll, std::string& out) {
  return Renderer{TsQueryTextStyle{}, poll, out}.node(node, nullptr, false);
}

}  // namespace

std::expected<TsQueryTree, SqlError> decode_tsquery(std::span<const std::uint8_t> bytes) {
  return decode_tsquery_cancellable(bytes, nullptr);
}

std::expected<TsQueryTree, SqlError> decode_tsquery_cancellable(std::span<const std::uint8_t> bytes,
                                                                const CancelFlag* cancel) {
  Decoder decoder(bytes, cancel);
  auto root = decoder.node(1);
  if (!root) return root;
  if (!decoder.at_end()) return std::unexpected(trailing_tsquery_bytes());
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  return root;
}

void append_quoted_lexeme_lossy(std::string_view lexeme, std::string& out) {
  const std::string text = core::utf8_lossy({reinterpret_cast<const std::uint8_t*>(lexeme.data()), lexeme.size()});
  append_quoted_text(text, out);
}

void append_quoted_text(std::string_view text, std::string& out) {
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
}

std::expected<void, SqlError> append_quoted_lexeme(std::string_view lexeme, std::string_view kind, std::string& out) {
  if (const auto bad = first_invalid_utf8(lexeme)) {
    return std::unexpected(SqlError::invalid_value(std::string(kind) + " lexeme is not valid UTF-8 at byte " +
                                                   std::to_string(*bad)));
  }
  append_quoted_text(lexeme, out);
  return {};
}

std::expected<void, SqlError> append_tsquery_text(const TsQueryNode& node, TsQueryTextStyle style, std::string& out) {
  return Renderer{style, nullptr, out}.node(node, nullptr, false);
}

std::string format_tsquery_node(const TsQueryNode& node) {
  std::string out;
  (void)render(node, nullptr, out);
  return out;
}

std::expected<std::string, SqlError> render_tsquery_cancellable(const TsQueryNode& node, const CancelFlag* cancel,
                                                                std::uint64_t& counter) {
  FtsPoll poll(cancel, counter);
  std::string out;
  auto ok = render(node, &poll, out);
  counter = poll.count();
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::string format_tsquery(std::span<const std::uint8_t> bytes) {
  if (is_empty_tsquery(bytes)) return {};
  auto tree = decode_tsquery(bytes);
  if (!tree) return "<invalid tsquery>";
  return format_tsquery_node(**tree);
}

std::expected<std::string, SqlError> tsquery_text_cancellable(std::span<const std::uint8_t> bytes,
                                                              const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  if (is_empty_tsquery(bytes)) return std::string();
  ROZ_FTS_TRY(tree, decode_tsquery_cancellable(bytes, cancel));
  std::uint64_t counter = 0;
  ROZ_FTS_TRY(text, render_tsquery_cancellable(*tree, cancel, counter));
  ROZ_FTS_CHECK(poll.check());
  return text;
}

}  // namespace roz::sql::fts
