#include "txn/integrity/walk.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "io/frame.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/page.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "txn/hash_feed.h"
#include "txn/overflow_chain.h"
#include "txn/pending_free.h"

namespace roz::txn::integrity {

namespace {

using I = IntegrityIssue;
using io::CommitSlot;
using io::StorageError;
using page::Page;
using page::PageType;
using Bytes = std::span<const std::uint8_t>;
using Key = std::vector<std::uint8_t>;
using Status = std::expected<void, StorageError>;

constexpr std::size_t kBody = page::kPageSize;
constexpr std::int64_t kUsable = static_cast<std::int64_t>(page::kEmptyFreeBytes);
constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(PageType::Leaf);
constexpr std::uint16_t kOverflow = static_cast<std::uint16_t>(PageType::Overflow);
constexpr std::uint16_t kPendingFree = static_cast<std::uint16_t>(PageType::PendingFree);

std::unexpected<StorageError> interrupted() { return std::unexpected(StorageError(StorageError::Interrupted{})); }

Hash stored_hash(const Page& p) {
  Hash h;
  std::copy_n(p.page_hash().begin(), h.size(), h.begin());
  return h;
}

bool is_zero(const Hash& h) { return h == Hash{}; }

std::uint16_t u16_at(const Page& p, std::size_t at) { return platform::load_le<std::uint16_t>(p.bytes(), at); }
std::uint32_t u32_at(const Page& p, std::size_t at) { return platform::load_le<std::uint32_t>(p.bytes(), at); }
std::uint64_t u64_at(const Page& p, std::size_t at) { return platform::load_le<std::uint64_t>(p.bytes(), at); }

// ---------------------------------------------------------------------------
// Page structure.

struct BranchCell {
  Bytes key;
  PageId child;
};

struct LeafCell {
  Bytes key;
  std::uint8_t type;
  Bytes value;
};

struct Extent {
  std::uint64_t start;
  std::uint64_t end;
};

template <typename T>
using Checked = std::expected<T, std::string_view>;

Checked<std::vector<std::uint16_t>> pointer_array(const Page& p) {
  const std::size_t n = p.cell_count();
  const std::size_t s = p.cell_area_start();
  if (n > page::kMaxSlots) return std::unexpected(detail::kPointerArrayExceedsBody);
  if (s > kBody || s < page::kPageHeaderSize + 2 * n) return std::unexpected(detail::kCellAreaOverlapsPointers);
  std::vector<std::uint16_t> offsets;
  offsets.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t o = p.cell_pointer(i);
    if (o < s || o > kBody - 1) return std::unexpected(detail::kCellOffsetOutsideArea);
    offsets.push_back(o);
  }
  return offsets;
}

// Overlap and free-space accounting over the extents of a page's cells.
std::optional<std::string_view> accounting(const Page& p, std::vector<Extent>& extents, std::string_view overlap) {
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i > 0 && extents[i].start < extents[i - 1].end) return overlap;
    sum += static_cast<std::int64_t>(extents[i].end - extents[i].start);
  }
  const std::int64_t n = static_cast<std::int64_t>(extents.size());
  if (n > static_cast<std::int64_t>(page::kMaxSlots) || sum > kUsable - 2 * n) return detail::kLiveCellsExceedSpace;
  if (static_cast<std::int64_t>(p.free_bytes()) != kUsable - 2 * n - sum) return detail::kFreeSpaceMismatch;
  return std::nullopt;
}

Checked<std::vector<BranchCell>> branch_structure(const Page& p) {
  auto offsets = pointer_array(p);
  if (!offsets) return std::unexpected(offsets.error());
  std::vector<BranchCell> cells;
  std::vector<Extent> extents;
  cells.reserve(offsets->size());
  extents.reserve(offsets->size());
  for (const std::size_t o : *offsets) {
    if (o > kBody - 6) return std::unexpected(detail::kBranchHeaderExceedsBody);
    const std::size_t k = u16_at(p, o + 4);
    if (o + 6 + k > kBody) return std::unexpected(detail::kBranchKeyExceedsBody);
    cells.push_back({p.slice(o + 6, k), u32_at(p, o)});
    extents.push_back({o, o + 6 + k});
  }
  if (auto failure = accounting(p, extents, detail::kBranchCellsOverlap)) return std::unexpected(*failure);
  return cells;
}

Checked<std::vector<LeafCell>> leaf_structure(const Page& p) {
  auto offsets = pointer_array(p);
  if (!offsets) return std::unexpected(offsets.error());
  std::vector<LeafCell> cells;
  std::vector<Extent> extents;
  cells.reserve(offsets->size());
  extents.reserve(offsets->size());
  for (const std::uint64_t o : *offsets) {
    if (o > kBody - 6) return std::unexpected(detail::kLeafHeaderExceedsBody);
    const std::uint64_t k = u16_at(p, o);
    const std::uint64_t v = u32_at(p, o + 2);
    const std::uint64_t e = o + 6 + k;
    if (e > kBody - 1) return std::unexpected(detail::kLeafKeyExceedsBody);
    if (e + 1 + v > kBody) return std::unexpected(detail::kLeafValueExceedsBody);
    const std::uint8_t type = p.bytes()[e];
    if (type > 2) return std::unexpected(detail::kLeafValueTypeInvalid);
    cells.push_back({p.slice(o + 6, k), type, p.slice(e + 1, v)});
    extents.push_back({o, e + 1 + v});
  }
  if (auto failure = accounting(p, extents, detail::kLeafCellsOverlap)) return std::unexpected(*failure);
  return cells;
}

bool key_less(Bytes a, Bytes b) { return page::compare_keys(a, b) < 0; }

// ---------------------------------------------------------------------------
// One commit's walk.

enum class TreeKind : std::uint8_t { Default, Catalog, Table };

struct WalkEntry {
  std::optional<Key> low;   // inclusive
  std::optional<Key> high;  // exclusive
  PageId page;
  std::uint32_t depth;
};

struct TreeSummary {
  std::uint64_t entries = 0;
  bool has_leaf = false;
  PageId deepest_leaf = 0;
  std::uint32_t max_depth = 0;
  std::optional<Hash> root_hash;
};

struct MerkleNode {
  bool leaf = false;
  Hash stored{};
  Hash computed{};                // leaf
  std::vector<PageId> children;   // branch
};

struct Bookkeeping {
  std::vector<PageId> order;
  std::unordered_map<PageId, MerkleNode> nodes;
};

struct ListEntry {
  std::optional<Name> name;
  std::uint64_t count;
  std::uint32_t name_hash;
  PageId root;
  std::uint16_t depth;
};

class CommitWalk {
 public:
  CommitWalk(TxnManager& manager, const CommitSlot& slot, std::vector<IntegrityIssue>& findings,
             std::uint64_t& pages_checked, const buffer::CancelToken* cancel)
      : m_(manager),
        slot_(slot),
        findings_(findings),
        pages_checked_(pages_checked),
        cancel_(cancel),
        hw_(slot.high_water_mark),
        merkle_(slot.merkle_scheme == io::MerkleScheme::Merkle && !is_zero(slot.merkle_root)),
        legacy_scheme_(slot.merkle_scheme == io::MerkleScheme::None),
        page_(std::make_unique<Page>()),
        chain_page_(std::make_unique<Page>()) {}

  Status run() {
    TreeSummary main;
    if (auto r = walk_tree(slot_.root, TreeKind::Default, merkle_, main, nullptr); !r) return r;
    if (main.has_leaf && slot_.tree_depth < main.max_depth) {
      add(I::TreeDepthMismatch{slot_.root, slot_.tree_depth, main.deepest_leaf, main.max_depth});
    }
    if (main.entries != slot_.entry_count) add(I::EntryCountMismatch{slot_.entry_count, main.entries});
    if (main.root_hash && *main.root_hash != slot_.merkle_root) {
      add(I::SlotMerkleRootMismatch{slot_.merkle_root, *main.root_hash});
    }
    if (cancelled()) return interrupted();
    std::vector<ListEntry> tables;
    if (slot_.catalog_root != io::kInvalidPageId) {
      TreeSummary catalog;
      if (auto r = walk_tree(slot_.catalog_root, TreeKind::Catalog, false, catalog, &tables); !r) return r;
    }
    if (auto r = named_tables(tables); !r) return r;
    if (auto r = pending_free(); !r) return r;
    if (cancelled()) return interrupted();
    return {};
  }

 private:
  bool cancelled() const { return buffer::is_cancelled(cancel_); }
  void add(IntegrityIssue issue) { findings_.push_back(std::move(issue)); }

  // The body, or null when the page failed (the finding is recorded).
  const Page* read(PageId p, Page& into) {
    std::array<std::uint8_t, io::kFrameSize> frame;
    if (auto r = m_.io().read_page(io::frame_offset(p), frame); !r) {
      add(I::PageReadFailed{p, r.error().message()});
      return nullptr;
    }
    if (auto d = m_.cipher().decrypt_page(p, frame, into.bytes()); !d) {
      if (d.error().is<StorageError::PageTampered>()) {
        add(I::PageTampered{p});
      } else {
        add(I::PageReadFailed{p, d.error().message()});
      }
      return nullptr;
    }
    if (!into.verify_checksum()) {
      add(I::ChecksumMismatch{p});
      return nullptr;
    }
    ++pages_checked_;
    if (into.page_id() != p) add(I::PageIdMismatch{p, into.page_id()});
    if (into.txn_id() > slot_.txn_id) add(I::PageTransactionOutOfBounds{p, into.txn_id(), slot_.txn_id});
    return &into;
  }

  // Key order within the page and the range the parent gives it; true
  // when neither found anything.
  bool check_keys(PageId p, const std::vector<Bytes>& keys, const WalkEntry& e) {
    bool sound = true;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (!key_less(keys[i - 1], keys[i])) {
        add(I::KeyOrderViolation{p, i});
        sound = false;
      }
    }
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const bool below = e.low && key_less(keys[j], *e.low);
      const bool above = e.high && !key_less(keys[j], *e.high);
      if (below || above) {
        add(I::KeyRangeViolation{p, j});
        sound = false;
      }
    }
    return sound;
  }

  static std::uint32_t child_depth(std::uint32_t d) { return d == 0xFFFFFFFFu ? d : d + 1; }

  void descend(PageId p, const Page& branch, const std::vector<BranchCell>& cells, bool sound, const WalkEntry& e,
               std::vector<WalkEntry>& stack) {
    const std::uint32_t depth = child_depth(e.depth);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].child == io::kInvalidPageId) {
        add(I::MalformedPage{p, detail::kBranchChildInvalid});
        continue;
      }
      WalkEntry child{e.low, e.high, cells[i].child, depth};
      if (sound) {
        child.low = i == 0 ? e.low : std::optional<Key>(Key(cells[i - 1].key.begin(), cells[i - 1].key.end()));
        child.high = Key(cells[i].key.begin(), cells[i].key.end());
      }
      stack.push_back(std::move(child));
    }
    const PageId right = branch.right_child();
    if (right == io::kInvalidPageId) {
      add(I::MalformedPage{p, detail::kBranchRightChildInvalid});
      return;
    }
    WalkEntry child{e.low, e.high, right, depth};
    if (sound && !cells.empty()) child.low = Key(cells.back().key.begin(), cells.back().key.end());
    stack.push_back(std::move(child));
  }

  Status walk_tree(PageId root, TreeKind kind, bool check_all, TreeSummary& summary, std::vector<ListEntry>* tables) {
    Bookkeeping book;
    std::vector<WalkEntry> stack;
    stack.push_back({std::nullopt, std::nullopt, root, 1});
    while (!stack.empty()) {
      const WalkEntry e = std::move(stack.back());
      stack.pop_back();
      if (cancelled()) return interrupted();
      const PageId p = e.page;
      if (p >= hw_) {
        add(I::ReachablePageOutOfBounds{p, hw_});
        continue;
      }
      if (!visited_.insert(p).second) {
        add(I::DuplicatePageRef{p});
        continue;
      }
      const Page* page = read(p, *page_);
      if (page == nullptr) continue;
      const std::uint16_t type = page->page_type_raw();
      if (type == kBranch) {
        auto cells = branch_structure(*page);
        if (!cells) {
          add(I::MalformedPage{p, cells.error()});
          continue;
        }
        if (merkle_) {
          MerkleNode node;
          node.stored = stored_hash(*page);
          for (const auto& c : *cells) node.children.push_back(c.child);
          if (page->right_child() != io::kInvalidPageId) node.children.push_back(page->right_child());
          book.order.push_back(p);
          book.nodes.emplace(p, std::move(node));
        }
        std::vector<Bytes> keys;
        keys.reserve(cells->size());
        for (const auto& c : *cells) keys.push_back(c.key);
        const bool sound = check_keys(p, keys, e);
        descend(p, *page, *cells, sound, e, stack);
      } else if (type == kLeaf) {
        auto cells = leaf_structure(*page);
        if (!cells) {
          add(I::MalformedPage{p, cells.error()});
          continue;
        }
        if (!summary.has_leaf || e.depth > summary.max_depth) {
          summary.has_leaf = true;
          summary.deepest_leaf = p;
          summary.max_depth = e.depth;
        }
        std::vector<Bytes> keys;
        keys.reserve(cells->size());
        for (const auto& c : *cells) keys.push_back(c.key);
        check_keys(p, keys, e);
        auto digests = overflow_values(p, *cells);
        if (!digests) return std::unexpected(digests.error());
        if (merkle_) {
          if (auto h = leaf_hash(*cells, *digests)) {
            MerkleNode node;
            node.leaf = true;
            node.stored = stored_hash(*page);
            node.computed = *h;
            book.order.push_back(p);
            book.nodes.emplace(p, std::move(node));
          }
        }
        summary.entries += cells->size();
        if (kind == TreeKind::Catalog) read_descriptors(p, *cells, *tables);
      } else {
        add(I::InvalidPageType{p, kind == TreeKind::Catalog ? detail::kCatalogPage : detail::kTreePage});
      }
    }
    if (merkle_) {
      auto root_hash = finish_merkle(book, root, check_all);
      if (!root_hash) return std::unexpected(root_hash.error());
      summary.root_hash = *root_hash;
    }
    return {};
  }

  // The payload digest of each overflow cell whose chain could be checked.
  std::expected<std::vector<std::optional<Hash>>, StorageError> overflow_values(PageId p,
                                                                               const std::vector<LeafCell>& cells) {
    std::vector<std::optional<Hash>> digests(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cancelled()) return interrupted();
      if (cells[c].type != static_cast<std::uint8_t>(page::ValueType::Overflow)) continue;
      const Bytes value = cells[c].value;
      if (value.size() != page::leaf_node::kOverflowRefSize) {
        add(I::MalformedOverflowReference{p, c, value.size()});
        continue;
      }
      const PageId head = platform::load_le<std::uint32_t>(value, 0);
      const std::uint32_t length = platform::load_le<std::uint32_t>(value, 4);
      if (length > kMaxOverflowValue) add(I::OverflowLengthOutOfBounds{p, c, length, kMaxOverflowValue});
      auto digest = follow_chain(head, length);
      if (!digest) return std::unexpected(digest.error());
      digests[c] = *digest;
    }
    return digests;
  }

  std::expected<std::optional<Hash>, StorageError> follow_chain(PageId head, std::uint32_t length) {
    const std::uint64_t expected = length == 0 ? 1 : page::overflow::pages_for(length);
    platform::Blake3Hasher hasher = overflow::start_payload_digest(length);
    std::uint64_t position = 0;
    std::uint64_t total = 0;
    bool tracked = true;
    bool count_reported = false;
    Hash stored{};
    for (PageId q = head;;) {
      if (cancelled()) return interrupted();
      if (q >= hw_) {
        add(I::ReachablePageOutOfBounds{q, hw_});
        return std::nullopt;
      }
      if (!visited_.insert(q).second) {
        add(I::DuplicatePageRef{q});
        return std::nullopt;
      }
      const Page* page = read(q, *chain_page_);
      if (page == nullptr) return std::nullopt;
      if (page->page_type_raw() != kOverflow) {
        add(I::InvalidPageType{q, detail::kOverflowPage});
        return std::nullopt;
      }
      ++position;
      if (position == 1) stored = stored_hash(*page);
      if (position > expected && !count_reported) {
        add(I::OverflowChainPageCountOutOfBounds{head, position, expected});
        count_reported = true;
      }
      const std::uint32_t d = page::overflow::data_length(*page);
      if (d <= kMaxOverflowPageData) {
        if (tracked) {
          total += d;
          hasher.update(page::overflow::data(*page));
        }
      } else {
        add(I::OverflowPageDataLengthOutOfBounds{q, d, kMaxOverflowPageData});
        tracked = false;
      }
      q = page::overflow::next_page(*page);
      if (q == 0) break;
    }
    if (!tracked) return std::nullopt;
    if (total != length) add(I::OverflowChainLengthMismatch{head, length, total});
    const Hash computed = first28(hasher.finalize());
    if (legacy_scheme_ && is_zero(stored)) return std::nullopt;
    if (stored != computed) add(I::OverflowDigestMismatch{head, stored, computed});
    return computed;
  }

  static std::optional<Hash> leaf_hash(const std::vector<LeafCell>& cells,
                                       const std::vector<std::optional<Hash>>& digests) {
    platform::Blake3Hasher h;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const LeafCell& cell = cells[c];
      feed_le<std::uint16_t>(h, static_cast<std::uint16_t>(cell.key.size()));
      h.update(cell.key);
      h.update(Bytes(&cell.type, 1));
      if (cell.type == static_cast<std::uint8_t>(page::ValueType::Overflow)) {
        if (cell.value.size() != page::leaf_node::kOverflowRefSize || !digests[c] || is_zero(*digests[c])) {
          return std::nullopt;
        }
        h.update(cell.value.subspan(4, 4));
        h.update(*digests[c]);
      } else {
        feed_le<std::uint32_t>(h, static_cast<std::uint32_t>(cell.value.size()));
        h.update(cell.value);
      }
    }
    return first28(h.finalize());
  }

  std::expected<std::optional<Hash>, StorageError> finish_merkle(Bookkeeping& book, PageId root, bool check_all) {
    bool skip_zero = false;
    if (!check_all) {
      const auto it = book.nodes.find(root);
      skip_zero = it == book.nodes.end() || is_zero(it->second.stored);
    }
    std::unordered_map<PageId, std::optional<Hash>> results;
    for (std::size_t i = book.order.size(); i-- > 0;) {
      if (cancelled()) return interrupted();
      const PageId p = book.order[i];
      const auto node_it = book.nodes.find(p);
      const MerkleNode node = std::move(node_it->second);
      book.nodes.erase(node_it);
      if (skip_zero && is_zero(node.stored)) {
        results[p] = std::nullopt;
        continue;
      }
      std::optional<Hash> computed;
      if (node.leaf) {
        computed = node.computed;
      } else {
        platform::Blake3Hasher h;
        bool complete = true;
        for (const PageId child : node.children) {
          if (cancelled()) return interrupted();
          const auto r = results.find(child);
          if (r == results.end() || !r->second) {
            complete = false;
            break;
          }
          h.update(*r->second);
        }
        if (complete) computed = first28(h.finalize());
      }
      if (computed && *computed != node.stored) add(I::PageMerkleMismatch{p, node.stored, *computed});
      results[p] = computed;
    }
    const auto it = results.find(root);
    if (it == results.end()) return std::nullopt;
    return it->second;
  }

  void read_descriptors(PageId leaf, const std::vector<LeafCell>& cells, std::vector<ListEntry>& tables) {
    for (const auto& c : cells) {
      if (c.type == static_cast<std::uint8_t>(page::ValueType::Tombstone)) continue;
      Name name(c.key.begin(), c.key.end());
      if (c.type != static_cast<std::uint8_t>(page::ValueType::Inline) || c.value.size() != 20) {
        add(I::MalformedTableDescriptor{leaf, c.type, c.value.size(), std::move(name)});
        continue;
      }
      const PageId root = platform::load_le<std::uint32_t>(c.value, 0);
      const std::uint64_t count = platform::load_le<std::uint64_t>(c.value, 4);
      const std::uint16_t depth = platform::load_le<std::uint16_t>(c.value, 12);
      if (root == io::kInvalidPageId) {
        add(I::InvalidTableDescriptor{leaf, std::move(name), detail::kRootInvalid});
      } else if (root >= hw_) {
        add(I::InvalidTableDescriptor{leaf, std::move(name), detail::kRootBeyondHighWater});
      } else if (depth == 0) {
        add(I::InvalidTableDescriptor{leaf, std::move(name), detail::kDepthZero});
      } else {
        const std::uint32_t hash = io::table_name_hash(c.key);
        tables.push_back({std::move(name), count, hash, root, depth});
      }
    }
  }

  Status named_tables(std::vector<ListEntry>& tables) {
    std::unordered_set<std::uint32_t> ambiguous;
    std::unordered_map<std::uint32_t, const Name*> first_name;
    for (const auto& t : tables) {
      const auto [it, fresh] = first_name.try_emplace(t.name_hash, &*t.name);
      if (!fresh && *it->second != *t.name) {
        add(I::NamedTableHashCollision{*it->second, *t.name, t.name_hash});
        ambiguous.insert(t.name_hash);
      }
    }
    std::unordered_map<std::uint32_t, std::size_t> first_index;
    for (std::size_t i = 0; i < slot_.named_tables.size(); ++i) {
      const auto& e = slot_.named_tables[i];
      const auto [it, fresh] = first_index.try_emplace(e.name_hash, i);
      if (!fresh) {
        add(I::DuplicateNamedTableSlotHash{it->second, i, e.name_hash});
        ambiguous.insert(e.name_hash);
      }
    }
    for (const auto& e : slot_.named_tables) {
      if (cancelled()) return interrupted();
      const std::uint64_t count = e.count();
      const bool has_tree = !(e.root == 0 && e.depth == 0);
      const auto first = std::find_if(tables.begin(), tables.end(),
                                      [&](const ListEntry& t) { return t.name_hash == e.name_hash; });
      if (ambiguous.contains(e.name_hash) || first == tables.end()) {
        if (has_tree) tables.push_back({std::nullopt, count, e.name_hash, e.root, e.depth});
        continue;
      }
      if (has_tree) {
        first->count = count;
        first->root = e.root;
        first->depth = e.depth;
        continue;
      }
      for (auto& t : tables) {
        if (t.name_hash == e.name_hash) t.count = count;
      }
    }
    std::map<std::pair<std::uint32_t, PageId>, TreeSummary> walked;
    for (const auto& t : tables) {
      if (cancelled()) return interrupted();
      TreeSummary summary;
      const bool shared = ambiguous.contains(t.name_hash);
      const auto seen = shared ? walked.find({t.name_hash, t.root}) : walked.end();
      if (seen != walked.end()) {
        summary = seen->second;
      } else {
        if (auto r = walk_tree(t.root, TreeKind::Table, false, summary, nullptr); !r) return r;
        if (shared) walked.emplace(std::pair{t.name_hash, t.root}, summary);
      }
      if (summary.has_leaf && summary.max_depth > t.depth) {
        add(I::TreeDepthMismatch{t.root, t.depth, summary.deepest_leaf, summary.max_depth});
      }
      if (summary.entries != t.count) add(I::NamedTableEntryCountMismatch{t.name, t.name_hash, t.count, summary.entries});
    }
    return {};
  }

  Status pending_free() {
    if (slot_.pending_free_head == io::kInvalidPageId) return {};
    std::unordered_map<PageId, PageId> listed_by;
    std::vector<PageId> listed;
    for (PageId q = slot_.pending_free_head; q != io::kInvalidPageId;) {
      if (cancelled()) return interrupted();
      if (q >= hw_) {
        add(I::PendingFreePageOutOfBounds{q, hw_});
        break;
      }
      if (!visited_.insert(q).second) {
        add(I::DuplicatePageRef{q});
        break;
      }
      const Page* page = read(q, *page_);
      // Without the whole chain, reachability of its entries says nothing.
      if (page == nullptr) return {};
      if (page->page_type_raw() != kPendingFree) {
        add(I::InvalidPageType{q, detail::kPendingFreePage});
        break;
      }
      const std::uint32_t n = u32_at(*page, pending_free::kCountOffset);
      if (n > kMaxPendingFreeEntries) {
        add(I::PendingFreeEntryCountOutOfBounds{q, n, kMaxPendingFreeEntries});
        break;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        if (cancelled()) return interrupted();
        const std::size_t at = pending_free::kEntriesOffset + i * pending_free::kEntrySize;
        const PageId e = u32_at(*page, at);
        const TxnId t = u64_at(*page, at + 4);
        if (e >= hw_) add(I::PendingFreeEntryOutOfBounds{q, i, e, hw_});
        if (t == 0 || t > slot_.txn_id) add(I::PendingFreeTransactionOutOfBounds{q, i, t, slot_.txn_id});
        const auto [it, fresh] = listed_by.try_emplace(e, q);
        if (fresh) {
          listed.push_back(e);
        } else {
          add(I::DuplicatePendingFreeEntry{e, it->second, q});
        }
      }
      q = page->right_child();
    }
    for (const PageId e : listed) {
      if (visited_.contains(e)) add(I::PendingFreeEntryStillReachable{e});
    }
    return {};
  }

  TxnManager& m_;
  const CommitSlot& slot_;
  std::vector<IntegrityIssue>& findings_;
  std::uint64_t& pages_checked_;
  const buffer::CancelToken* cancel_;
  const std::uint32_t hw_;
  const bool merkle_;
  const bool legacy_scheme_;
  std::unordered_set<PageId> visited_;
  std::unique_ptr<Page> page_;
  std::unique_ptr<Page> chain_page_;
};

}  // namespace

std::expected<void, io::StorageError> verify_commit(TxnManager& manager, const io::CommitSlot& slot,
                                                    std::vector<IntegrityIssue>& findings,
                                                    std::uint64_t& pages_checked, const buffer::CancelToken* cancel) {
  return CommitWalk(manager, slot, findings, pages_checked, cancel).run();
}

}  // namespace roz::txn::integrity
