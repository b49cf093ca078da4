// Memory: the Python class over one shared memory engine handle.
//
// The object holds exactly one shared reference to the engine, which in
// turn shares the database, so it stays usable after the Database object
// that made it is closed. There is no owning-thread check: methods take the
// object shared, so several Python threads may run them at once. Every
// method converts its arguments with the interpreter lock held, copies
// what the engine needs into storage of its own, takes one more reference
// to the engine, runs the engine work with the lock released and converts
// the result (or the MemoryError) with the lock held again.
#pragma once

#include <memory>

#include "mem/engine.h"
#include "python/binding/arguments.h"
#include "python/binding/py_class.h"
#include "python/errors/error_mapping.h"

namespace roz::python {

struct MemoryValue {
  std::shared_ptr<mem::Memory> engine;
};

PyClass& memory_class();
PyResult<PyRef> make_memory(std::shared_ptr<mem::Memory> engine);

// What a method holds for the length of its engine call.
struct MemoryCall {
  BorrowFlag::Shared hold;
  std::shared_ptr<mem::Memory> engine;
};
PyResult<MemoryCall> memory_call(PyObject* self);

template <typename T>
PyResult<T> memory_result(std::expected<T, mem::MemoryError> result) {
  if (!result) return fail(memory_error_to_pyerr(result.error()));
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  } else {
    return {};
  }
}

// A str argument, noted with its name on failure.
PyResult<std::string> string_argument(PyObject* object, const char* name);
// The kind of atom a read asks for: a blank one names no atom, and is
// refused with ValueError "kind must not be empty", as the fetch tool
// refuses it.
PyResult<std::string> kind_argument(PyObject* object);
// A sequence (not a str) of signed 64-bit ids, noted with its name.
PyResult<std::vector<std::int64_t>> id_list_argument(PyObject* object, const char* name);
// The fetch options bound at 2 to 5 (payload_filter, limit, newest,
// after_id), the payload filter converted last and without a note.
PyResult<void> fetch_options_arguments(const BoundArgs& a, mem::FetchRequest& request);

// The call's bound arguments, its hold and its first argument, the region
// name.
struct RegionCall {
  BoundArgs a;
  MemoryCall held;
  std::string region;
};
PyResult<RegionCall> region_call(PyObject* self, const CallArgs& call, const Signature& signature);

// The region methods (memory_regions.cpp).
PyResult<PyRef> memory_create_region(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_create_encrypted_region(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_attach_existing_region(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_region(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_regions(PyObject* self);
PyResult<PyRef> memory_drop_region(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_reclassify_region(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_reembed_region(PyObject* self, const CallArgs& call);

// The writes and links (memory_writes.cpp).
PyResult<PyRef> memory_remember(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_remember_batch(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_remember_if_absent_keyed(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_remember_if_absent_keyed_batch(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_remember_replacing_keyed(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_remember_replacing_keyed_batch(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_update_atom_payload(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_link(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_unlink(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_evolve(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_evict(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_forget(PyObject* self, const CallArgs& call);

// Recall and the reranker slot (memory_recall.cpp).
PyResult<PyRef> memory_recall(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_recall_mmr(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_preflight_mmr(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_profile(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_set_reranker(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_clear_reranker(PyObject* self);

// The reads (memory_fetches.cpp).
PyResult<PyRef> memory_fetch(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_fetch_one(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_fetch_by_ids(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_fetch_last(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_fetch_edges(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_verify(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_summarize(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_count(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_persist_ann_index(PyObject* self, const CallArgs& call);
PyResult<PyRef> memory_ann_cache_status(PyObject* self, const CallArgs& call);

}  // namespace roz::python
