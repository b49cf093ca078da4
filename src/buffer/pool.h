// Loading one committed page from the file into a fresh shared page.
//
// The frame at 512 + id * 8208 is read through the backend, authenticated
// and decrypted under the page id (a frame moved to another position fails
// its tag), checksummed and structurally validated before anyone sees it.
// Callers decide whether to cache the result; nothing is cached here.
#pragma once

#include <expected>

#include "crypto/page_cipher.h"
#include "io/ids.h"
#include "io/storage_error.h"
#include "io/storage_io.h"
#include "page/page.h"

namespace roz::buffer::pool {

// Errors: the backend's read error unchanged, PageTampered, ChecksumMismatch,
// DatabaseCorrupted or InvalidPageType.
std::expected<page::SharedPage, io::StorageError> load_page(io::StorageIo& io, const crypto::PageCipher& cipher,
                                                             io::PageId id);

}  // namespace roz::buffer::pool
