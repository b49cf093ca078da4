#include "page/overflow.h"

#include <cstring>

namespace roz::page::overflow {

std::uint32_t data_length(const Page& page) {
  return platform::load_le<std::uint32_t>(page.slice(kDataLengthOffset, 4));
}

std::span<const std::uint8_t> data(const Page& page) {
  const std::uint32_t d = data_length(page);
  platform::check(d <= kDataCapacity, "overflow::data: data length exceeds page capacity");
  return page.slice(kDataOffset, d);
}

Page build_page(PageId id, TxnId txn_id, PageId next, std::span<const std::uint8_t> bytes) {
  platform::check(bytes.size() <= kDataCapacity, "overflow::build_page: data fits one page");
  Page page(id, PageType::Overflow, txn_id);
  page.set_right_child(next);
  platform::store_le<std::uint32_t>(page.slice_mut(kDataLengthOffset, 4), 0, static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(page.slice_mut(kDataOffset, bytes.size()).data(), bytes.data(), bytes.size());
  page.update_checksum();
  return page;
}

}  // namespace roz::page::overflow
