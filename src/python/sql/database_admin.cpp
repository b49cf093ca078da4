// The administration methods of Database: statistics, integrity, copies,
// passphrases, key backups, the audit log and persisted ANN segments. Each
// is a thin layer over the core database (or, for the ANN methods, the SQL
// session); the layer fixes the signature, the order of checks and the
// shape of the result.
#include <chrono>
#include <mutex>
#include <string>

#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/error_mapping.h"
#include "python/sql/database.h"
#include "sql/schema/row_check.h"

namespace roz::python {
namespace {

template <typename T>
PyResult<T> core_result(std::expected<T, io::StorageError> result) {
  if (!result) return fail(core_error_to_pyerr(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The texts a method takes, bound and converted in declaration order.
PyResult<std::vector<std::string>> texts(const Signature& signature, const CallArgs& call) {
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    auto text = noted(to_string((*a)[i]), signature.positional[i].name);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The passphrases (wiped) and paths a method takes, in declaration order;
// `secret[i]` says which parameters are passphrases.
struct SecretArgs {
  std::vector<platform::SecretBuffer> secrets;
  std::vector<std::string> paths;
};

PyResult<SecretArgs> secret_args(const Signature& signature, const CallArgs& call, std::initializer_list<bool> secret) {
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  SecretArgs out;
  std::size_t i = 0;
  for (const bool is_secret : secret) {
    const char* name = signature.positional[i].name;
    if (is_secret) {
      auto s = noted(to_secret((*a)[i]), name);
      if (!s) return fail(std::move(s.error()));
      out.secrets.push_back(std::move(*s));
    } else {
      auto t = noted(to_path((*a)[i]), name);
      if (!t) return fail(std::move(t.error()));
      out.paths.push_back(std::move(*t));
    }
    ++i;
  }
  return out;
}

// Runs `work(core database)` without the interpreter lock on the owner's
// own reference to the database; the result keeps its storage error.
template <typename Work>
auto on_database(const std::shared_ptr<DatabaseHandle>& handle, Work&& work) {
  std::shared_ptr<core::Database> db = handle->database;
  return without_lock([&] { return work(*db); });
}

// The same for work that needs the writer: it waits its turn for up to the
// connection's busy timeout, as the connection's statements do.
template <typename Work>
auto on_database_as_writer(const std::shared_ptr<DatabaseHandle>& handle, Work&& work) {
  std::shared_ptr<core::Database> db = handle->database;
  return without_lock([&] {
    txn::WriterPatience patience;
    {
      std::lock_guard lock(handle->connection_lock);
      patience = std::chrono::duration<double>(handle->session->busy_timeout());
    }
    return work(*db, patience);
  });
}

PyResult<PyRef> none_or(PyResult<void> result) {
  if (!result) return fail(std::move(result.error()));
  return PyRef::none();
}

PyResult<PyRef> integrity_dict(const txn::integrity::IntegrityReport& report) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = dict_set_bool(d, "ok", report.ok()); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "pages_checked", report.pages_checked); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "error_count", report.error_count()); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "tampered_count", report.tampered_count()); !r) return fail(std::move(r.error()));
  auto errors = checked(PyList_New(0));
  if (!errors) return errors;
  for (const auto& finding : report.findings) {
    auto item = new_dict();
    if (!item) return item;
    if (auto r = dict_set_text(item->get(), "kind", finding.kind_name()); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = dict_set_text(item->get(), "message", finding.message()); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_bool(item->get(), "tampered", finding.is_tampered()); !r) return fail(std::move(r.error()));
    if (PyList_Append(errors->get(), item->get()) < 0) return fetch_failure();
  }
  if (auto r = dict_set_object(d, "errors", std::move(*errors)); !r) return fail(std::move(r.error()));
  return dict;
}

}  // namespace

PyResult<PyRef> database_stats(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  const io::CommitSlot slot = (*handle)->database->manager().commit_slot();
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = dict_set_int(d, "tree_depth", slot.tree_depth); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "entry_count", slot.entry_count); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "total_pages", slot.total_pages); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "high_water_mark", slot.high_water_mark); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_bytes(d, "merkle_root", slot.merkle_root); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> database_integrity_check(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.integrity_check()", {{"quiet"}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  bool quiet = false;
  if ((*a)[0] != nullptr) {
    auto b = noted(to_bool((*a)[0]), "quiet");
    if (!b) return fail(std::move(b.error()));
    quiet = *b;
  }
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  auto report = core_result(on_database_as_writer(*handle, [&](core::Database& db, txn::WriterPatience patience) {
    return sql::check_integrity(db, quiet, patience);
  }));
  if (!report) return fail(std::move(report.error()));
  return integrity_dict(*report);
}

namespace {

template <typename Copy>
PyResult<PyRef> copy_to(PyObject* self, const CallArgs& call, const Signature& signature, Copy copy) {
  auto args = bind(signature, call);
  if (!args) return fail(std::move(args.error()));
  auto path = noted(to_path((*args)[0]), "dest");
  if (!path) return fail(std::move(path.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  const std::string dest = std::move(*path);
  return none_or(core_result(on_database_as_writer(
      *handle, [&](core::Database& db, txn::WriterPatience patience) { return copy(db, dest, patience); })));
}

}  // namespace

PyResult<PyRef> database_backup(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.backup()", {{"dest", true}}, {}, "copying the database"};
  return copy_to(self, call, signature,
                 [](core::Database& db, const std::string& dest, txn::WriterPatience patience) {
                   return db.backup(dest, patience);
                 });
}

PyResult<PyRef> database_compact(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.compact()", {{"dest", true}}, {}, "writing the compacted copy"};
  return copy_to(self, call, signature,
                 [](core::Database& db, const std::string& dest, txn::WriterPatience patience) {
                   return db.compact(dest, patience);
                 });
}

PyResult<PyRef> database_verify_passphrase(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.verify_passphrase()", {{"passphrase", true}}, {}};
  auto args = secret_args(signature, call, {true});
  if (!args) return fail(std::move(args.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  auto ok = core_result(
      on_database(*handle, [&](core::Database& db) { return db.verify_passphrase(bytes_of(args->secrets[0])); }));
  if (!ok) return fail(std::move(ok.error()));
  return PyRef::boolean(*ok);
}

PyResult<PyRef> database_change_passphrase(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Database.change_passphrase()", {{"old", true}, {"new", true}}, {}};
  auto args = secret_args(signature, call, {true, true});
  if (!args) return fail(std::move(args.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  return none_or(core_result(on_database(*handle, [&](core::Database& db) {
    return db.change_passphrase(bytes_of(args->secrets[0]), bytes_of(args->secrets[1]));
  })));
}

PyResult<PyRef> database_export_key_backup(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Database.export_key_backup()", {{"db_pass", true}, {"backup_pass", true}, {"dest", true}}, {}};
  auto args = secret_args(signature, call, {true, true, false});
  if (!args) return fail(std::move(args.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  return none_or(core_result(on_database(*handle, [&](core::Database& db) {
    return db.export_key_backup(bytes_of(args->secrets[0]), bytes_of(args->secrets[1]), args->paths[0]);
  })));
}

PyResult<PyRef> database_restore_key_from_backup(PyObject* /*unused*/, const CallArgs& call) {
  static const Signature signature{
      "Database.restore_key_from_backup()",
      {{"backup", true}, {"backup_pass", true}, {"new_db_pass", true}, {"db_path", true}},
      {}};
  auto args = secret_args(signature, call, {false, true, true, false});
  if (!args) return fail(std::move(args.error()));
  return none_or(core_result(without_lock([&] {
    return core::Database::restore_key_from_backup(args->paths[0], bytes_of(args->secrets[0]),
                                                   bytes_of(args->secrets[1]), args->paths[1]);
  })));
}

PyResult<PyRef> database_verify_audit_log(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  std::uint64_t missing = 0;
  auto report = core_result(on_database(*handle, [&](core::Database& db) {
    missing = db.audit_missing_at_open().value_or(0);
    return db.verify_audit_log();
  }));
  if (!report) return fail(std::move(report.error()));
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = dict_set_int(d, "entries_verified", report->entries_verified); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_bool(d, "chain_valid", report->chain_valid); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "chain_break_at", report->chain_break_at); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "missing_at_open", missing); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> database_audit_log_path(PyObject* self) {
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  const auto path = (*handle)->database->audit_log_path();
  if (!path || path->empty()) return PyRef::none();
  return make_str(*path);
}

namespace {

PyResult<std::pair<std::string, std::string>> table_column(const char* display, const CallArgs& call) {
  const Signature signature{display, {{"table", true}, {"column", true}}, {}};
  auto args = texts(signature, call);
  if (!args) return fail(std::move(args.error()));
  return std::pair((*args)[0], (*args)[1]);
}

// The two ANN methods: (table, column) through the SQL session, under the
// connection lock and without the interpreter lock.
template <typename Work>
auto on_session(PyObject* self, const CallArgs& call, const char* display, Work&& work)
    -> PyResult<typename std::invoke_result_t<Work&, SqlSession&, const std::string&, const std::string&>::value_type> {
  auto args = table_column(display, call);
  if (!args) return fail(std::move(args.error()));
  auto call_hold = owner_call(self);
  if (!call_hold) return fail(std::move(call_hold.error()));
  const auto handle = &call_hold->handle;
  auto result = without_lock([&] {
    std::lock_guard lock((*handle)->connection_lock);
    return work(*(*handle)->session, args->first, args->second);
  });
  if (!result) return fail(sql_error_to_pyerr(result.error()));
  return std::move(*result);
}

}  // namespace

PyResult<PyRef> ann_manifest_to_dict(const AnnSegmentManifest& manifest) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = dict_set_bytes(d, "segment_b3", manifest.segment_b3); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_bytes(d, "content_fingerprint", manifest.content_fingerprint); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = dict_set_int(d, "n", manifest.n); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "dim", manifest.dim); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "metric_tag", manifest.metric_tag); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "chunk_count", manifest.chunk_count); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> ann_status_to_dict(const std::optional<AnnCacheStatus>& status, bool with_generation) {
  if (!status) return PyRef::none();
  const AnnCacheStatus& s = *status;
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (s.loaded_segment) {
    if (auto r = dict_set_text(d, "source", "loaded"); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_bytes(d, "segment_b3", *s.loaded_segment); !r) return fail(std::move(r.error()));
  } else {
    if (auto r = dict_set_text(d, "source", s.build_refused ? "refused" : "built"); !r) return fail(std::move(r.error()));
    auto refusal = s.refusal ? dict_set_text(d, "refusal", *s.refusal) : dict_set_none(d, "refusal");
    if (!refusal) return fail(std::move(refusal.error()));
  }
  if (with_generation) {
    if (auto r = dict_set_int(d, "generation", s.generation); !r) return fail(std::move(r.error()));
  }
  return dict;
}

PyResult<PyRef> database_persist_ann_index(PyObject* self, const CallArgs& call) {
  auto manifest = on_session(self, call, "Database.persist_ann_index()",
                             [](SqlSession& session, const std::string& table, const std::string& column) {
                               return session.persist_ann_segment(table, column);
                             });
  if (!manifest) return fail(std::move(manifest.error()));
  return ann_manifest_to_dict(*manifest);
}

PyResult<PyRef> database_ann_cache_status(PyObject* self, const CallArgs& call) {
  auto status = on_session(self, call, "Database.ann_cache_status()",
                           [](SqlSession& session, const std::string& table, const std::string& column) {
                             return session.ann_cache_status(table, column);
                           });
  if (!status) return fail(std::move(status.error()));
  return ann_status_to_dict(*status, true);
}

}  // namespace roz::python
