#include "sql/executor/subquery/seek_descent.h"

#include <algorithm>

#include "page/branch_node.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

namespace {

// Deeper than any tree of 2^64 keys with two children per branch page.
constexpr std::size_t kMaxDepth = 64;

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(page::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(page::PageType::Leaf);

// The first eight bytes of `key` as one big-endian word, zeros past its end.
std::uint64_t leading_word(Bytes key) {
  std::uint64_t word = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{key[i]} << (56 - 8 * i);
  return word;
}

}  // namespace

std::expected<SeekDescent, SqlError> SeekDescent::open(txn::ReadTxn& txn, std::string_view tree) {
  auto descriptor = txn.table(txn::name_bytes(tree));
  if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
  return SeekDescent(txn, descriptor->root);
}

std::expected<void, SqlError> SeekDescent::read_root() {
  auto fetched = txn_->fetch_page(root_);
  if (!fetched) return std::unexpected(SqlError::storage(std::move(fetched.error())));
  root_page_ = *fetched;
  if (root_page_->page_type_raw() != kBranch) return {};
  const std::size_t n = root_page_->cell_count();
  root_words_.resize(n);
  for (std::size_t i = 0; i < n; ++i) root_words_[i] = leading_word(page::branch_node::cell_at(*root_page_, i).key);
  block_words_.clear();
  for (std::size_t i = 0; i < n; i += kBlock) block_words_.push_back(root_words_[i]);
  root_children_.assign(n + 1, nullptr);
  return {};
}

std::size_t SeekDescent::root_child(Bytes key) const {
  const std::uint64_t probe = leading_word(key);
  // The first separator whose word is not below the key's: every one before
  // it is below the key. The block it lies in is found among every
  // kBlock-th word, which stay in the nearest cache from seek to seek; the
  // words of that block are then counted, all with no branch on their order
  // for the predictor to miss.
  std::size_t block = 0;
  for (const std::uint64_t word : block_words_) block += word < probe ? 1 : 0;
  const std::size_t start = block == 0 ? 0 : (block - 1) * kBlock;
  const std::size_t end = std::min(start + kBlock, root_words_.size());
  std::size_t i = start;
  for (std::size_t j = start; j < end; ++j) i += root_words_[j] < probe ? 1 : 0;
  // Separators of the key's own word are compared whole; a key equal to a
  // separator belongs to the child on its right.
  while (i < root_words_.size() && root_words_[i] == probe &&
         page::compare_keys(key, page::branch_node::cell_at(*root_page_, i).key) >= 0) {
    ++i;
  }
  return i;
}

std::expected<const page::Page*, SqlError> SeekDescent::leaf_for(Bytes key) {
  if (root_page_ == nullptr) ROZ_EX_CHECK(read_root());
  const page::Page* pg = root_page_;
  io::PageId id = root_;
  for (std::size_t level = 0; level < kMaxDepth; ++level) {
    const std::uint16_t type = pg->page_type_raw();
    if (type == kLeaf) return pg;
    if (type != kBranch) return std::unexpected(SqlError::storage(io::StorageError::InvalidPageType{type, id}));
    if (level == 0) {
      // The root's children are kept by position once fetched.
      const std::size_t position = root_child(key);
      id = page::branch_node::child_at(*pg, position);
      const page::Page*& child = root_children_[position];
      if (child == nullptr) {
        auto fetched = txn_->fetch_page(id);
        if (!fetched) return std::unexpected(SqlError::storage(std::move(fetched.error())));
        child = *fetched;
      }
      pg = child;
      continue;
    }
    id = page::branch_node::child_at(*pg, page::branch_node::search(*pg, key));
    if (level - 1 < below_.size() && below_[level - 1]->page_id() == id) {
      pg = below_[level - 1];
      continue;
    }
    auto fetched = txn_->fetch_page(id);
    if (!fetched) return std::unexpected(SqlError::storage(std::move(fetched.error())));
    pg = *fetched;
    below_.resize(level - 1);
    below_.push_back(pg);
  }
  return std::unexpected(SqlError::storage(io::StorageError::DatabaseCorrupted{}));
}

}  // namespace roz::sql
