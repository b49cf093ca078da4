// Overflow chains: values longer than 1920 bytes, kept outside the leaf.
//
// The leaf cell holds an 8-byte reference (head page id, total length L);
// the value lies in ceil(L / 8092) overflow pages linked through their
// next field (0 ends the chain), every page full but the last. The head
// page carries at 36..64 the payload digest: the first 28 bytes of BLAKE3
// in key-derivation mode (a fixed 43-byte context) over L as u32 LE and
// the value bytes; 28 zero bytes mean no digest, acceptable only in a file
// that keeps no Merkle hashes.
//
// Two readers: the plain reader trusts its page source for checksums,
// decryption and identity and checks only the chain's shape; the verified
// reader takes every page from the page cache or the file (a page loaded
// now is cached like any page, under the same bound), checks its checksum,
// its own id, its writer against the snapshot, its type and length, keeps
// a visited set and verifies the digest over the whole value. Both are
// bounded by the page allowance ceil(L / 8092), so a damaged chain cannot
// make them loop.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "buffer/cancel_token.h"
#include "buffer/cursor.h"
#include "io/storage_error.h"
#include "platform/blake3.h"
#include "txn/read_budget.h"

namespace roz::txn {

class ReadTxn;

namespace overflow {

inline constexpr std::uint64_t kMaxValueLength = std::uint64_t{1} << 30;

platform::Blake3Hasher payload_digest_hasher();
// The hasher with the total length already absorbed.
platform::Blake3Hasher start_payload_digest(std::uint32_t total_length);

std::expected<std::vector<std::uint8_t>, io::StorageError> read_chain(buffer::PageSource source, io::PageId head,
                                                                      std::uint64_t declared_length,
                                                                      const buffer::CancelToken* cancel,
                                                                      const SharedReadBudget& budget);

std::expected<std::vector<std::uint8_t>, io::StorageError> read_chain_verified(ReadTxn& txn, io::PageId head,
                                                                               std::uint64_t declared_length,
                                                                               const SharedReadBudget& budget);

}  // namespace overflow
}  // namespace roz::txn
