#include "python/test_hooks.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/fault_injection.h"
#include "python/agent/agent_test_hooks.h"
#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/error_mapping.h"
#include "mem/sealed_span.h"
#include "python/memory/memory.h"
#include "txn/writer_turn.h"

namespace roz::python {
namespace {

// _error_class(layer, index): the exception class that an error of the
// given layer ("storage" or "sql") and variant position raises; a Storage
// SQL error wraps Interrupted.
PyResult<PyRef> error_class(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_error_class()", {{"layer", true}, {"index", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto layer = noted(to_string((*a)[0]), "layer");
  if (!layer) return fail(std::move(layer.error()));
  auto index = noted(to_u64((*a)[1]), "index");
  if (!index) return fail(std::move(index.error()));
  ErrorClass cls{};
  if (*layer == "storage" && *index < io::StorageError::kVariantCount) {
    cls = storage_error_class_at(*index);
  } else if (*layer == "sql" && *index < sql::kSqlErrorKindCount) {
    const io::StorageError interrupted = io::StorageError::Interrupted{};
    cls = sql_error_class_of(static_cast<sql::SqlErrorKind>(*index), &interrupted);
  } else {
    return fail(PyFailure::value_error("no such error kind"));
  }
  auto type = exception_class(cls);
  if (!type) return fail(std::move(type.error()));
  return PyRef::borrow(*type);
}

// _fail_internally(text, unlocked): an internal failure with `text`, met
// with the interpreter lock held or (unlocked) inside engine work.
PyResult<PyRef> fail_internally(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_fail_internally()", {{"text", true}, {"unlocked", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto text = noted(to_string((*a)[0]), "text");
  if (!text) return fail(std::move(text.error()));
  auto unlocked = noted(to_bool((*a)[1]), "unlocked");
  if (!unlocked) return fail(std::move(unlocked.error()));
  if (*unlocked) without_lock([&] { internal_failure(*text); });
  internal_failure(*text);
}

// _drop_on_engine_thread(object): a new reference to `object`, given up on
// a thread that does not hold the interpreter lock (joined with the lock
// held: the thread never asks for it).
PyResult<PyRef> drop_on_engine_thread(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_drop_on_engine_thread()", {{"object", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  PyObject* object = (*a)[0];
  Py_INCREF(object);
  std::thread([object] { release_ref(object); }).join();
  return PyRef::none();
}

// _lock_depth(): how many module calls the calling thread is inside with
// the interpreter lock held, this one not counted. A callback that a
// method makes after releasing the lock sees 1 (the callback's own
// re-entry); one made while the method still held the lock would see 2.
PyResult<PyRef> lock_depth_hook(PyObject* /*module*/) { return py_int(lock_depth() - 1); }

// _writer_turn_waiters(memory): the threads waiting for a writer turn on
// the memory engine's database; what threaded tests wait for.
PyResult<PyRef> writer_turn_waiters(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_writer_turn_waiters()", {{"memory", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance((*a)[0])) {
    return fail(std::move(not_an_instance((*a)[0], "Memory")).with_note("while processing 'memory'"));
  }
  const auto& engine = value_of<MemoryValue>((*a)[0]).engine;
  return py_int(static_cast<std::int64_t>(txn::writer_turn_waiters(engine->database()->manager())));
}

// _hold_writer(memory, then): holds the writer of the memory engine's
// database (waiting its turn) while `then()` runs, and returns what it
// returned; how a threaded test keeps another thread's write open.
PyResult<PyRef> hold_writer(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_hold_writer()", {{"memory", true}, {"then", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance((*a)[0])) {
    return fail(std::move(not_an_instance((*a)[0], "Memory")).with_note("while processing 'memory'"));
  }
  txn::TxnManager& manager = value_of<MemoryValue>((*a)[0]).engine->database()->manager();
  auto turn = without_lock([&] { return txn::WriterTurn::take(manager, nullptr); });
  if (!turn) return fail(core_error_to_pyerr(turn.error()));
  return checked(PyObject_CallNoArgs((*a)[1]));
}

// _inject_fault(site, passes=0, kind="memory"): the fault-injection point
// named `site` throws on its pass after `passes` passes, once: an
// allocation failure ("memory") or an ordinary exception ("exception").
PyResult<PyRef> inject_fault(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_inject_fault()", {{"site", true}, {"passes"}, {"kind"}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto site = noted(to_string((*a)[0]), "site");
  if (!site) return fail(std::move(site.error()));
  std::uint64_t passes = 0;
  if (a->present(1)) {
    auto given = noted(to_u64((*a)[1]), "passes");
    if (!given) return fail(std::move(given.error()));
    passes = *given;
  }
  platform::FaultKind kind = platform::FaultKind::OutOfMemory;
  if (a->present(2)) {
    auto given = noted(to_string((*a)[2]), "kind");
    if (!given) return fail(std::move(given.error()));
    if (*given == "exception") {
      kind = platform::FaultKind::Exception;
    } else if (*given != "memory") {
      return fail(PyFailure::value_error("kind must be 'memory' or 'exception'"));
    }
  }
  platform::arm_fault(*site, passes, kind);
  return PyRef::none();
}

// _fault_fired(): whether the fault armed last has fired; disarms one that
// has not, so that it cannot reach a later test.
PyResult<PyRef> fault_fired(PyObject* /*module*/) {
  const bool fired = platform::fault_fired();
  platform::disarm_fault();
  return PyRef::boolean(fired);
}

// _hold_sealed_span(memory, then): holds the key-lifecycle span of the
// memory engine's database, which every write of an encrypted region
// holds, while `then()` runs, and returns what it returned; how a test
// shows what runs beside such a write.
PyResult<PyRef> hold_sealed_span(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_hold_sealed_span()", {{"memory", true}, {"then", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance((*a)[0])) {
    return fail(std::move(not_an_instance((*a)[0], "Memory")).with_note("while processing 'memory'"));
  }
  core::Database& database = *value_of<MemoryValue>((*a)[0]).engine->database();
  std::optional<mem::SealedSpan> span;
  without_lock([&] { span.emplace(database); });
  return checked(PyObject_CallNoArgs((*a)[1]));
}

PyMethodDef hooks[] = {
    {"_lock_depth", method_cast(object_entry<&lock_depth_hook>), METH_NOARGS, "_lock_depth()\n--\n\n"},
    {"_error_class", method_cast(call_entry<&error_class>), METH_FASTCALL | METH_KEYWORDS,
     "_error_class(layer, index)\n--\n\n"},
    {"_fail_internally", method_cast(call_entry<&fail_internally>), METH_FASTCALL | METH_KEYWORDS,
     "_fail_internally(text, unlocked)\n--\n\n"},
    {"_drop_on_engine_thread", method_cast(call_entry<&drop_on_engine_thread>), METH_FASTCALL | METH_KEYWORDS,
     "_drop_on_engine_thread(object)\n--\n\n"},
    {"_writer_turn_waiters", method_cast(call_entry<&writer_turn_waiters>), METH_FASTCALL | METH_KEYWORDS,
     "_writer_turn_waiters(memory)\n--\n\n"},
    {"_hold_writer", method_cast(call_entry<&hold_writer>), METH_FASTCALL | METH_KEYWORDS,
     "_hold_writer(memory, then)\n--\n\n"},
    {"_inject_fault", method_cast(call_entry<&inject_fault>), METH_FASTCALL | METH_KEYWORDS,
     "_inject_fault(site, passes=0, kind='memory')\n--\n\n"},
    {"_fault_fired", method_cast(object_entry<&fault_fired>), METH_NOARGS, "_fault_fired()\n--\n\n"},
    {"_hold_sealed_span", method_cast(call_entry<&hold_sealed_span>), METH_FASTCALL | METH_KEYWORDS,
     "_hold_sealed_span(memory, then)\n--\n\n"},
};

}  // namespace

PyResult<void> export_test_hooks(PyObject* module) {
  const char* enabled = std::getenv("ROZARADIZ_TEST_HOOKS");
  if (enabled == nullptr || std::strcmp(enabled, "1") != 0) return {};
  for (PyMethodDef& hook : hooks) {
    auto function = checked(PyCFunction_NewEx(&hook, module, nullptr));
    if (!function) return fail(std::move(function.error()));
    if (PyObject_SetAttrString(module, hook.ml_name, function->get()) < 0) return fetch_failure();
  }
  return export_agent_test_hooks(module);
}

}  // namespace roz::python
