// SeekDescent: the descents of many seeks into one B-tree of a read
// snapshot, in whatever order the seeks come.
//
// Every descent reads the root, so the root's separators are kept once as
// their first eight bytes, big-endian: the root is searched on those words
// without reading its cells, and only a separator whose word equals the
// key's is compared whole (a word that differs orders the two keys as the
// bytes do), and its children once fetched. Below those, the pages of the
// last descent are reused when a descent passes through them again. The
// root page is read at the first descent. Trees are not trusted: a descent
// deeper than any tree can be, or a page of another kind, is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "page/page.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

class SeekDescent {
 public:
  static std::expected<SeekDescent, SqlError> open(txn::ReadTxn& txn, std::string_view tree);

  // The leaf a search for `key` ends on: the first key not below `key` is
  // in it, unless every key of the leaf is below `key` (the first such key
  // is then in a later leaf, or there is none).
  std::expected<const page::Page*, SqlError> leaf_for(Bytes key);

 private:
  SeekDescent(txn::ReadTxn& txn, io::PageId root) : txn_(&txn), root_(root) {}

  std::expected<void, SqlError> read_root();
  // The position of the root's child for `key`, as the branch search gives.
  std::size_t root_child(Bytes key) const;

  txn::ReadTxn* txn_;
  io::PageId root_;
  const page::Page* root_page_ = nullptr;
  static constexpr std::size_t kBlock = 16;
  std::vector<std::uint64_t> root_words_;
  // Every kBlock-th of the root's words, from the first.
  std::vector<std::uint64_t> block_words_;
  // The root's children by position, null until fetched.
  std::vector<const page::Page*> root_children_;
  // The pages below the root's children on the last descent, top down.
  std::vector<const page::Page*> below_;
};

}  // namespace roz::sql
