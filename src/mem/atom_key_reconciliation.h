// Atom key-slot reconciliation at open. An encrypted atom lives in three
// places written at different moments: its row (naming its key slot and
// generation), its slot in the atom key store, and its region's slot in
// the region key store. A persisted sealed segment is bound to an atom key
// slot too. After a crash they can disagree; this pass, run once per
// engine open under the span and the memory write lock, brings them back
// together: tombstones with a live second copy are completed, live atom
// keys that no row and no kept segment claims are tombstoned, stale
// segments lose their tables and bindings, and orphan rows are deleted
// with what is keyed by them. It never creates a key or a row.
//
// Only the encrypted atom tables some region row names are judged. A table
// of such a name that no region names is the user's (or the engine's own,
// its region row since changed): its rows are never deleted, and a row
// that names a live key exactly keeps that key.
//
// Deletion and erasure are irreversible, so they happen only on positive
// evidence that the thing is dead: a row is an orphan when its region row
// is gone, its region's key slot has moved past the row's generation
// (erased), the row sits in an atom table its region does not use, or its
// own key slot has moved past its generation. A region row without a key,
// a key slot that lags behind or does not hold what the row names, a slot
// beyond the store, a row of a plaintext region, a cell that does not
// decode, or a key store that is missing while encrypted rows exist is
// damage or a copied database, not a crash leftover: the open is refused
// before anything is erased. Only ENOENT counts as a missing store.
//
// Segment keys guard a derived cache, so a segment that cannot be proved
// current is removed (its key tombstoned) and rebuilt later.
#pragma once

#include <memory>

#include "core/database.h"
#include "mem/sql_session.h"

namespace roz::mem {

// Runs only with per-region erasure on.
Status reconcile_atom_key_slots(const std::shared_ptr<core::Database>& database);

}  // namespace roz::mem
