// The cancel token a statement runs under, read without the database's lock.
//
// Every statement asks for the database's token; taking the lock and
// copying the shared token each time cost four atomic read-modify-writes a
// statement for a value that changes only when someone installs a new one.
// Each thread keeps the last token it read for one database together with
// the install count it saw; a new install (or a database's end, so that an
// address reused by a later database is not mistaken for it) moves the
// count and the next read takes the lock again. A scoped token of this
// thread is always looked up afresh.
#pragma once

#include "buffer/cancel_token.h"

namespace roz::core {

class Database;

// The token `database.cancel_token()` would return. The reference stays
// valid on this thread until its next call; it may then name a newer token.
const buffer::SharedCancelToken& statement_cancel_token(const Database& database);

// Called by the database after it installs a token or ends.
void note_cancel_install();

}  // namespace roz::core
