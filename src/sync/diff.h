// The digest diff: what the pushing side sends for one table. Both trees
// are walked top-down in step, breadth first; each remote page digest is
// asked for by a request of its own, but up to `kDigestWindow` requests are
// in flight at once and their replies are matched in request order, so the
// round trips grow with the trees' depth rather than their pages. The
// window keeps the requests in flight small enough (a few bytes each) that
// the pusher never blocks sending while the listener blocks on replies it
// has not read. Equal page hashes prune whole subtrees, and where the trees
// differ the local entries of the differing leaves go out, as they are
// found, through a patch stream (patch_stream.h). Remote pages are only
// compared, never read for entries. A patch goes out only once every
// digest request sent has its reply, so the listener never sees a patch
// among requests; what the exchange holds meanwhile is its queues and the
// sets of pages visited, never the entries.
//
// A table snapshot serves digests only of pages reached from its root
// through digests it has already served, and entries only of leaves whose
// digest it has served, so a peer cannot read arbitrary pages of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "io/storage_error.h"
#include "sync/patch.h"
#include "sync/patch_stream.h"
#include "sync/protocol.h"
#include "sync/transport.h"
#include "txn/read_txn.h"

namespace roz::sync {

inline constexpr std::size_t kDigestWindow = 256;

// Runs before a patch goes out in the middle of a walk.
using BeforeSend = std::function<StorageResult<void>()>;

class SyncTableSnapshot {
 public:
  SyncTableSnapshot(ByteString name, std::shared_ptr<txn::ReadTxn> snapshot, std::uint32_t root, Hash root_hash,
                    bool merkle);

  const ByteString& name() const { return name_; }
  std::uint32_t root_page() const { return root_; }
  const Hash& root_hash() const { return root_hash_; }
  TableInfo info() const { return TableInfo{name_, root_, root_hash_}; }

  StorageResult<PageDigest> page_digest(std::uint32_t page_id);
  // The leaf's entries into `out`, an overflow value read only once its
  // entry is admitted; when the next entry does not fit, `before_send`
  // runs and the patch gathered so far goes out.
  StorageResult<void> leaf_entries(std::uint32_t page_id, PatchStream& out, const BeforeSend& before_send);

 private:
  ByteString name_;
  std::shared_ptr<txn::ReadTxn> snapshot_;
  std::uint32_t root_;
  Hash root_hash_;
  bool merkle_;
  std::mutex mu_;
  std::unordered_set<std::uint32_t> digest_pages_;
  std::unordered_set<std::uint32_t> leaf_pages_;
};

StorageResult<void> validate_digest(std::uint32_t page_id, const PageDigest& digest);
// Every entry under `start`, in key order, into `out`.
StorageResult<void> collect_subtree(SyncTableSnapshot& snapshot, std::uint32_t start, PatchStream& out);
// The local entries of the leaves that differ from the remote tree, into
// `out`; the caller finishes the stream.
StorageResult<void> diff_table(SyncTableSnapshot& local, SyncTransport& transport, std::uint32_t remote_root,
                               const Hash& remote_root_hash, PatchStream& out);
io::StorageError transport_error_to_storage(const SyncError& error);

}  // namespace roz::sync
