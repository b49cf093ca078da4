#include "txn/overflow_verify.h"

#include <algorithm>
#include <memory>
#include <string>

#include "page/overflow.h"
#include "platform/bytes.h"
#include "txn/hash_feed.h"
#include "txn/overflow_chain.h"

namespace roz::txn::copy {

namespace {

using page::Page;

std::unexpected<StorageError> chain_error(std::string text) {
  return std::unexpected(StorageError(StorageError::CorruptOverflowChain{std::move(text)}));
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

bool all_zero(const Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Result<Digest> verify_overflow_chain(TxnManager& manager, PageId leaf, std::span<const std::uint8_t> reference,
                                     std::uint32_t high_water, ChainWalk walk, const ChainWalkState& state) {
  if (reference.size() != page::leaf_node::kOverflowRefSize) {
    if (walk == ChainWalk::Hashing) {
      return chain_error("overflow reference has " + dec(reference.size()) + " bytes instead of 8");
    }
    return chain_error("overflow reference on page " + dec(leaf) + " has " + dec(reference.size()) +
                       " bytes instead of 8");
  }
  const auto ref = page::leaf_node::read_overflow_ref(reference);
  const PageId head = ref.first_page;
  const std::uint32_t length = ref.total_length;
  if (head == 0 || length > overflow::kMaxValueLength) {
    return chain_error("overflow reference has an invalid first page or length");
  }
  const std::uint64_t budget = length == 0 ? 1 : page::overflow::pages_for(length);
  platform::Blake3Hasher hasher = overflow::start_payload_digest(length);
  PageSet chain;
  std::uint64_t total = 0;
  std::uint64_t pages = 0;
  Digest stored{};
  auto body = std::make_unique<Page>();
  for (PageId p = head; p != 0;) {
    if (!chain.insert(p).second) return chain_error("overflow chain beginning at " + dec(head) + " contains a cycle");
    if (auto r = read_verified_page(manager, p, high_water, *body); !r) return std::unexpected(r.error());
    const std::uint16_t type = body->page_type_raw();
    if (type != static_cast<std::uint16_t>(page::PageType::Overflow)) {
      return std::unexpected(StorageError::InvalidPageType{type, p});
    }
    const std::uint32_t d = page::overflow::data_length(*body);
    if (d > page::overflow::kDataCapacity) return chain_error("overflow page " + dec(p) + " declares " + dec(d) + " bytes");
    if (pages == budget) return chain_error("overflow chain beginning at " + dec(head) + " has too many pages");
    ++pages;
    if (__builtin_add_overflow(total, std::uint64_t{d}, &total)) return chain_error("overflow length overflow");
    if (p == head) std::copy(body->page_hash().begin(), body->page_hash().end(), stored.begin());
    hasher.update(page::overflow::data(*body));
    if (walk != ChainWalk::Hashing) {
      if (!state.visited->insert(p).second) {
        return chain_error("overflow page " + dec(p) + " is referenced more than once");
      }
      if (auto r = state.page_action(p); !r) return std::unexpected(r.error());
    }
    p = page::overflow::next_page(*body);
  }
  if (total != length) {
    return chain_error("overflow chain beginning at " + dec(head) + " stores " + dec(total) + " bytes, expected " +
                       dec(length));
  }
  const Digest computed = first28(hasher.finalize());
  if (!all_zero(stored) && stored != computed) {
    return chain_error("overflow head " + dec(head) + " payload digest does not match its contents");
  }
  if (walk == ChainWalk::Hashing) {
    if (all_zero(computed)) return chain_error("overflow head " + dec(head) + " has no payload digest");
    (*state.digests)[head] = computed;
  }
  return computed;
}

}  // namespace roz::txn::copy
