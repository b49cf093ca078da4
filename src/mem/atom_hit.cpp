#include "mem/atom_hit.h"

#include "mem/payload_json.h"
#include "platform/secret.h"

namespace roz::mem {

void AtomHit::wipe() {
  platform::secure_wipe(text.data(), text.capacity());
  text.clear();
  wipe_json(payload);
}

read_limits::Charge charge_hit(ReadLimitKind kind, const AtomHit& hit) {
  return read_limits::charge_hit(kind, hit.kind.size(), hit.text.size(), &hit.payload);
}

}  // namespace roz::mem
