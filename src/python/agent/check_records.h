// SelfModel, CoInstantiationCheck, ChainReport and VerifiedExport: the
// immutable Python records of the self-model and the audit chain.
//
// A check's verdict is derived once, at construction, and never again;
// recording a check stamps a copy, so the object keeps its empty hashes.
// ChainReport and VerifiedExport come only from the graph's reads.
#pragma once

#include <cstdint>
#include <string>

#include "ai/chain_replay.h"
#include "ai/co_instantiation_check.h"
#include "ai/self_model.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct VerifiedExport {
  std::string kind;  // the stored atom kind
  std::string artifact;
  std::string checker_id;
  std::string checker_version;
  std::int64_t atom = 0;
  double score = 0.0;
  std::int64_t checked_at_micros = 0;
};

PyClass& self_model_class();
PyClass& check_class();
PyClass& chain_report_class();
PyClass& verified_export_class();

PyResult<PyRef> self_model_to_object(ai::SelfModel model);
PyResult<PyRef> check_to_object(ai::CoInstantiationCheck check);
PyResult<PyRef> chain_report_to_object(ai::ChainReport report);
PyResult<PyRef> verified_export_to_object(VerifiedExport record);

}  // namespace roz::python
