#include "ai/audit_chain.h"

namespace roz::ai {

void stamp_check(CoInstantiationCheck& check, std::string prev_hash, std::uint64_t timestamp_micros) {
  check.version = 1;
  check.timestamp_micros = timestamp_micros;
  check.prev_hash = std::move(prev_hash);
  check.this_hash = graph_record_id(check);
}

mem::AtomInput audit_atom(const CoInstantiationCheck& check) {
  mem::AtomInput atom = record_draft("audit", check.action_id, check_payload(check));
  atom.confidence = check.verdict == Verdict::Pass ? 1.0f : 0.0f;
  atom.immutable = true;
  return atom;
}

}  // namespace roz::ai
