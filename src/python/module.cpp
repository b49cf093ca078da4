// Entry point of the extension module rozaradiz._core.
//
// The module uses multi-phase initialisation: PyInit__core only returns the
// definition, and the interpreter runs module_exec on the new module object.
// The module keeps no per-module state: the exception classes and the class
// objects are process-wide, created on first use and shared by every module
// object (a re-import exports the very same objects). `__all__` lists the
// exported names in export order.
#include <array>

#include "python/agent/agent.h"
#include "python/agent/agent_config.h"
#include "python/agent/agent_reports.h"
#include "python/agent/proposer.h"
#include "python/agent/belief_graph.h"
#include "python/agent/check_records.h"
#include "python/agent/discovery_goal.h"
#include "python/agent/goal_records.h"
#include "python/agent/prompt_library.h"
#include "python/agent/llm_client.h"
#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/binding/interned.h"
#include "python/console_entries.h"
#include "python/errors/exception_classes.h"
#include "python/memory/atom_results.h"
#include "python/memory/attestation_result.h"
#include "python/memory/erasure_receipt.h"
#include "python/memory/eviction_policy.h"
#include "python/memory/reembed_report.h"
#include "python/memory/region_inventory.h"
#include "python/memory/maintenance.h"
#include "python/memory/memory.h"
#include "python/memory/recall_options.h"
#include "python/memory/mock_embedder.h"
#include "python/memory/mock_reranker.h"
#include "python/memory/region_results.h"
#include "python/memory/remember_outcome.h"
#include "python/sql/cancel_token.h"
#include "python/sql/connect.h"
#include "python/sql/database.h"
#include "python/sql/database_options.h"
#include "python/sql/query_result.h"
#include "python/test_hooks.h"
#include "python/tools/tool_registry.h"
#include "python/vector/vector_functions.h"
#include "python/vector/vector_index.h"
#include "sql-json-path/sql_json_path.h"
#include "txn/writer_turn.h"

namespace roz::python {
namespace {

// Without METH_STATIC, so that each function's __self__ is the module.
constexpr int kFunctionFlags = METH_FASTCALL | METH_KEYWORDS;

#define ROZ_FUNCTION(name, body, doc) {name, method_cast(call_entry<&body>), kFunctionFlags, doc}

PyMethodDef functions[] = {
    ROZ_FUNCTION("cli_main", cli_main_function,
                 "cli_main(argv)\n--\n\nRun the Kestrix CLI with the given argv; returns the process exit code. "
                 "Backs\nthe `rozaradiz` console-script."),
    ROZ_FUNCTION("mcp_main", mcp_main_function,
                 "mcp_main(argv)\n--\n\nRun the MCP CLI with `argv`; returns the exit code. `argv` leaves out the "
                 "program\nname (unlike `cli_main`'s): `[\"--db\", PATH, ...]`. Serving blocks until the\nclient "
                 "closes stdin. Passphrase from `KESTRIX_KEY`."),
    ROZ_FUNCTION("connect", connect_function,
                 "connect(path=None, *, key, create=None, region_keys=False, options=None, busy_timeout=5.0)\n--\n\n"
                 "Open or create an encrypted database. `path=None`, `\"\"` or `\":memory:\"` is a\nnew, empty "
                 "in-memory database, whatever `create` says; `create=None`\nopens an existing file else creates a "
                 "new one. `region_keys=True`\nenables per-region wrap keys (required for encrypted memory regions).\n"
                 "\n"
                 "`key` (str): the passphrase. `create=True` creates a new file and refuses\n"
                 "an existing one; `create=False` opens an existing file and refuses a\n"
                 "missing one. `options` (a `DatabaseOptions`): its `sync_mode`,\n"
                 "`cache_size` and `secure_delete` apply to this open and are not stored;\n"
                 "its `kdf`, `pbkdf2_iterations` and `argon2_profile` choose the key\n"
                 "derivation of a file being created (an open reads them from the key\n"
                 "file).\n`busy_timeout` (seconds, a non-negative finite number, else ValueError;\nNone is as "
                 "leaving it out): a\nstatement that needs the writer (a write, BEGIN, DDL) while another thread's\nwrite holds it "
                 "waits its turn that long, ending early when the installed\nCancelToken is cancelled, then raises "
                 "OperationalError (\"the database is busy\nwith another thread's write ...\"); 0 does not wait. "
                 "A thread whose own BEGIN\nholds the writer is refused at once. Opening a file that another "
                 "process holds\n(one closing it, or killed and still letting go) waits for its lock that long\n"
                 "too. A later connect of the same thread to the file shares the connection; a\nbusy_timeout it "
                 "gives applies from then on.\n"
                 "\n"
                 "Returns a `Database`, whose calls belong to the thread that opened it.\n"
                 "\n"
                 "Raises:\n"
                 "  EncryptionError: a wrong passphrase (\"incorrect passphrase or wrong key\n"
                 "    file\"; \"wrong passphrase for PATH, which this process already holds\n"
                 "    open\"), or a key file that is damaged (a changed salt, key derivation\n"
                 "    field or wrapped key reads as a wrong passphrase).\n"
                 "  OperationalError: the file stays locked by another process past\n"
                 "    `busy_timeout` (\"database file is locked by another process\"; a\n"
                 "    process forked from one that holds it open is another), or cannot be\n"
                 "    read or created: no file\n"
                 "    with `create=False` (\"database file PATH: I/O error: No such file or\n"
                 "    directory\"), no key file beside it (\"key file PATH.kestrix-keys: I/O\n"
                 "    error: No such file or directory\"), a file with `create=True`\n"
                 "    (\"database already exists at PATH\").\n"
                 "  ProgrammingError: the file is open in this process on another thread,\n"
                 "    or already open there with other `region_keys`, with `options`, or\n"
                 "    with `create=True` asked again.\n"
                 "  IntegrityError: the file is damaged (\"invalid magic number ...\", a\n"
                 "    commit slot that fails its check), or its audit log's header is not\n"
                 "    the log's (\"audit log PATH: ...; move this file aside and the database\n"
                 "    opens, ...\").\n"
                 "  NotSupportedError: the file's format version, cipher or key derivation\n"
                 "    is not supported.\n"
                 "  ValueError, TypeError: an argument of the wrong value or type (a\n"
                 "    `DatabaseOptions` checks its own values when it is made), a `path`\n"
                 "    holding a NUL (\"embedded null character in path\")."),
    ROZ_FUNCTION("vector_cosine", vector_cosine_function,
                 "vector_cosine(a, b)\n--\n\nCosine distance `1 - cos(a, b)` between two equal-length float32 "
                 "vectors."),
    ROZ_FUNCTION("vector_distance", vector_distance_function,
                 "vector_distance(a, b, metric=\"l2\")\n--\n\nDistance under the named metric (`l2` = squared L2, "
                 "`inner` = -dot, `cosine` = 1-cos)."),
    ROZ_FUNCTION("vector_normalize", vector_normalize_function,
                 "vector_normalize(v)\n--\n\nL2-normalized copy of `v` as a numpy float32 array."),
    ROZ_FUNCTION("vector_l2_squared", vector_l2_squared_function,
                 "vector_l2_squared(a, b)\n--\n\nSquared L2 distance between two equal-length float32 vectors."),
    ROZ_FUNCTION("vector_inner_product", vector_inner_product_function,
                 "vector_inner_product(a, b)\n--\n\nInner product (dot) between two equal-length float32 vectors."),
};

#undef ROZ_FUNCTION

enum Function { kCliMain, kMcpMain, kConnect, kCosine, kDistance, kNormalize, kL2Squared, kInnerProduct };

PyResult<void> export_value(PyObject* module, const char* name, PyRef value) {
  PyObject* all = PyObject_GetAttr(module, interned::all());
  PyRef list;
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_failure();
    PyErr_Clear();
    auto made = checked(PyList_New(0));
    if (!made) return fail(std::move(made.error()));
    if (PyObject_SetAttr(module, interned::all(), made->get()) < 0) return fetch_failure();
    list = std::move(*made);
  } else {
    list = PyRef::steal(all);
    if (!PyList_Check(list.get())) return fail(not_an_instance(list.get(), "PyList"));
  }
  auto text = make_str(name);
  if (!text) return fail(std::move(text.error()));
  if (PyList_Append(list.get(), text->get()) < 0) {
    PyErr_Clear();
    internal_failure("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, text->get(), value.get()) < 0) return fetch_failure();
  return {};
}

PyResult<void> export_function(PyObject* module, PyMethodDef& record) {
  auto module_name = checked(PyModule_GetNameObject(module));
  if (!module_name) return fail(std::move(module_name.error()));
  auto function = checked(PyCFunction_NewEx(&record, module, module_name->get()));
  if (!function) return fail(std::move(function.error()));
  auto name = checked(PyObject_GetAttr(function->get(), interned::name()));
  if (!name) return fail(std::move(name.error()));
  auto text = to_string(name->get());
  if (!text) return fail(std::move(text.error()));
  return export_value(module, text->c_str(), std::move(*function));
}

PyResult<void> export_class(PyObject* module, PyClass& cls) {
  auto object = cls.object();
  if (!object) return fail(std::move(object.error()));
  return export_value(module, cls.name(), PyRef::borrow(*object));
}

PyResult<void> export_exception(PyObject* module, const char* name, PyResult<PyObject*> cls) {
  if (!cls) return fail(std::move(cls.error()));
  return export_value(module, name, PyRef::borrow(*cls));
}

PyResult<void> fill_module(PyObject* module) {
  if (!PyModule_Check(module)) return fail(not_an_instance(module, "PyModule"));
  auto version = make_str(ROZ_VERSION);
  if (!version) return fail(std::move(version.error()));
  if (auto r = export_value(module, "__version__", std::move(*version)); !r) return r;

  if (auto r = export_exception(module, "KestrixError", kestrix_error_class()); !r) return r;
  static constexpr std::array<std::pair<const char*, ErrorClass>, 7> kRaised = {{
      {"EncryptionError", ErrorClass::Encryption},
      {"IntegrityError", ErrorClass::Integrity},
      {"OperationalError", ErrorClass::Operational},
      {"ProgrammingError", ErrorClass::Programming},
      {"DataError", ErrorClass::Data},
      {"NotSupportedError", ErrorClass::NotSupported},
      {"LlmError", ErrorClass::Llm},
  }};
  for (const auto& [name, cls] : kRaised) {
    if (auto r = export_exception(module, name, exception_class(cls)); !r) return r;
  }
  auto agent_error = exception_class(ErrorClass::Agent);
  if (!agent_error) return fail(std::move(agent_error.error()));
  if (auto r = set_attr_none(*agent_error, "recovery"); !r) return r;
  if (auto r = set_attr_none(*agent_error, "storage_error"); !r) return r;
  if (auto r = export_value(module, "AgentError", PyRef::borrow(*agent_error)); !r) return r;
  if (auto r = export_exception(module, "InternalError", internal_error_class()); !r) return r;

  for (const Function f : {kCliMain, kMcpMain, kConnect}) {
    if (auto r = export_function(module, functions[f]); !r) return r;
  }
  // Registry entries 1 to 6, in order.
  for (PyClass* cls : {&cancel_token_class(), &database_class(), &query_result_class(), &database_options_class(),
                       &vector_index_class(), &filter_class()}) {
    if (auto r = export_class(module, *cls); !r) return r;
  }
  for (const Function f : {kL2Squared, kInnerProduct, kCosine, kDistance, kNormalize}) {
    if (auto r = export_function(module, functions[f]); !r) return r;
  }
  // Registry entries 7 to 43 in registry order; the classes not built yet
  // are skipped in their places.
  for (PyClass* cls : {&memory_class(), &recall_options_class(), &mock_embedder_class(), &atom_hit_class(),
                       &remember_outcome_class(), &memory_maintenance_class(), &memory_region_info_class(),
                       &memory_region_inventory_class(), &eviction_policy_class(), &erasure_receipt_class(),
                       &reembed_report_class(), &region_identity_class(), &slot_erasure_class(),
                       &atom_attestation_class(), &mock_reranker_class(), &llm_client_class(), &belief_graph_class(),
                       &goal_class(), &task_class(), &hypothesis_class(), &evidence_class(), &reflection_class(),
                       &self_model_class(), &check_class(), &chain_report_class(), &verified_export_class(),
                       &trace_eviction_policy_class(), &tool_registry_class(), &agent_class(), &agent_config_class(),
                       &agent_budget_class(), &llm_proposer_class(), &completer_class(), &prompt_library_class(),
                       &discovery_goal_class(), &agent_report_class(), &discovery_report_class()}) {
    if (auto r = export_class(module, *cls); !r) return r;
  }
  return export_test_hooks(module);
}

PyResult<PyRef> exec_body(PyObject* module) {
  if (auto r = fill_module(module); !r) return fail(std::move(r.error()));
  return PyRef::none();
}

int module_exec(PyObject* module) {
  // The SQL layer reaches the path language only once it is installed.
  roz::jsonpath::install_sql_json_path();
  // A thread holding the interpreter lock never waits for a writer: the
  // writer's thread may need the lock to finish.
  roz::txn::set_writer_wait_gate([] { return lock_depth() == 0; });
  PyObject* result = object_entry<&exec_body>(module, nullptr);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace roz::python

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&roz::python::module_def); }
