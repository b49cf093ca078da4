#include "txn/manager.h"

namespace roz::txn {

void TxnManager::seal_slot(CommitSlot& slot) const { slot.seal(mac_key_.bytes()); }

bool TxnManager::slot_tag_valid(const CommitSlot& slot) const { return slot.verify_tag(mac_key_.bytes()); }

}  // namespace roz::txn
