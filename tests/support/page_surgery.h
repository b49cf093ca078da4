// Damage for tests of the whole-file walks (integrity check, backup,
// compaction) on databases made with the test keys: a page decrypted,
// edited and encrypted again as a writer holding the keys could, a
// ciphertext byte flipped as someone without them could, and the file
// header with its commit slots read and written back raw.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "io/file_header.h"
#include "io/storage_io.h"
#include "page/page.h"

namespace roz::test {

// The decrypted body of a stored page.
page::Page plain_page(io::StorageIo& io, io::PageId id);
// Decrypts page `id`, applies `edit`, refreshes the checksum unless told
// not to, and stores it again under a fresh nonce.
void reencrypt_page(io::StorageIo& io, io::PageId id, const std::function<void(page::Page&)>& edit,
                    bool refresh_checksum = true);
// Flips the low bit of frame byte `offset` (default: inside the ciphertext).
void flip_frame_bit(io::StorageIo& io, io::PageId id, std::size_t offset = 100);

io::FileHeader read_header(io::StorageIo& io);
void write_header(io::StorageIo& io, const io::FileHeader& header);
// Raw bytes of commit slot `index`, and writing them back.
io::SlotBytes read_slot_bytes(io::StorageIo& io, std::size_t index);
void write_slot_bytes(io::StorageIo& io, std::size_t index, const io::SlotBytes& bytes);

}  // namespace roz::test
