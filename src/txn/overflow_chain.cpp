#include "txn/overflow_chain.h"

#include <algorithm>
#include <bit>

#include "io/frame.h"
#include "io/labels.h"
#include "page/overflow.h"
#include "platform/bytes.h"
#include "platform/worker_pool.h"
#include "txn/read_txn.h"

namespace roz::txn::overflow {

namespace {

using io::StorageError;
using page::Page;

std::unexpected<StorageError> chain_error(std::string text) {
  return std::unexpected(StorageError(StorageError::CorruptOverflowChain{std::move(text)}));
}

std::string page_text(io::PageId id) { return io::page_id_display(id); }

std::uint64_t allowance(std::uint64_t length) {
  return length == 0 ? 1 : (length + page::overflow::kDataCapacity - 1) / page::overflow::kDataCapacity;
}

// The readers' first reservation when the pages are not cached yet: a
// damaged reference declaring 1 GiB over a chain of one page costs no more
// than this.
constexpr std::uint64_t kFirstReserve = 512 * 1024;

// Cached chain pages the verified reader gathers under one hold of the
// cache lock; a cached value of up to this many pages is copied once into
// a buffer of exactly its size, whatever length the reference declares.
constexpr std::uint64_t kRunPages = 512;

// Values from this length on are hashed on the worker pool: below it,
// waking the pool costs more than the threads save (measured on a busy
// 15-core machine: 512 KiB took 1.5x as long on the pool, 1 MiB 0.8x).
constexpr std::size_t kParallelDigestFrom = 1024 * 1024;

// A value missing from the cache is loaded a stretch of pages at a time on
// the worker pool, each page with every check of a load, from the first
// page missed on: chains are mostly written to consecutive pages. Only the
// pages the walk then reaches by its links are used (and cached); a page
// read ahead that is not the chain's, or whose load failed, is dropped
// unseen, and the walk loads a page it reaches itself when its load ahead
// failed, so the walk reports the same failures in the same order.
constexpr std::uint64_t kReadAheadFrom = 16;
constexpr std::uint64_t kReadAheadPages = 32;

class ReadAhead {
 public:
  // Loads pages first .. first + count - 1 below `high_water`, dropping
  // what an earlier stretch left.
  void load(TxnManager& manager, io::PageId first, std::uint64_t count, io::PageId high_water) {
    first_ = first;
    const std::uint64_t below = high_water > first ? high_water - first : 0;
    pages_.assign(static_cast<std::size_t>(std::min(count, below)), nullptr);
    platform::WorkerPool::shared().for_each(pages_.size(), [&](std::uint64_t i) {
      if (auto loaded = manager.load_uncached(static_cast<io::PageId>(first + i))) pages_[i] = std::move(*loaded);
    });
  }
  // The page `id` if it was read ahead and its load passed, else null.
  page::SharedPage take(io::PageId id) {
    if (id < first_ || id - first_ >= pages_.size()) return nullptr;
    return std::move(pages_[id - first_]);
  }

 private:
  io::PageId first_ = 0;
  std::vector<page::SharedPage> pages_;
};

// Appends a page's data. The buffer doubles, never past the declared length
// the budget admitted.
void append_within(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, std::uint64_t declared) {
  const std::size_t need = out.size() + data.size();
  if (need > out.capacity()) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, std::max(need, 2 * out.capacity()))));
  }
  out.insert(out.end(), data.begin(), data.end());
}

// The pages a verified walk has met: open addressing over a table at most
// half full, grown with the pages met (not with the declared length, which
// a damaged reference may overstate); 0 is never a chain page, so it marks
// a free slot.
class VisitedPages {
 public:
  // False when `id` was met before.
  bool insert(io::PageId id) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    if (!place(slots_, id)) return false;
    ++count_;
    return true;
  }

 private:
  static bool place(std::vector<io::PageId>& slots, io::PageId id) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = (id * std::size_t{0x9E3779B97F4A7C15}) >> 40 & mask;; i = (i + 1) & mask) {
      if (slots[i] == id) return false;
      if (slots[i] == 0) {
        slots[i] = id;
        return true;
      }
    }
  }

  void grow() {
    std::vector<io::PageId> bigger(2 * slots_.size(), 0);
    for (const io::PageId id : slots_) {
      if (id != 0) place(bigger, id);
    }
    slots_ = std::move(bigger);
  }

  std::vector<io::PageId> slots_ = std::vector<io::PageId>(32, 0);
  std::size_t count_ = 0;
};

}  // namespace

platform::Blake3Hasher payload_digest_hasher() {
  return platform::Blake3Hasher::derive_key(io::labels::kOverflowPayloadDigest);
}

platform::Blake3Hasher start_payload_digest(std::uint32_t total_length) {
  platform::Blake3Hasher h = payload_digest_hasher();
  std::uint8_t len[4];
  platform::store_le<std::uint32_t>(len, 0, total_length);
  h.update(std::span<const std::uint8_t>(len, 4));
  return h;
}

std::expected<std::vector<std::uint8_t>, StorageError> read_chain(buffer::PageSource source, io::PageId head,
                                                                  std::uint64_t declared,
                                                                  const buffer::CancelToken* cancel,
                                                                  const SharedReadBudget& budget) {
  if (declared > kMaxValueLength) {
    return chain_error("declared length " + std::to_string(declared) + " exceeds maximum " +
                       std::to_string(kMaxValueLength));
  }
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  if (auto c = charge(budget, declared); !c) return std::unexpected(c.error());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min(declared, kFirstReserve)));
  const std::uint64_t pages = allowance(declared);
  std::uint64_t used = 0;
  for (io::PageId p = head; p != 0;) {
    if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
    if (used == pages) {
      return chain_error("chain has more than " + std::to_string(pages) + " pages for " + std::to_string(declared) +
                         " bytes");
    }
    ++used;
    auto page = source(p);
    if (!page) return std::unexpected(page.error());
    const Page& pg = **page;
    const std::uint16_t type = pg.page_type_raw();
    if (type != static_cast<std::uint16_t>(page::PageType::Overflow)) {
      return std::unexpected(StorageError::InvalidPageType{type, p});
    }
    const std::uint32_t d = page::overflow::data_length(pg);
    if (d > page::overflow::kDataCapacity) {
      return chain_error("page " + page_text(p) + " declares " + std::to_string(d) + " data bytes (capacity " +
                         std::to_string(page::overflow::kDataCapacity) + ")");
    }
    if (d > declared - out.size()) {
      return chain_error("page " + page_text(p) + " exceeds declared total length " + std::to_string(declared));
    }
    append_within(out, page::overflow::data(pg), declared);
    p = page::overflow::next_page(pg);
  }
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  if (out.size() != declared) {
    return chain_error("chain length mismatch (expected " + std::to_string(declared) + " bytes, got " +
                       std::to_string(out.size()) + ")");
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, StorageError> read_chain_verified(ReadTxn& txn, io::PageId head,
                                                                           std::uint64_t declared,
                                                                           const SharedReadBudget& budget) {
  const buffer::CancelToken* cancel = txn.cancel_token().get();
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  if (declared > kMaxValueLength) {
    return chain_error("declared length " + std::to_string(declared) + " exceeds maximum " +
                       std::to_string(kMaxValueLength));
  }
  if (auto c = charge(budget, declared); !c) return std::unexpected(c.error());
  const io::CommitSlot& slot = txn.snapshot();
  if (slot.merkle_scheme == io::MerkleScheme::Unrecognized) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  if (head == 0) return chain_error("overflow reference has an invalid first page or length");
  const std::uint64_t pages = allowance(declared);
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  std::array<std::uint8_t, 28> stored{};
  VisitedPages visited;
  std::vector<std::uint8_t> out;
  // The cached run of the chain ahead of the walk, gathered under one hold
  // of the cache lock; its pages are checked below exactly as a page loaded
  // now, in chain order.
  std::vector<page::SharedPage> run;
  std::size_t next_in_run = 0;
  ReadAhead ahead;
  TxnManager& manager = txn.manager();
  for (io::PageId p = head; p != 0;) {
    if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
    if (!visited.insert(p)) {
      return chain_error("overflow chain beginning at " + page_text(head) + " contains a cycle");
    }
    if (p >= slot.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{p});
    if (next_in_run == run.size()) {
      run.clear();
      next_in_run = 0;
      // Up to the page past the allowance, which the walk meets before it
      // reports the overlong chain.
      manager.cached_chain(p, static_cast<std::size_t>(std::min(kRunPages, pages - used + 1)), run);
      // The run's pages are the chain's, when they pass their checks: the
      // buffer grows to hold their data, never past the declared length.
      std::uint64_t run_bytes = 0;
      for (const page::SharedPage& pg : run) {
        run_bytes += std::min<std::uint64_t>(page::overflow::data_length(*pg), page::overflow::kDataCapacity);
      }
      std::uint64_t want = std::min<std::uint64_t>(declared, out.size() + run_bytes);
      if (out.capacity() == 0) want = std::max(want, std::min(declared, kFirstReserve));
      if (want > out.capacity()) out.reserve(static_cast<std::size_t>(want));
    }
    page::SharedPage pg;
    if (next_in_run < run.size()) {
      // A cached page was authenticated, decrypted and checked when it came
      // from the file; its checksum is checked again here, as a page loaded
      // now had it checked by the load.
      pg = std::move(run[next_in_run++]);
      if (!pg->verify_checksum()) return std::unexpected(StorageError::ChecksumMismatch{p});
    } else {
      pg = ahead.take(p);
      if (!pg && pages - used >= kReadAheadFrom) {
        ahead.load(manager, p, std::min(pages - used, kReadAheadPages), slot.high_water_mark);
        pg = ahead.take(p);
      }
      if (pg) {
        manager.cache_loaded(p, pg);
      } else {
        // Not read ahead, or its load failed: loaded now, so that its own
        // error is the one reported.
        auto loaded = manager.load_and_cache(p);
        if (!loaded) return std::unexpected(loaded.error());
        pg = std::move(*loaded);
      }
    }
    const Page& body = *pg;
    if (body.page_id() != p || body.txn_id() > slot.txn_id) return std::unexpected(StorageError::DatabaseCorrupted{});
    const std::uint16_t type = body.page_type_raw();
    if (type != static_cast<std::uint16_t>(page::PageType::Overflow)) {
      return std::unexpected(StorageError::InvalidPageType{type, p});
    }
    const std::uint32_t d = page::overflow::data_length(body);
    if (d > page::overflow::kDataCapacity) {
      return chain_error("overflow page " + page_text(p) + " declares " + std::to_string(d) + " bytes");
    }
    if (used == pages) return chain_error("overflow chain beginning at " + page_text(head) + " has too many pages");
    ++used;
    total += d;
    if (p == head) std::copy(body.page_hash().begin(), body.page_hash().end(), stored.begin());
    // A chain that overruns its declared length is reported at the end;
    // the buffer stays within what was charged.
    const auto data = page::overflow::data(body);
    const std::size_t room = declared - std::min<std::uint64_t>(declared, out.size());
    append_within(out, data.first(std::min<std::size_t>(room, data.size())), declared);
    p = page::overflow::next_page(body);
  }
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  if (total != declared) {
    return chain_error("overflow chain beginning at " + page_text(head) + " stores " + std::to_string(total) +
                       " bytes, expected " + std::to_string(declared));
  }
  // The bytes read are the value, whole: the digest takes them in one
  // pass, many chunks at a time, on the worker pool when that pays for
  // waking it.
  platform::Blake3Hasher digest = start_payload_digest(static_cast<std::uint32_t>(declared));
  if (out.size() >= kParallelDigestFrom) {
    digest.update_parallel(out, platform::WorkerPool::shared());
  } else {
    digest.update(out);
  }
  const auto full = digest.finalize();
  std::array<std::uint8_t, 28> computed;
  std::copy_n(full.begin(), 28, computed.begin());
  const bool zero = std::all_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b == 0; });
  if (slot.merkle_scheme == io::MerkleScheme::Merkle && zero) {
    return chain_error("overflow head " + page_text(head) + " is missing its logical payload digest");
  }
  if (!zero && stored != computed) {
    return chain_error("overflow head " + page_text(head) + " payload digest does not match its contents");
  }
  return out;
}

}  // namespace roz::txn::overflow
