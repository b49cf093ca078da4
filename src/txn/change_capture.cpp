// WriteTxn::capture_changes: the keys a commit changed in watched tables,
// read from the transaction's pages (change_log.h).
//
// Copy-on-write makes the pages tell: a page of the new tree whose writer id
// is at or above the transaction's first id was written by it, and every page
// of the old tree on a path to a changed key was given up (freed), since a
// committed page is never edited in place. So the changed keys lie in the
// rewritten leaves of the new tree, reached through rewritten pages only, and
// in the freed leaves of the old tree, reached through freed pages only; an
// unchanged subtree is never entered on either side.
#include <algorithm>
#include <unordered_set>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace {

using page::Page;
using page::PageType;

// Appends the keys of the leaves below `root` that `enter` admits, entering
// only admitted pages; false when the pages cannot say (a page missing or
// of another kind, a loop, too many keys).
template <typename Fetch>
bool collect_keys(PageId root, const Fetch& fetch, std::vector<ChangedKey>& keys) {
  std::vector<PageId> stack{root};
  std::unordered_set<PageId> visited;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    // Null: a page the walk does not enter; an error: one it cannot read.
    auto page = fetch(id);
    if (!page) return false;
    if (*page == nullptr) continue;
    if (!visited.insert(id).second) return false;
    const Page& p = **page;
    const std::uint16_t type = p.page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      if (keys.size() + p.cell_count() > ChangeLog::kMaxKeys) return false;
      for (std::size_t i = 0; i < p.cell_count(); ++i) {
        const auto key = page::leaf_node::cell_at(p, i).key;
        keys.emplace_back(key.begin(), key.end());
      }
    } else if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      for (std::size_t i = 0; i < p.cell_count(); ++i) stack.push_back(page::branch_node::cell_at(p, i).child);
      if (p.right_child() != io::kInvalidPageId) stack.push_back(p.right_child());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<TableChange> WriteTxn::capture_changes(std::span<const std::string> tables) {
  std::vector<TableChange> out;
  const std::unordered_set<PageId> freed(allocator_.freed().begin(), allocator_.freed().end());
  for (const std::string& name : tables) {
    const auto state = tables_.find(name);
    const auto base = table_baselines_.find(name);
    if (state == tables_.end() && base == table_baselines_.end()) continue;
    TableChange change{name, false, {}};
    // Created, dropped, renamed or refreshed in this transaction.
    if (state == tables_.end() || base == table_baselines_.end()) {
      change.whole = true;
      out.push_back(std::move(change));
      continue;
    }
    // A changed tree has a new root: its old one was committed, so it was
    // copied before its first change.
    if (state->second.root == base->second.first) continue;
    const auto rewritten = [&](PageId id) -> std::optional<const Page*> {
      const Page* p = pages_.find(id);
      return p != nullptr && p->txn_id() >= first_txn_id_ ? p : nullptr;
    };
    // A freed page still holds its committed content, in the page map when
    // the transaction read it, else in the file: its id is reused only
    // after the commit.
    std::vector<page::SharedPage> held;
    const auto given_up = [&](PageId id) -> std::optional<const Page*> {
      if (!freed.contains(id)) return nullptr;
      if (const page::SharedPage* p = pages_.entry(id); p != nullptr && (*p)->txn_id() < first_txn_id_) return p->get();
      auto loaded = manager_->pool_page(id);
      if (!loaded) return std::nullopt;
      held.push_back(std::move(*loaded));
      return held.back().get();
    };
    bool told = collect_keys(state->second.root, rewritten, change.keys) &&
                      collect_keys(base->second.first, given_up, change.keys);
    if (told) {
      std::sort(change.keys.begin(), change.keys.end());
      change.keys.erase(std::unique(change.keys.begin(), change.keys.end()), change.keys.end());
      if (change.keys.size() > ChangeLog::kMaxKeys) told = false;
    }
    if (!told) {
      change.whole = true;
      change.keys.clear();
    }
    out.push_back(std::move(change));
  }
  return out;
}

}  // namespace roz::txn
