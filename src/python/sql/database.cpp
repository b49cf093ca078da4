#include "python/sql/database.h"

#include <algorithm>

#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/error_mapping.h"
#include "python/memory/maintenance.h"
#include "python/memory/memory.h"
#include "python/sql/connect.h"
#include "python/sql/cancel_token.h"
#include "python/sql/query_result.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

DatabaseValue& database(PyObject* self) { return value_of<DatabaseValue>(self); }
BorrowFlag& borrow_of(PyObject* self) { return instance_of<DatabaseValue>(self)->borrow; }

constexpr const char* kWrongThread =
    "Database operations must run on the thread that opened the handle; pass its Memory or MemoryMaintenance "
    "capability across threads instead";

PyFailure programming_error(std::string message) {
  return pyerr_from_class(ErrorClass::Programming, std::move(message));
}

template <typename T>
PyResult<T> sql_result(std::expected<T, sql::SqlError> result) {
  if (!result) return fail(sql_error_to_pyerr(result.error()));
  return std::move(*result);
}

// `execute` and `query` share their arguments: sql, params=None.
struct StatementArgs {
  std::string sql;
  std::optional<std::vector<sql::Value>> params;
};

// A list parameter arrives as an ARRAY, which no VECTOR takes; the refusal
// says what to pass instead.
template <typename T>
PyResult<T> statement_result(std::expected<T, sql::SqlError> result, const StatementArgs& args) {
  if (result) return std::move(*result);
  const sql::SqlError& error = result.error();
  const bool list_for_vector =
      error.kind() == sql::SqlErrorKind::TypeMismatch && error.text().starts_with("VECTOR") &&
      error.got_text().find("ARRAY") != std::string_view::npos && args.params &&
      std::ranges::any_of(*args.params, [](const sql::Value& v) { return v.kind() == sql::ValueKind::Array; });
  if (!list_for_vector) return fail(sql_error_to_pyerr(error));
  return fail(pyerr_from_class(sql_error_class(error),
                               error.message() + " (pass a vector parameter as a one-dimensional float32 numpy array)"));
}

PyResult<StatementArgs> statement_args(const Signature& signature, const CallArgs& call) {
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto text = noted(to_string((*a)[0]), "sql");
  if (!text) return fail(std::move(text.error()));
  auto params = py_params_to_values((*a)[1]);
  if (!params) return fail(std::move(params.error()));
  return StatementArgs{std::move(*text), std::move(*params)};
}

PyResult<PyRef> execute(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.execute()", {{"sql", true}, {"params"}}, {}, "running the statement"};
  auto args = statement_args(signature, call);
  if (!args) return fail(std::move(args.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  auto outcome = without_lock([&] {
    std::lock_guard lock((*handle)->connection_lock);
    SqlSession& session = *(*handle)->session;
    return args->params ? session.execute_params(args->sql, *args->params) : session.execute(args->sql);
  });
  auto converted = statement_result(std::move(outcome), *args);
  if (!converted) return fail(std::move(converted.error()));
  return outcome_to_py(std::move(*converted));
}

PyResult<PyRef> query(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.query()", {{"sql", true}, {"params"}}, {}, "running the query"};
  auto args = statement_args(signature, call);
  if (!args) return fail(std::move(args.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  const std::vector<sql::Value> none;
  auto rows = without_lock([&] {
    std::lock_guard lock((*handle)->connection_lock);
    return (*handle)->session->query(args->sql, args->params ? *args->params : none);
  });
  auto converted = statement_result(std::move(rows), *args);
  if (!converted) return fail(std::move(converted.error()));
  return make_query_result(std::move(*converted));
}

PyResult<PyRef> execute_script(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.execute_script()", {{"sql", true}}, {}, "running the script"};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto text = noted(to_string((*a)[0]), "sql");
  if (!text) return fail(std::move(text.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  auto outcomes = without_lock([&] {
    std::lock_guard lock((*handle)->connection_lock);
    return (*handle)->session->execute_script(*text);
  });
  auto converted = sql_result(std::move(outcomes));
  if (!converted) return fail(std::move(converted.error()));
  // Every statement has committed: memory that runs out while the list and
  // the counts are made is asked for once more, so that the call does not
  // report failure for work it did. (Rows move into their result.)
  const auto once_more = [](const auto& make) -> PyResult<PyRef> {
    auto made = make();
    if (made || !made.error().matches(PyExc_MemoryError)) return made;
    return make();
  };
  auto list = once_more([&] { return checked(PyList_New(static_cast<Py_ssize_t>(converted->size()))); });
  if (!list) return list;
  for (std::size_t i = 0; i < converted->size(); ++i) {
    SqlOutcome& outcome = (*converted)[i];
    auto item = std::holds_alternative<SqlRows>(outcome) ? outcome_to_py(std::move(outcome))
                                                         : once_more([&] { return outcome_to_py(outcome); });
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<PyRef> set_cancel(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.set_cancel()", {{"token"}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  buffer::SharedCancelToken flag;
  std::optional<BorrowFlag::Shared> token_hold;
  if (a->present(0)) {
    PyObject* token = (*a)[0];
    if (!cancel_token_class().is_instance(token)) {
      return fail(PyFailure(not_an_instance(token, "CancelToken")).with_note("while processing 'token'"));
    }
    auto shared = instance_of<CancelTokenValue>(token)->borrow.shared();
    if (!shared) return fail(std::move(shared.error()).with_note("while processing 'token'"));
    token_hold.emplace(std::move(*shared));
    flag = value_of<CancelTokenValue>(token).flag;
  }
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  (*handle)->database->set_cancel(std::move(flag));
  return PyRef::none();
}

PyResult<PyRef> tables(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  auto names = without_lock([&] {
    std::lock_guard lock((*handle)->connection_lock);
    return (*handle)->session->tables();
  });
  if (!names) return fail(sql_error_to_pyerr(names.error()));
  return py_str_list(*names);
}

PyResult<PyRef> in_transaction(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  std::lock_guard lock((*handle)->connection_lock);
  return PyRef::boolean((*handle)->session->in_transaction());
}

// The engine of the file while one lives (another Database object of the
// file may have opened it), else a new one, recorded for the file.
mem::Result<std::shared_ptr<mem::Memory>> shared_engine(const std::shared_ptr<core::Database>& db) {
  if (auto recorded = recorded_memory_engine(*db)) return recorded;
  auto opened = mem::Memory::open(db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return record_memory_engine(*db, std::move(*opened));
}

PyResult<PyRef> memory(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  std::shared_ptr<mem::Memory> engine = database(self).memory_engine;
  if (!engine) {
    std::shared_ptr<core::Database> db = call_hold->handle->database;
    auto opened = without_lock([&] { return shared_engine(db); });
    if (!opened) return fail(memory_error_to_pyerr(opened.error()));
    engine = std::move(*opened);
    if (!database(self).memory_engine) database(self).memory_engine = engine;
  }
  return make_memory(std::move(engine));
}

PyResult<PyRef> memory_maintenance(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  return open_memory_maintenance(call_hold->handle->database);
}

// Another thread's close is refused like its other calls: the connection,
// and the transaction the owner may have open on it, are the owner's.
PyResult<void> close_steps(PyObject* self) {
  if (current_thread_id() != database(self).owner_thread) return fail(programming_error(kWrongThread));
  auto hold = borrow_of(self).exclusive();
  if (!hold) return fail(std::move(hold.error()));
  database(self).handle.reset();
  database(self).memory_engine.reset();
  return {};
}

PyResult<PyRef> close(PyObject* self) {
  if (auto r = close_steps(self); !r) return fail(std::move(r.error()));
  return PyRef::none();
}

PyResult<PyRef> enter(PyObject* self) {
  auto hold = borrow_of(self).shared();
  if (!hold) return fail(std::move(hold.error()));
  if (current_thread_id() != database(self).owner_thread) return fail(programming_error(kWrongThread));
  return PyRef::borrow(self);
}

PyResult<PyRef> exit(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.__exit__()", {{"_exc_type"}, {"_exc_value"}, {"_traceback"}}, {}};
  if (auto a = bind(signature, call); !a) return fail(std::move(a.error()));
  if (auto r = close_steps(self); !r) return fail(std::move(r.error()));
  return PyRef::boolean(false);
}

PyResult<PyRef> repr(PyObject* self) {
  return make_str(database(self).handle ? "Database(open)" : "Database(closed)");
}

PyResult<PyRef> is_closed(PyObject* self) { return PyRef::boolean(!database(self).handle); }

#define ROZ_CALL(name, body, doc) {name, method_cast(call_entry<&body>), METH_FASTCALL | METH_KEYWORDS, doc}
#define ROZ_NOARGS(name, body, doc) {name, method_cast(object_entry<&body>), METH_NOARGS, doc}

PyMethodDef methods[] = {
    ROZ_CALL("execute", execute,
             "execute($self, sql, params=None)\n--\n\nRun one SQL statement.\n"
             "\n"
             "`sql` (str): the statement. `params` (a sequence, or None): the values of\n"
             "its `$1..$N` placeholders, `$1` first: None, bool, int, float, str, bytes,\n"
             "datetime, date, time, a list (an array), a dict (JSON), or a\n"
             "one-dimensional float32 numpy array (a VECTOR). Returns the number of rows\n"
             "changed (int) for INSERT, UPDATE and DELETE, a `QueryResult` for a\n"
             "statement that returns rows (SELECT, RETURNING, EXPLAIN), else None.\n"
             "\n"
             "Raises:\n"
             "  ProgrammingError: the statement cannot be read (a syntax error), names\n"
             "    what does not exist, leaves a placeholder unbound, or calls a\n"
             "    transaction out of order (COMMIT without BEGIN); or the call comes\n"
             "    from another thread than the opener's, or after `close`.\n"
             "  DataError: a value does not fit (a type mismatch, an integer overflow,\n"
             "    a division by zero, invalid JSON, a key over 2,048 encoded bytes).\n"
             "  IntegrityError: a constraint refused the change (PRIMARY KEY, UNIQUE,\n"
             "    FOREIGN KEY, CHECK, NOT NULL), or a page failed its check (damage or\n"
             "    tampering).\n"
             "  NotSupportedError: a construct the engine does not have (\"unsupported:\n"
             "    ...\").\n"
             "  OperationalError: the statement was cancelled, waited `busy_timeout`\n"
             "    for another thread's write, or the file failed.\n"
             "  MemoryError: memory ran out while the statement ran (\"out of memory\n"
             "    while building a join result\").\n"
             "  ValueError: a parameter of no SQL type (\"unsupported SQL parameter\n"
             "    type ...\"), or a str parameter holding a lone surrogate (\"string\n"
             "    holds a lone surrogate at index 3 and cannot be encoded as UTF-8\");\n"
             "    a `sql` holding one raises UnicodeEncodeError, a ValueError.\n"
             "  OverflowError, TypeError: an int outside 64 bits, or `params` that is\n"
             "    not a sequence."),
    ROZ_CALL("query", query,
             "query($self, sql, params=None)\n--\n\nRun one SQL statement and return its rows.\n"
             "\n"
             "`sql` and `params` as for `execute`. Returns a `QueryResult` (`columns`,\n"
             "`rows` as tuples, `to_dicts()`); a statement that returns no rows gives\n"
             "one with none.\n"
             "\n"
             "Raises: as `execute` (ProgrammingError, DataError, IntegrityError,\n"
             "NotSupportedError, OperationalError, ValueError, ...), for the same causes."),
    ROZ_CALL("execute_script", execute_script,
             "execute_script($self, sql)\n--\n\nRun `;`-separated statements in order.\n"
             "\n"
             "`sql` (str): the statements, without parameters. Returns a list with each\n"
             "statement's result as `execute` gives it.\n"
             "\n"
             "Raises:\n"
             "  TypeError: `sql` is not a str.\n"
             "  As `execute` (ProgrammingError, DataError, IntegrityError,\n"
             "  NotSupportedError, OperationalError), at the first statement that fails;\n"
             "  the statements before it stay done."),
    ROZ_CALL("set_cancel", set_cancel,
             "set_cancel($self, token=None)\n--\n\nInstall a token for subsequent SQL, memory, and integrity work on "
             "every\nhandle sharing this database, or clear it. A tripped token stays tripped.\n"
             "\n"
             "`token` (a `CancelToken`, or None to clear it). Work it stops raises\n"
             "OperationalError (\"the operation was cancelled\"), whichever call it\n"
             "stops. Returns None.\n"
             "\n"
             "Raises:\n"
             "  TypeError: `token` is neither a CancelToken nor None.\n"
             "  ProgrammingError: another thread than the opener's, or after `close`."),
    ROZ_NOARGS("tables", tables,
               "tables($self)\n--\n\nNames of the user tables (a list of str).\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: another thread than the opener's, or after `close`.\n"
               "  IntegrityError, OperationalError: the catalog could not be read (a\n"
               "    damaged page, a failed read)."),
    ROZ_NOARGS("in_transaction", in_transaction,
               "in_transaction($self)\n--\n\nWhether an explicit transaction (BEGIN) is open (bool).\n"
               "\n"
               "Raises ProgrammingError from another thread than the opener's, or after\n`close`."),
    ROZ_NOARGS("memory", memory,
               "memory($self)\n--\n\nOpen the memory engine over this database (shares the underlying storage).\n"
               "\n"
               "Returns a `Memory`, which any thread may use and which keeps the file open\n"
               "until it is released.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: another thread than the opener's, or after `close`.\n"
               "  IntegrityError, OperationalError: the memory tables could not be read or\n"
               "    made (a damaged page, a failed write)."),
    ROZ_NOARGS("memory_maintenance", memory_maintenance,
               "memory_maintenance($self)\n--\n\nOpen model-free inventory, verification, and erasure for existing "
               "memory data.\n"
               "\n"
               "Returns a `MemoryMaintenance`, which needs no embedder.\n"
               "\n"
               "Raises: as `memory` (ProgrammingError, IntegrityError, OperationalError)."),
    ROZ_NOARGS("stats", database_stats,
               "stats($self)\n--\n\nStorage statistics: `{tree_depth, entry_count, total_pages, high_water_mark, "
               "merkle_root}`\n(a dict of ints, and the Merkle root as bytes).\n"
               "\n"
               "`entry_count`, `tree_depth` and `merkle_root` describe the default tree\n"
               "only, not the tables' own trees: two databases holding different tables\n"
               "can show the same root. `total_pages` and `high_water_mark` count the\n"
               "whole file.\n"
               "\n"
               "Raises ProgrammingError from another thread than the opener's, or after\n`close`."),
    ROZ_CALL("integrity_check", database_integrity_check,
             "integrity_check($self, quiet=False)\n--\n\nVerify the file: every page (checksum, authentication tag, "
             "tree structure,\nMerkle hashes), then, when the pages are sound, that every stored row of\nevery table "
             "decodes. `quiet=True` writes no audit entry.\n"
             "\n"
             "The check takes the writer's turn for its whole run: it waits while\n"
             "another thread writes, up to the `busy_timeout` given to `connect` (5 s\n"
             "by default), and no write starts while it runs; readers go on.\n"
             "\n"
             "Returns `{ok, pages_checked, error_count, tampered_count, errors}`, each\n"
             "of `errors` a dict `{kind, message, tampered}` (a row that does not\n"
             "decode is a \"row_decode_failed\" finding): a damaged page or row is a\n"
             "finding, not an exception.\n"
             "\n"
             "Raises:\n"
             "  TypeError: `quiet` is not a bool.\n"
             "  ProgrammingError: another thread than the opener's, or after `close`;\n"
             "    or this thread's own transaction is open (\"a write transaction is\n"
             "    already active\").\n"
             "  OperationalError: another thread's write outlasted the busy timeout\n"
             "    (\"the database is busy with another thread's write ...\"), the check\n"
             "    was cancelled (\"the operation was cancelled\"), or the file could not\n"
             "    be read."),
    ROZ_CALL("backup", database_backup,
             "backup($self, dest)\n--\n\nWrite a consistent encrypted copy of the database to `dest`.\n"
             "\n"
             "`dest` (str): a path where no file is; an existing file is refused, never\n"
             "replaced, and so is a name of this database's own side files (its key\n"
             "stores, audit log generations, rotation journal and upgrade image), there\n"
             "or not. Beside the copy the call writes its key file (`dest` +\n"
             "\".kestrix-keys\") and, where this database has them, its two key stores\n"
             "(\".kestrix-regions\", \".kestrix-atomkeys\"), so the copy opens with the\n"
             "same passphrase as it is. Returns None.\n"
             "\n"
             "A token installed with `set_cancel` is looked at only while the call\n"
             "waits its turn for the writer (another thread's write, up to the\n"
             "`busy_timeout`): tripped before the copy begins, it stops the call with\n"
             "nothing written; a copy under way is not cancelled and runs to its end.\n"
             "\n"
             "Raises:\n"
             "  TypeError: `dest` is not a str.\n"
             "  ValueError: `dest` holds a NUL (\"embedded null character in path\").\n"
             "  ProgrammingError: another thread than the opener's, or after `close`.\n"
             "  OperationalError: `dest`, or a file the call writes beside it, exists,\n"
             "    is a file of this database (\"I/O error: ... is this database's audit\n"
             "    rotation journal ...\") or cannot be written (\"I/O error: ...\"), or\n"
             "    the token was tripped before the copy began (\"the operation was\n"
             "    cancelled\").\n"
             "  IntegrityError: a page of the database failed its check."),
    ROZ_CALL("compact", database_compact,
             "compact($self, dest)\n--\n\nWrite a compacted (free-space-reclaimed) copy of the database to `dest`.\n"
             "\n"
             "`dest` (str): a path where no file is; an existing file is refused. The\n"
             "key file and the key stores are written beside the copy as `backup`\n"
             "writes them. Returns None. A cancel stops it as it stops `backup`: only\n"
             "before the copy begins, never a copy under way.\n"
             "\n"
             "Raises: as `backup` (TypeError, ValueError \"embedded null character in\n"
             "path\", ProgrammingError, OperationalError, IntegrityError)."),
    ROZ_CALL("verify_passphrase", database_verify_passphrase,
             "verify_passphrase($self, passphrase)\n--\n\nWhether `passphrase` unwraps this database, read from the "
             "key file (bool).\n"
             "\n"
             "Raises:\n"
             "  TypeError: `passphrase` is not a str.\n"
             "  ProgrammingError: another thread than the opener's, or after `close`.\n"
             "  EncryptionError: the key file is damaged or belongs to another database.\n"
             "  OperationalError: the key file could not be read."),
    ROZ_CALL("change_passphrase", database_change_passphrase,
             "change_passphrase($self, old, new)\n--\n\nRe-wrap the root key under a new passphrase (data is not "
             "re-encrypted).\n"
             "\n"
             "`old`, `new` (str): the current passphrase and the one to use from now on.\n"
             "Returns None.\n"
             "\n"
             "Raises:\n"
             "  EncryptionError: `new` is empty (\"passphrase is required\"), `old` is\n"
             "    not the current passphrase, or the key file is damaged.\n"
             "  ProgrammingError: another thread than the opener's, or after `close`.\n"
             "  OperationalError: the key file could not be replaced.\n"
             "  TypeError: a passphrase is not a str."),
    ROZ_CALL("persist_ann_index", database_persist_ann_index,
             "persist_ann_index($self, table, column)\n--\n\nFreeze the ANN index for a VECTOR `column` of `table` "
             "into a persisted\nsegment so a later cold open LOADs it instead of rebuilding by full scan.\nReturns "
             "the segment manifest dict.\n"
             "\n"
             "Raises:\n"
             "  ProgrammingError: no such table or column; or another thread than the\n"
             "    opener's, or after `close`.\n"
             "  DataError: the column has no ANN index (\"no ANN index declared on\n"
             "    `v`\"), is not VECTOR(N), or has no vector to index; the table's primary\n"
             "    key is not one INTEGER column; or the call comes inside BEGIN.\n"
             "  OperationalError: the segment could not be written, or the work was\n"
             "    cancelled."),
    ROZ_CALL("ann_cache_status", database_ann_cache_status,
             "ann_cache_status($self, table, column)\n--\n\nHow a VECTOR `column`'s ANN queries are served: `None` if "
             "nothing is cached,\nelse the source dict plus `{\"generation\": int}`: `\"loaded\"` or `\"built\"`,\n"
             "or `{\"source\": \"refused\", \"refusal\": str}` when the index could not be built\n"
             "from the table as it is (the queries then scan it exactly).\n"
             "\n"
             "Raises ProgrammingError for an unknown table or column, from another\n"
             "thread than the opener's, or after `close`."),
    ROZ_CALL("export_key_backup", database_export_key_backup,
             "export_key_backup($self, db_pass, backup_pass, dest)\n--\n\nExport an encrypted key escrow (under its "
             "own `backup_pass`) for disaster\nrecovery; restore later with `restore_key_from_backup` if the DB "
             "passphrase\nis lost. Requires the current DB passphrase.\n"
             "\n"
             "`db_pass` (str): the database's passphrase; `backup_pass` (str): the\n"
             "backup's own; `dest` (str): where to write it. A file already at `dest`\n"
             "is replaced, whatever it holds, except the database's own: the database\n"
             "file and its side files (key file, key stores, audit log and its\n"
             "generations) are refused, however `dest` names them (relatively, through\n"
             "a link), and nothing is written. Choose a path of its own. Returns None.\n"
             "\n"
             "Raises:\n"
             "  EncryptionError: `db_pass` is not the database's passphrase, or\n"
             "    `backup_pass` is empty (\"passphrase is required\").\n"
             "  OperationalError: `dest` is one of the database's own files (\"I/O\n"
             "    error: ... is this database's key file ...\"), or cannot be written.\n"
             "  ProgrammingError: another thread than the opener's, or after `close`.\n"
             "  ValueError: `dest` holds a NUL (\"embedded null character in path\").\n"
             "  TypeError: an argument is not a str."),
    {"restore_key_from_backup", method_cast(call_entry<&database_restore_key_from_backup>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "restore_key_from_backup(backup, backup_pass, new_db_pass, db_path)\n--\n\nRecreate a key file from an escrow "
     "`backup` under `new_db_pass`, for the\ndatabase at `db_path`. Static: no open handle needed.\n"
     "\n"
     "`backup` (str): the file `export_key_backup` wrote; `backup_pass` (str): its\n"
     "passphrase; `new_db_pass` (str): the database's passphrase from now on;\n"
     "`db_path` (str): the database, whose key file is replaced. Returns None.\n"
     "\n"
     "Raises:\n"
     "  EncryptionError: `new_db_pass` is empty (\"passphrase is required\"),\n"
     "    `backup_pass` does not open the backup, or the backup belongs to\n"
     "    another database.\n"
     "  OperationalError: a file could not be read or written (no backup or no\n"
     "    database at the path), or the database is open (\"database file PATH:\n"
     "    database file is locked by another process\", or \"... by this process,\n"
     "    which has it open already\").\n"
     "  ValueError: a path holds a NUL (\"embedded null character in path\").\n"
     "  TypeError: an argument is not a str."},
    ROZ_NOARGS("verify_audit_log", database_verify_audit_log,
               "verify_audit_log($self)\n--\n\nVerify the live audit segment's HMAC chain (on by default for "
               "file\ndatabases) and its links to the retained generations before it, as the\nshell's `.audit "
               "verify` does for its row: `{entries_verified,\nchain_valid, chain_break_at, missing_at_open}`. This "
               "check does not\nauthenticate the mutable header count or provide an anti-rollback\nguarantee.\n"
               "\n"
               "A broken chain is `chain_valid=False`, not an exception.\n"
               "`missing_at_open` counts the entries the header counted beyond those\nfound when this database "
               "was opened (0 when none): entries lost from\nthe log, for which the next entry's sequence skips "
               "one number, so that\nevery later verification reports a break there. A live segment with no\n"
               "retained generation beside it must begin the log, at sequence 1 and with\nno predecessor named in "
               "its header; otherwise the chain is broken. Bytes\nthat are not an entry are a break at their place, "
               "and the entries after\nthem are verified on.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: another thread than the opener's, or after `close`.\n"
               "  OperationalError: the log, or a retained generation, could not be read."),
    ROZ_NOARGS("audit_log_path", database_audit_log_path,
               "audit_log_path($self)\n--\n\nPath of the live HMAC-chained audit segment, or `None` if disabled\n"
               "(in-memory DBs).\n"
               "\n"
               "Raises ProgrammingError from another thread than the opener's, or after\n`close`."),
    ROZ_NOARGS("close", close,
               "close($self)\n--\n\nRelease this handle's connection and database reference. Later calls "
               "raise\nProgrammingError. Other handles over the same file are unaffected; the file is released once\nthe last of "
               "them, and any memory or maintenance capability they built, has dropped.\n"
               "\n"
               "Returns None; closing a closed handle does nothing. An open transaction\n"
               "of the handle is rolled back. In a process forked from the opener it\n"
               "lets go of the inherited handle and returns, releasing nothing of the\n"
               "parent's (no write, flush or unlock); every other call there raises.\n"
               "\n"
               "Raises ProgrammingError from another thread than the opener's: the\n"
               "connection, and the transaction it may have open, are the opener's."),
    ROZ_NOARGS("__enter__", enter, "__enter__($self)\n--\n\n"),
    ROZ_CALL("__exit__", exit, "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROZ_CALL
#undef ROZ_NOARGS

PyGetSetDef properties[] = {
    {"is_closed", getter_entry<&is_closed>, nullptr,
     "True once `close` has run on this handle; other handles are unaffected.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.Database",
    .doc = "An open encrypted database with one long-lived connection, so transaction\nstate persists across calls. "
           "Operations are pinned to the creating thread\n(like sqlite3's default), while final destruction is safe "
           "on any thread.",
    .basicsize = sizeof(Instance<DatabaseValue>),
    .dealloc = dealloc_entry<&release_instance<DatabaseValue>>,
    .repr = repr_entry<&repr>,
    .methods = methods,
    .properties = properties,
});

}  // namespace

PyClass& database_class() { return the_class; }

PyResult<PyRef> make_database(unsigned long long owner_thread, std::shared_ptr<DatabaseHandle> handle) {
  return make_instance<DatabaseValue>(the_class.type(), DatabaseValue{owner_thread, std::move(handle), nullptr});
}

PyResult<std::shared_ptr<DatabaseHandle>> check_owner_thread(PyObject* self) {
  const DatabaseValue& v = database(self);
  if (current_thread_id() != v.owner_thread) return fail(programming_error(kWrongThread));
  if (!v.handle) return fail(programming_error("operation on a closed Database"));
  if (auto here = check_opener_process(*v.handle->database); !here) return fail(std::move(here.error()));
  return v.handle;
}

PyResult<void> check_opener_process(const core::Database& database) {
  if (database.opened_in_this_process()) return {};
  return fail(programming_error(database.opener_refusal()));
}

PyResult<OwnerCall> owner_call(PyObject* self) {
  auto hold = borrow_of(self).shared();
  if (!hold) return fail(std::move(hold.error()));
  auto handle = check_owner_thread(self);
  if (!handle) return fail(std::move(handle.error()));
  return OwnerCall{std::move(*hold), std::move(*handle)};
}

PyResult<platform::SecretBuffer> to_secret(PyObject* object) {
  if (!PyUnicode_Check(object)) return fail(not_an_instance(object, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return fetch_failure();
  platform::SecretBuffer out(text, text + size);
  return out;
}

std::span<const std::uint8_t> bytes_of(const platform::SecretBuffer& secret) {
  return {secret.data(), secret.size()};
}

}  // namespace roz::python
