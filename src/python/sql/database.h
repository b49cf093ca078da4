// Database: the Python class over one open database and its long-lived SQL
// session. Its operations run on the thread that opened it; closing, the
// representation, `is_closed` and final release work from any thread.
//
// Every method converts its arguments first, then checks the owner thread
// and that the object is open, then takes its own references (and owned
// copies of texts and passphrases) before releasing the interpreter lock
// for the engine call, so closing the object elsewhere cannot pull state
// from a running call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/secret.h"
#include "python/binding/arguments.h"
#include "python/binding/py_class.h"
#include "python/sql/database_handle.h"

namespace roz::python {

PyClass& database_class();
PyResult<PyRef> make_database(unsigned long long owner_thread, std::shared_ptr<DatabaseHandle> handle);

// ProgrammingError for a foreign thread, then for a closed object, then
// for an object a forked process inherited.
PyResult<std::shared_ptr<DatabaseHandle>> check_owner_thread(PyObject* self);

// ProgrammingError when this process did not open `database`: it holds a
// copy inherited through a fork, which no call may use.
PyResult<void> check_opener_process(const core::Database& database);

// What a method holds for its length once its arguments are converted: the
// object shared, and its own reference to the handle.
struct OwnerCall {
  BorrowFlag::Shared hold;
  std::shared_ptr<DatabaseHandle> handle;
};
PyResult<OwnerCall> owner_call(PyObject* self);

// A str argument's UTF-8 bytes in a buffer that is wiped when released.
PyResult<platform::SecretBuffer> to_secret(PyObject* object);
std::span<const std::uint8_t> bytes_of(const platform::SecretBuffer& secret);

// The ANN dictionaries, shared with the memory API: the manifest, and the
// status (with its "generation" only for the Database form).
PyResult<PyRef> ann_manifest_to_dict(const AnnSegmentManifest& manifest);
PyResult<PyRef> ann_status_to_dict(const std::optional<AnnCacheStatus>& status, bool with_generation);

// The administration methods (database_admin.cpp).
PyResult<PyRef> database_stats(PyObject* self);
PyResult<PyRef> database_integrity_check(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_backup(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_compact(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_verify_passphrase(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_change_passphrase(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_persist_ann_index(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_ann_cache_status(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_export_key_backup(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_restore_key_from_backup(PyObject* self, const CallArgs& call);
PyResult<PyRef> database_verify_audit_log(PyObject* self);
PyResult<PyRef> database_audit_log_path(PyObject* self);

}  // namespace roz::python
