// Entry wrappers: the only shapes through which the interpreter calls the
// module (functions, methods, slots, properties, constructors, destructors
// and the module's execution step).
//
// Every wrapper adds one to the thread's lock depth, drains the pending
// releases, runs its body and maps the outcome: a result is returned, a
// PyFailure is set as the current exception, an allocation failure becomes
// MemoryError (with the engine's text when it named what ran out), and an
// InternalFailure (or any other C++ exception escaping the body) becomes
// the internal-failure exception, a KestrixError. Both derive from
// Exception, so a caller's `except Exception` handles them. Destructors
// report such a failure through the unraisable hook and never leave an
// exception set. Bodies return PyResult values; they never set an exception
// and return normally.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "python/binding/callback_escape.h"
#include "python/binding/failure.h"
#include "python/binding/gil.h"

namespace roz::python {

// The arguments of a fast call with keywords.
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;
};

// The base of every exception class the module makes, `KestrixError`
// (created on first use, from Exception).
PyResult<PyObject*> kestrix_error_class();
// The internal-failure exception class, `InternalError` (created on first
// use, under `KestrixError`).
PyResult<PyObject*> internal_error_class();
// Sets the internal-failure exception with `text` as current.
void raise_internal_failure(const std::string& text);
// The call the innermost entry of this thread runs, as its arguments were
// bound ("Memory.recall()"), and the work it does ("recalling atoms", or
// null); until an entry binds its own, those of the call it runs inside (a
// callback's entry tells the call that made the callback), else null.
const char*& entry_call_name();
const char*& entry_call_work();
// Sets MemoryError for an allocation failure: with the text the engine
// named it by, else naming the call's work ("out of memory while recalling
// atoms", "out of memory while running Memory.fetch()").
void raise_out_of_memory(const std::bad_alloc& failure);

namespace detail {

struct EntryScope {
  EntryScope() : outer_call(entry_call_name()), outer_work(entry_call_work()) {
    ++lock_depth();
    drain_pending_releases();
  }
  ~EntryScope() {
    --lock_depth();
    entry_call_name() = outer_call;
    entry_call_work() = outer_work;
  }
  EntryScope(const EntryScope&) = delete;
  const char* outer_call;
  const char* outer_work;
};

// Runs `body`; false when it failed (the exception is then set).
template <typename Body>
bool run_guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const InternalFailure& failure) {
    raise_internal_failure(failure.text);
  } catch (const std::bad_alloc& e) {
    raise_out_of_memory(e);
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("internal failure of the rozaradiz binding");
  }
  return false;
}

template <typename T>
bool take(PyResult<T>& result, T& out) {
  if (result) {
    out = std::move(*result);
    return true;
  }
  std::move(result.error()).restore();
  return false;
}

}  // namespace detail

using ObjectBody = PyResult<PyRef> (*)(PyObject*);
using CallBody = PyResult<PyRef> (*)(PyObject*, const CallArgs&);
using NewBody = PyResult<PyRef> (*)(PyTypeObject*, PyObject*, PyObject*);
using LengthBody = PyResult<Py_ssize_t> (*)(PyObject*);
using SetterBody = PyResult<void> (*)(PyObject*, PyObject*);

// A KeyboardInterrupt or SystemExit that a callback of the call raised
// leaves here in place of the outcome, whatever the engine made of it.
template <CallBody Body>
PyObject* call_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  detail::EntryScope scope;
  PyRef out;
  detail::run_guarded([&] {
    CallbackEscape escape;
    auto r = Body(self, CallArgs{args, nargs, kwnames});
    if (auto kept = escape.take()) {
      std::move(*kept).restore();
      return false;
    }
    return detail::take(r, out);
  });
  return out.release();
}

template <ObjectBody Body>
PyObject* object_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  detail::EntryScope scope;
  PyRef out;
  detail::run_guarded([&] {
    auto r = Body(self);
    return detail::take(r, out);
  });
  return out.release();
}

template <ObjectBody Body>
PyObject* repr_entry(PyObject* self) noexcept {
  return object_entry<Body>(self, nullptr);
}

template <ObjectBody Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return object_entry<Body>(self, nullptr);
}

template <LengthBody Body>
Py_ssize_t length_entry(PyObject* self) noexcept {
  detail::EntryScope scope;
  Py_ssize_t out = -1;
  if (!detail::run_guarded([&] {
        auto r = Body(self);
        return detail::take(r, out);
      })) {
    return -1;
  }
  return out;
}

template <NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  detail::EntryScope scope;
  PyRef out;
  detail::run_guarded([&] {
    auto r = Body(type, args, kwargs);
    return detail::take(r, out);
  });
  return out.release();
}

// Attribute setter entry; deleting the attribute is refused.
template <SetterBody Body>
int setter_entry(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  detail::EntryScope scope;
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "can't delete attribute");
    return -1;
  }
  const bool ok = detail::run_guarded([&] {
    auto r = Body(self, value);
    if (r) return true;
    std::move(r.error()).restore();
    return false;
  });
  return ok ? 0 : -1;
}

// Destructor entry: `Release` frees what the instance owns; the memory and
// the type reference are given back here.
template <void (*Release)(PyObject*)>
void dealloc_entry(PyObject* self) noexcept {
  detail::EntryScope scope;
  if (!detail::run_guarded([&] {
        Release(self);
        return true;
      })) {
    PyErr_WriteUnraisable(nullptr);
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Casts a wrapper to the method-table pointer type (through a plain function
// pointer, which the compiler accepts without a cast warning).
template <typename F>
PyCFunction method_cast(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace roz::python
