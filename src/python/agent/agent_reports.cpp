#include "python/agent/agent_reports.h"

#include "python/agent/record_fields.h"
#include "python/binding/repr_text.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

using ai::AgentReport;
using ai::DiscoveryReport;

PyResult<PyRef> optional_id(const std::optional<ai::AtomId>& id) {
  if (!id) return PyRef::none();
  return py_int(static_cast<std::int64_t>(*id));
}

template <typename T>
PyResult<PyRef> terminated_by(PyObject* self) {
  return make_str(ai::termination_name(value_of<T>(self).terminated_by));
}

template <typename T>
PyResult<PyRef> budget_exceeded(PyObject* self) {
  const auto cap = value_of<T>(self).terminated_by.cap();
  if (!cap) return PyRef::none();
  return make_str(ai::budget_cap_name(*cap));
}

PyResult<PyRef> report_goal(PyObject* self) { return optional_id(value_of<AgentReport>(self).goal_id); }

PyResult<PyRef> report_repr(PyObject* self) {
  const AgentReport& report = value_of<AgentReport>(self);
  std::string text = "AgentReport(terminated_by=";
  text += ai::termination_name(report.terminated_by);
  text += ", tasks_done=" + std::to_string(report.tasks_done) + ", chain_valid=" + flag_text(report.chain_valid) + ")";
  return make_str(text);
}

PyResult<PyRef> discovery_verified(PyObject* self) { return optional_id(value_of<DiscoveryReport>(self).verified); }

PyResult<PyRef> discovery_minted(PyObject* self) {
  const auto& minted = value_of<DiscoveryReport>(self).minted;
  std::vector<std::int64_t> ids(minted.begin(), minted.end());
  return py_int_list(ids);
}

PyResult<PyRef> discovery_artifact(PyObject* self) {
  const auto& artifact = value_of<DiscoveryReport>(self).best_artifact;
  if (!artifact) return PyRef::none();
  return json_value_to_py(*artifact);
}

PyGetSetDef report_fields[] = {
    ROZ_FIELD("goal_id", "The goal atom id (int), or None when no plan was made.", report_goal),
    ROZ_FIELD("final_answer", "The answer (str), or None.",
              optional_text_field<AgentReport, &AgentReport::final_answer>),
    ROZ_FIELD("tasks_done", "The done tasks of the run's goal (int); 0 without a goal.",
              int_field<AgentReport, std::uint64_t, &AgentReport::tasks_done>),
    ROZ_FIELD("terminated_by", "Why the run stopped (str), e.g. \"success\".", terminated_by<AgentReport>),
    ROZ_FIELD("budget_exceeded", "The budget cap that was reached (str), or None.",
              optional_text_field<AgentReport, &AgentReport::budget_exceeded>),
    ROZ_FIELD("chain_valid",
              "Whether the audit chain verified (bool), read from the last head this\ndatabase verified on; "
              "`BeliefGraph.verify_chain` reads it whole.",
              int_field<AgentReport, bool, &AgentReport::chain_valid>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef discovery_fields[] = {
    ROZ_FIELD("verified", "The verified artifact atom id (int), or None.", discovery_verified),
    ROZ_FIELD("minted", "Ids of the minted artifacts (list of int).", discovery_minted),
    ROZ_FIELD("sample_reject_reason", "Why a sample candidate was rejected (str), or None.",
              optional_text_field<DiscoveryReport, &DiscoveryReport::sample_reject_reason>),
    ROZ_FIELD("best_artifact", "The best artifact (str), or None.", discovery_artifact),
    ROZ_FIELD("best_score", "The best score (float).",
              float_field<DiscoveryReport, double, &DiscoveryReport::best_score>),
    ROZ_FIELD("best_valid_score", "The best verified score (float).",
              float_field<DiscoveryReport, double, &DiscoveryReport::best_valid_score>),
    ROZ_FIELD("proposals", "Proposals made (int).",
              int_field<DiscoveryReport, std::uint32_t, &DiscoveryReport::proposals>),
    ROZ_FIELD("checker_calls", "Checker calls made (int).",
              int_field<DiscoveryReport, std::uint32_t, &DiscoveryReport::checker_calls>),
    ROZ_FIELD("valid_candidates", "Candidates that passed the checker (int).",
              int_field<DiscoveryReport, std::uint64_t, &DiscoveryReport::valid_candidates>),
    ROZ_FIELD("barren_rounds", "Rounds without a valid candidate (int).",
              int_field<DiscoveryReport, std::uint64_t, &DiscoveryReport::barren_rounds>),
    ROZ_FIELD("cross_check_failures", "Candidates whose checks disagreed (int).",
              int_field<DiscoveryReport, std::uint64_t, &DiscoveryReport::cross_check_failures>),
    ROZ_FIELD("terminated_by", "Why the search stopped (str).", terminated_by<DiscoveryReport>),
    ROZ_FIELD("budget_exceeded", "The budget cap that was reached (str), or None.", budget_exceeded<DiscoveryReport>),
    ROZ_FIELD("chain_valid",
              "Whether the audit chain verified (bool), read from the last head this\ndatabase verified on; "
              "`BeliefGraph.verify_chain` reads it whole.",
              int_field<DiscoveryReport, bool, &DiscoveryReport::chain_valid>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass report_type({
    .qualified_name = "builtins.AgentReport",
    .doc = "The outcome of `Agent.run`.",
    .basicsize = sizeof(Instance<AgentReport>),
    .dealloc = dealloc_entry<&release_instance<AgentReport>>,
    .repr = repr_entry<&report_repr>,
    .properties = report_fields,
});

PyClass discovery_type({
    .qualified_name = "builtins.DiscoveryReport",
    .doc = "The outcome of `Agent.run_discovery`.",
    .basicsize = sizeof(Instance<DiscoveryReport>),
    .dealloc = dealloc_entry<&release_instance<DiscoveryReport>>,
    .properties = discovery_fields,
});

}  // namespace

PyClass& agent_report_class() { return report_type; }
PyClass& discovery_report_class() { return discovery_type; }

PyResult<PyRef> agent_report_to_object(ai::AgentReport report) {
  return make_instance<AgentReport>(report_type.type(), std::move(report));
}
PyResult<PyRef> discovery_report_to_object(ai::DiscoveryReport report) {
  return make_instance<DiscoveryReport>(discovery_type.type(), std::move(report));
}

}  // namespace roz::python
