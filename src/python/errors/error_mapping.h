// The mapping of engine errors onto the module's exception classes.
//
// One converter per engine error type: each picks the class for the kind
// and takes the error's own display text as the message, adding nothing.
// Storage errors map by one table in variant order, which the SQL rule
// consults for the storage errors it wraps, so a storage error raises the
// same class whichever layer passes it up. The converters cannot fail.
#pragma once

#include "io/storage_error.h"
#include "mem/embedder.h"
#include "mem/memory_error.h"
#include "python/binding/failure.h"
#include "python/errors/exception_classes.h"
#include "sql/json/json_error.h"
#include "sql/types/sql_error.h"
#include "tavex-ann/ann_index.h"

namespace roz::python {

ErrorClass storage_error_class(const io::StorageError& error);
ErrorClass sql_error_class(const sql::SqlError& error);
// The same rules by variant position and kind; a `Storage` SQL error takes
// the class of `wrapped` (OperationalError when there is none).
ErrorClass storage_error_class_at(std::size_t variant_index);
ErrorClass sql_error_class_of(sql::SqlErrorKind kind, const io::StorageError* wrapped);

PyFailure core_error_to_pyerr(const io::StorageError& error);
PyFailure sql_error_to_pyerr(const sql::SqlError& error);
// Always DataError.
PyFailure ann_build_error_to_pyerr(const tavex::AnnBuildError& error);
// DataError; a reader error with a position reads "{} at line {} column {}".
PyFailure json_error_to_pyerr(const sql::json::JsonError& error);

ErrorClass memory_error_class(const mem::MemoryError& error);
PyFailure memory_error_to_pyerr(const mem::MemoryError& error);
// OperationalError "embedding operation interrupted" or "embedding backend
// error: {}".
PyFailure embed_error_to_pyerr(const mem::EmbedError& error);

}  // namespace roz::python
