#include "sql/fts/tsquery.h"

#include "core/utf8_text.h"
#include "platform/bytes.h"
#include "sql/fts/fts_errors.h"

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

void append_lexeme(const TsQueryNode& node, std::string& out) {
  out.push_back('\'');
  out += core::utf8_lossy({reinterpret_cast<const std::uint8_t*>(node.text.data()), node.text.size()});
  out.push_back('\'');
  if (!node.prefix && node.weights == 0) return;
  out.push_back(':');
  if (node.prefix) out.push_back('*');
  for (int bit = 3; bit >= 0; --bit) {
    if ((node.weights >> bit) & 1) out.push_back(kWeightLetters[3 - bit]);
  }
}

// The flagless renderer passes no poller; both share one walk.
std::expected<void, SqlError> render(const TsQueryNode& node, FtsPoll* poll, std::string& out) {
  if (poll != nullptr) ROZ_FTS_CHECK(poll->step());
  switch (node.op) {
    case TsQueryOp::Lexeme: append_lexeme(node, out); return {};
    case TsQueryOp::Not:
      out.push_back('!');
      return render(*node.left, poll, out);
    case TsQueryOp::Or:
      out.push_back('(');
      ROZ_FTS_CHECK(render(*node.left, poll, out));
      out += " | ";
      ROZ_FTS_CHECK(render(*node.right, poll, out));
      out.push_back(')');
      return {};
    case TsQueryOp::And:
      ROZ_FTS_CHECK(render(*node.left, poll, out));
      out += " & ";
      return render(*node.right, poll, out);
    case TsQueryOp::Phrase:
      ROZ_FTS_CHECK(render(*node.left, poll, out));
      out += node.distance == 1 ? " <-> " : " <" + std::to_string(node.distance) + "> ";
      return render(*node.right, poll, out);
  }
  return {};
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
  auto tree = decode_tsquery(bytes);
  if (!tree) return "<invalid tsquery>";
  return format_tsquery_node(**tree);
}

std::expected<std::string, SqlError> tsquery_text_cancellable(std::span<const std::uint8_t> bytes,
                                                              const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(tree, decode_tsquery_cancellable(bytes, cancel));
  std::uint64_t counter = 0;
  ROZ_FTS_TRY(text, render_tsquery_cancellable(*tree, cancel, counter));
  ROZ_FTS_CHECK(poll.check());
  return text;
}

}  // namespace roz::sql::fts
