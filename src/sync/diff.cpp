#include "sync/diff.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/bytes.h"
#include "txn/overflow_chain.h"

namespace roz::sync {
namespace {

using io::StorageError;
constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(page::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(page::PageType::Leaf);

std::unexpected<StorageError> corrupted() { return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{}); }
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

StorageResult<void> SyncTableSnapshot::leaf_entries(std::uint32_t page_id, PatchStream& out,
                                                    const BeforeSend& before_send) {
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
  ByteString overflow;
  for (const auto& cell : *cells) {
    const bool chained = cell.value_type == page::ValueType::Overflow;
    const std::uint64_t value_len =
        chained ? page::leaf_node::read_overflow_ref(cell.value).total_length : cell.value.size();
    const auto value_type = static_cast<std::uint8_t>(cell.value_type);
    auto admitted = out.admit(cell.key, value_type, value_len);
    if (!admitted) return std::unexpected(admitted.error());
    if (!*admitted) continue;
    if (!out.fits(cell.key.size(), value_len)) {
      if (auto b = before_send ? before_send() : StorageResult<void>{}; !b) return b;
      if (auto f = out.flush(); !f) return f;
    }
    if (!chained) {
      out.add(value_type, cell.key, cell.value);
      continue;
    }
    const auto ref = page::leaf_node::read_overflow_ref(cell.value);
    auto value = txn::overflow::read_chain_verified(*snapshot_, ref.first_page, ref.total_length,
                                                    snapshot_->read_budget());
    if (!value) return std::unexpected(value.error());
    overflow = std::move(*value);
    out.add(value_type, cell.key, overflow);
  }
  return {};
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

namespace {

// Depth first, left to right, so the entries come in key order. `visited`
// is shared with the digest exchange that found `start`; a page met twice
// is a cycle.
StorageResult<void> collect_from(SyncTableSnapshot& snapshot, std::uint32_t start,
                                 std::optional<PageDigest> start_digest, std::unordered_set<std::uint32_t>& visited,
                                 PatchStream& out, const BeforeSend& before_send) {
  std::vector<std::pair<std::uint32_t, std::optional<PageDigest>>> stack;
  stack.emplace_back(start, std::move(start_digest));
  while (!stack.empty()) {
    auto [id, known] = std::move(stack.back());
    stack.pop_back();
    PageDigest digest;
    if (!known) {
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
      for (auto it = digest.children.rbegin(); it != digest.children.rend(); ++it) stack.emplace_back(*it, std::nullopt);
    } else if (auto e = snapshot.leaf_entries(id, out, before_send); !e) {
      return e;
    }
  }
  return {};
}

}  // namespace

StorageResult<void> collect_subtree(SyncTableSnapshot& snapshot, std::uint32_t start, PatchStream& out) {
  std::unordered_set<std::uint32_t> visited;
  return collect_from(snapshot, start, std::nullopt, visited, out, {});
}

StorageResult<void> diff_table(SyncTableSnapshot& local, SyncTransport& transport, std::uint32_t remote_root,
                               const Hash& remote_root_hash, PatchStream& out) {
  if (local.root_hash() == remote_root_hash && !all_zero(remote_root_hash)) return {};
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  // Pages waiting for their request, and pages asked for whose replies are
  // still to come (in request order). Up to kDigestWindow requests are in
  // flight, so a level of the tree costs one round trip, not one a page.
  std::deque<Pair> queue{{local.root_page(), remote_root}};
  std::deque<Pair> in_flight;
  // Local pages whose entries go out, in the order the replies found them:
  // a leaf of a differing pair, or a page where the trees' shapes part
  // (its whole subtree, with its digest).
  std::deque<std::pair<std::uint32_t, std::optional<PageDigest>>> to_send;
  std::unordered_set<std::uint32_t> local_seen, remote_seen;

  // The reply to the oldest request in flight, judged: a pruned pair, their
  // children queued, or local pages to send. An Error reply ends the diff
  // here; the replies still in flight are left unread, and the session ends.
  const auto take_reply = [&]() -> StorageResult<void> {
    const auto [mine, theirs] = in_flight.front();
    in_flight.pop_front();
    auto remote = remote_digest(transport, theirs);
    if (!remote) return std::unexpected(remote.error());
    auto own = local.page_digest(mine);
    if (!own) return std::unexpected(own.error());
    if (auto v = validate_digest(mine, *own); !v) return v;
    if (auto v = validate_digest(theirs, *remote); !v) return v;
    if (own->hash == remote->hash && !all_zero(own->hash)) return {};
    if (own->page_type == kBranch && remote->page_type == kBranch && own->children.size() == remote->children.size()) {
      for (std::size_t i = 0; i < own->children.size(); ++i) queue.emplace_back(own->children[i], remote->children[i]);
    } else if (own->page_type == kLeaf && remote->page_type == kLeaf) {
      to_send.emplace_back(mine, std::nullopt);
    } else {
      to_send.emplace_back(mine, std::move(*own));
    }
    return {};
  };
  // Before a patch goes out, every reply is read: the pages they name wait
  // in `to_send`.
  const BeforeSend settle = [&]() -> StorageResult<void> {
    while (!in_flight.empty())
      if (auto r = take_reply(); !r) return r;
    return {};
  };
  while (!queue.empty() || !in_flight.empty() || !to_send.empty()) {
    while (!to_send.empty()) {
      auto [page, digest] = std::move(to_send.front());
      to_send.pop_front();
      auto sent = digest ? collect_from(local, page, std::move(digest), local_seen, out, settle)
                         : local.leaf_entries(page, out, settle);
      if (!sent) return sent;
    }
    while (in_flight.size() < kDigestWindow && !queue.empty()) {
      const auto [mine, theirs] = queue.front();
      queue.pop_front();
      if (!local_seen.insert(mine).second || !remote_seen.insert(theirs).second) return corrupted();
      if (auto r = request_digest(transport, theirs); !r) return r;
      in_flight.emplace_back(mine, theirs);
    }
    if (!in_flight.empty())
      if (auto r = take_reply(); !r) return r;
  }
  return {};
}

io::StorageError transport_error_to_storage(const SyncError& error) {
  return io::StorageError::io(io::IoErrorKind::Other, error.message());
}

}  // namespace roz::sync
