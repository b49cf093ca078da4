#include "sync/diff.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/bytes.h"
#include "sync/text_format.h"
#include "txn/overflow_chain.h"

namespace roz::sync {
namespace {

using io::StorageError;
constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(page::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(page::PageType::Leaf);

std::unexpected<StorageError> corrupted() { return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{}); }
std::unexpected<StorageError> sync_error(std::string text) {
  return std::unexpected<io::StorageError>(StorageError::Sync{std::move(text)});
}
std::unexpected<StorageError> io_error(io::IoErrorKind kind, std::string text) {
  return std::unexpected<io::StorageError>(StorageError::io(kind, std::move(text)));
}
bool all_zero(const Hash& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

// Asks the peer for the digest of one remote page; the reply is read by
// `remote_digest`, in the order the requests went out.
StorageResult<void> request_digest(SyncTransport& transport, std::uint32_t page_id) {
  if (auto s = transport.send(msg::DigestRequest{{page_id}}); !s) return std::unexpected(transport_error_to_storage(s.error()));
  return {};
}

StorageResult<PageDigest> remote_digest(SyncTransport& transport, std::uint32_t page_id) {
  auto reply = transport.recv();
  if (!reply) return std::unexpected(transport_error_to_storage(reply.error()));
  if (const auto* e = std::get_if<msg::Error>(&*reply)) return io_error(io::IoErrorKind::Other, e->text);
  auto* response = std::get_if<msg::DigestResponse>(&*reply);
  if (!response) return io_error(io::IoErrorKind::InvalidData, "expected DigestResponse, got " + message_name(*reply));
  if (response->digests.size() != 1 || response->digests[0].page_id != page_id)
    return io_error(io::IoErrorKind::InvalidData, "digest response must contain exactly the requested page");
  return std::move(response->digests[0]);
}

}  // namespace

SyncTableSnapshot::SyncTableSnapshot(ByteString name, std::shared_ptr<txn::ReadTxn> snapshot, std::uint32_t root,
                                     Hash root_hash, bool merkle)
    : name_(std::move(name)), snapshot_(std::move(snapshot)), root_(root), root_hash_(root_hash), merkle_(merkle) {
  digest_pages_.insert(root);
}

StorageResult<PageDigest> SyncTableSnapshot::page_digest(std::uint32_t page_id) {
  {
    std::lock_guard lock(mu_);
    if (!digest_pages_.contains(page_id)) return corrupted();
  }
  auto page = snapshot_->read_page_checked(page_id);
  if (!page) return std::unexpected(page.error());
  const std::uint16_t type = page->page_type_raw();
  if (type != kBranch && type != kLeaf) return std::unexpected<io::StorageError>(StorageError::InvalidPageType{type, page_id});
  PageDigest digest;
  digest.page_id = page_id;
  digest.page_type = type;
  if (merkle_) std::memcpy(digest.hash.data(), page->bytes().data() + page::kPageHashOffset, page::kPageHashSize);
  if (type == kBranch) {
    auto cells = page::branch_node::decode_checked(*page);
    if (!cells) return corrupted();
    for (const auto& cell : *cells) digest.children.push_back(cell.child);
    digest.children.push_back(page->right_child());
    std::lock_guard lock(mu_);
    digest_pages_.insert(digest.children.begin(), digest.children.end());
  } else {
    if (!page::leaf_node::decode_checked(*page)) return corrupted();
    std::lock_guard lock(mu_);
    leaf_pages_.insert(page_id);
  }
  return digest;
}

StorageResult<std::vector<DiffEntry>> SyncTableSnapshot::leaf_entries(std::uint32_t page_id) {
  if (page_id != root_) {
    std::lock_guard lock(mu_);
    if (!leaf_pages_.contains(page_id)) return corrupted();
  }
  auto page = snapshot_->read_page_checked(page_id);
  if (!page) return std::unexpected(page.error());
  const std::uint16_t type = page->page_type_raw();
  if (type != kLeaf) return std::unexpected<io::StorageError>(StorageError::InvalidPageType{type, page_id});
  auto cells = page::leaf_node::decode_checked(*page);
  if (!cells) return corrupted();
  std::uint64_t size = 4;
  for (const auto& cell : *cells) {
    const std::uint64_t value_len = cell.value_type == page::ValueType::Overflow
                                        ? page::leaf_node::read_overflow_ref(cell.value).total_length
                                        : cell.value.size();
    if (value_len > SYNC_VALUE_LIMIT)
      return sync_error(fmt("value is {} bytes, sync limit is {}; streaming sync is required", value_len, SYNC_VALUE_LIMIT));
    size += 7 + cell.key.size() + value_len;
    if (size > SYNC_PAYLOAD_LIMIT)
      return sync_error(fmt("leaf response is {} bytes, sync payload limit is {}", size, SYNC_PAYLOAD_LIMIT));
  }
  std::vector<DiffEntry> out;
  out.reserve(cells->size());
  for (const auto& cell : *cells) {
    DiffEntry e{ByteString(cell.key.begin(), cell.key.end()), {}, static_cast<std::uint8_t>(cell.value_type)};
    if (cell.value_type == page::ValueType::Overflow) {
      const auto ref = page::leaf_node::read_overflow_ref(cell.value);
      auto value = txn::overflow::read_chain_verified(*snapshot_, ref.first_page, ref.total_length,
                                                      snapshot_->read_budget());
      if (!value) return std::unexpected(value.error());
      e.value = std::move(*value);
    } else {
      e.value.assign(cell.value.begin(), cell.value.end());
    }
    out.push_back(std::move(e));
  }
  return out;
}

StorageResult<void> validate_digest(std::uint32_t page_id, const PageDigest& digest) {
  if (page_id == kNoPage || digest.page_id != page_id) return corrupted();
  if (digest.page_type == kBranch) {
    if (digest.children.empty() || digest.children.size() > kMaxDigestChildren) return corrupted();
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t child : digest.children)
      if (child == kNoPage || child == page_id || !seen.insert(child).second) return corrupted();
    return {};
  }
  if (digest.page_type == kLeaf) {
    if (!digest.children.empty()) return corrupted();
    return {};
  }
  return std::unexpected<io::StorageError>(StorageError::InvalidPageType{digest.page_type, page_id});
}

StorageResult<void> append_leaf_entries(std::vector<DiffEntry>& diff, std::vector<DiffEntry> entries,
                                        std::uint64_t& accounted) {
  if (diff.size() + entries.size() > MAX_PATCH_ENTRIES) return corrupted();
  std::uint64_t added = 0;
  for (const DiffEntry& e : entries) {
    if (e.value_type > 2) return corrupted();
    if (e.value_type == 2 && !e.value.empty()) return corrupted();
    if (e.key.size() > MAX_SYNC_KEY_LEN) return std::unexpected<io::StorageError>(StorageError::KeyTooLarge{e.key.size(), MAX_SYNC_KEY_LEN});
    if (e.value.size() > SYNC_VALUE_LIMIT)
      return sync_error(fmt("value is {} bytes, sync limit is {}; streaming sync is required", e.value.size(),
                            SYNC_VALUE_LIMIT));
    added += 27 + e.key.size() + e.value.size();
  }
  accounted += added;
  if (accounted > DIFF_BYTE_LIMIT)
    return sync_error(fmt("diff is {} bytes, sync payload limit is {}", accounted, DIFF_BYTE_LIMIT));
  std::move(entries.begin(), entries.end(), std::back_inserter(diff));
  return {};
}

namespace {

StorageResult<std::vector<DiffEntry>> collect_from(SyncTableSnapshot& snapshot, std::uint32_t start,
                                                   std::optional<PageDigest> start_digest,
                                                   std::unordered_set<std::uint32_t>& visited) {
  std::vector<DiffEntry> out;
  std::uint64_t accounted = 0;
  std::vector<std::pair<std::uint32_t, std::optional<PageDigest>>> stack;
  stack.emplace_back(start, std::move(start_digest));
  while (!stack.empty()) {
    auto [id, known] = std::move(stack.back());
    stack.pop_back();
    PageDigest digest;
    if (!known) {
      if (visited.size() > MAX_PATCH_ENTRIES - 1) return corrupted();
      if (!visited.insert(id).second) return corrupted();
      auto d = snapshot.page_digest(id);
      if (!d) return std::unexpected(d.error());
      digest = std::move(*d);
    } else {
      if (!visited.contains(id)) return corrupted();
      digest = std::move(*known);
    }
    if (auto v = validate_digest(id, digest); !v) return std::unexpected(v.error());
    if (digest.page_type == kBranch) {
      if (visited.size() + stack.size() + digest.children.size() > MAX_PATCH_ENTRIES) return corrupted();
      for (auto it = digest.children.rbegin(); it != digest.children.rend(); ++it) stack.emplace_back(*it, std::nullopt);
    } else {
      auto entries = snapshot.leaf_entries(id);
      if (!entries) return std::unexpected(entries.error());
      if (auto a = append_leaf_entries(out, std::move(*entries), accounted); !a) return std::unexpected(a.error());
    }
  }
  return out;
}

}  // namespace

StorageResult<std::vector<DiffEntry>> collect_subtree(SyncTableSnapshot& snapshot, std::uint32_t start) {
  std::unordered_set<std::uint32_t> visited;
  return collect_from(snapshot, start, std::nullopt, visited);
}

StorageResult<std::vector<DiffEntry>> diff_table(SyncTableSnapshot& local, SyncTransport& transport,
                                                 std::uint32_t remote_root, const Hash& remote_root_hash) {
  std::vector<DiffEntry> diff;
  if (local.root_hash() == remote_root_hash && !all_zero(remote_root_hash)) return diff;
  std::uint64_t accounted = 0;
  // Pages waiting for their request, and pages asked for whose replies are
  // still to come (in request order). Up to kDigestWindow requests are in
  // flight, so a level of the tree costs one round trip, not one a page.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{local.root_page(), remote_root}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> in_flight;
  std::unordered_set<std::uint32_t> local_seen, remote_seen;
  while (!queue.empty() || !in_flight.empty()) {
    while (in_flight.size() < kDigestWindow && !queue.empty()) {
      const auto [mine, theirs] = queue.front();
      queue.pop_front();
      if (!local_seen.insert(mine).second || !remote_seen.insert(theirs).second) return corrupted();
      if (auto r = request_digest(transport, theirs); !r) return std::unexpected(r.error());
      in_flight.emplace_back(mine, theirs);
    }
    const auto [mine, theirs] = in_flight.front();
    in_flight.pop_front();
    // An Error reply ends the diff here; the replies still in flight are
    // left unread, and the session ends.
    auto remote = remote_digest(transport, theirs);
    if (!remote) return std::unexpected(remote.error());
    auto own = local.page_digest(mine);
    if (!own) return std::unexpected(own.error());
    if (auto v = validate_digest(mine, *own); !v) return std::unexpected(v.error());
    if (auto v = validate_digest(theirs, *remote); !v) return std::unexpected(v.error());
    if (own->hash == remote->hash && !all_zero(own->hash)) continue;
    if (own->page_type == kBranch && remote->page_type == kBranch && own->children.size() == remote->children.size()) {
      if (local_seen.size() + queue.size() + in_flight.size() + own->children.size() > MAX_PATCH_ENTRIES)
        return corrupted();
      for (std::size_t i = 0; i < own->children.size(); ++i) queue.emplace_back(own->children[i], remote->children[i]);
    } else if (own->page_type == kLeaf && remote->page_type == kLeaf) {
      auto entries = local.leaf_entries(mine);
      if (!entries) return std::unexpected(entries.error());
      if (auto a = append_leaf_entries(diff, std::move(*entries), accounted); !a) return std::unexpected(a.error());
    } else {
      auto entries = collect_from(local, mine, std::move(*own), local_seen);
      if (!entries) return std::unexpected(entries.error());
      if (auto a = append_leaf_entries(diff, std::move(*entries), accounted); !a) return std::unexpected(a.error());
    }
  }
  return diff;
}

SyncPatch build_patch(std::uint64_t node_id, const std::vector<DiffEntry>& entries) {
  SyncPatch patch;
  patch.node_id = node_id;
  patch.entries.reserve(entries.size());
  for (const DiffEntry& e : entries) {
    if (e.value_type == 2) {
      patch.entries.push_back(PatchEntry{PatchEntryKind::Tombstone, e.key, {}, std::nullopt});
    } else {
      patch.entries.push_back(PatchEntry{PatchEntryKind::Put, e.key, e.value, std::nullopt});
    }
  }
  return patch;
}

io::StorageError transport_error_to_storage(const SyncError& error) {
  return io::StorageError::io(io::IoErrorKind::Other, error.message());
}

}  // namespace roz::sync
