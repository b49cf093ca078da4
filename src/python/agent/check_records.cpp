#include "python/agent/check_records.h"

#include "python/agent/record_fields.h"
#include "python/binding/arguments.h"
#include "python/binding/repr_text.h"

namespace roz::python {
namespace {

using ai::CoInstantiationCheck;

PyResult<PyRef> signed_id(std::uint64_t value) { return py_int(static_cast<std::int64_t>(value)); }

PyResult<PyRef> self_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"SelfModel.__new__()", {{"identity", true}}, {{"goal_ref"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto identity = noted(to_string((*a)[0]), "identity");
  if (!identity) return fail(std::move(identity.error()));
  ai::SelfModel model{std::move(*identity), std::nullopt};
  if (a->present(1)) {
    auto goal = noted(to_i64((*a)[1]), "goal_ref");
    if (!goal) return fail(std::move(goal.error()));
    model.goal_ref = static_cast<ai::AtomId>(*goal);
  }
  return make_instance<ai::SelfModel>(type, std::move(model));
}

PyResult<PyRef> self_model_repr(PyObject* self) {
  std::string text = "SelfModel(identity=";
  append_quoted(text, value_of<ai::SelfModel>(self).identity);
  text += ")";
  return make_str(text);
}

PyResult<PyRef> self_model_goal(PyObject* self) {
  const auto& goal = value_of<ai::SelfModel>(self).goal_ref;
  if (!goal) return PyRef::none();
  return signed_id(*goal);
}

PyResult<PyRef> check_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"CoInstantiationCheck.__new__()",
                                   {{"action_id", true},
                                    {"goal_ref", true},
                                    {"self_model_ref", true},
                                    {"has_provenance", true},
                                    {"constraints_satisfied", true},
                                    {"drift_count", true},
                                    {"drift_bound", true}},
                                   {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  CoInstantiationCheck check;
  auto action = noted(to_string((*a)[0]), "action_id");
  if (!action) return fail(std::move(action.error()));
  check.action_id = std::move(*action);
  auto goal = noted(to_i64((*a)[1]), "goal_ref");
  if (!goal) return fail(std::move(goal.error()));
  auto model = noted(to_i64((*a)[2]), "self_model_ref");
  if (!model) return fail(std::move(model.error()));
  auto provenance = noted(to_bool((*a)[3]), "has_provenance");
  if (!provenance) return fail(std::move(provenance.error()));
  auto satisfied = noted(to_bool((*a)[4]), "constraints_satisfied");
  if (!satisfied) return fail(std::move(satisfied.error()));
  auto count = noted(to_u32((*a)[5]), "drift_count");
  if (!count) return fail(std::move(count.error()));
  auto bound = noted(to_u32((*a)[6]), "drift_bound");
  if (!bound) return fail(std::move(bound.error()));
  check.goal_ref = static_cast<std::uint64_t>(*goal);
  check.self_model_ref = static_cast<std::uint64_t>(*model);
  check.has_provenance = *provenance;
  check.constraints_satisfied = *satisfied;
  check.drift_count = *count;
  check.drift_bound = *bound;
  check.verdict = ai::derive_verdict(*provenance, *satisfied, *count, *bound);
  return make_instance<CoInstantiationCheck>(type, std::move(check));
}

PyResult<PyRef> check_repr(PyObject* self) {
  const CoInstantiationCheck& check = value_of<CoInstantiationCheck>(self);
  std::string text = "CoInstantiationCheck(action_id=";
  append_quoted(text, check.action_id);
  text += ", verdict=";
  text += ai::verdict_name(check.verdict);
  text += ")";
  return make_str(text);
}

PyResult<PyRef> check_goal(PyObject* self) { return signed_id(value_of<CoInstantiationCheck>(self).goal_ref); }
PyResult<PyRef> check_model(PyObject* self) { return signed_id(value_of<CoInstantiationCheck>(self).self_model_ref); }
PyResult<PyRef> check_time(PyObject* self) { return signed_id(value_of<CoInstantiationCheck>(self).timestamp_micros); }
PyResult<PyRef> check_verdict(PyObject* self) {
  return make_str(ai::verdict_name(value_of<CoInstantiationCheck>(self).verdict));
}

PyResult<PyRef> report_repr(PyObject* self) {
  const ai::ChainReport& report = value_of<ai::ChainReport>(self);
  return make_str(std::string("ChainReport(valid=") + flag_text(report.valid) +
                  ", total_checks=" + std::to_string(report.total_checks) +
                  ", breaches=" + std::to_string(report.breaches.size()) + ")");
}

PyResult<PyRef> report_breaches(PyObject* self) {
  const auto& breaches = value_of<ai::ChainReport>(self).breaches;
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(breaches.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < breaches.size(); ++i) {
    auto id = signed_id(breaches[i].atom_id);
    if (!id) return id;
    auto reason = make_str(breaches[i].reason);
    if (!reason) return reason;
    auto pair = checked(PyTuple_Pack(2, id->get(), reason->get()));
    if (!pair) return pair;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), pair->release());
  }
  return list;
}

PyResult<PyRef> export_kind(PyObject* self) {
  return make_str(value_of<VerifiedExport>(self).kind == "verified_lemma" ? "lemma" : "construction");
}

PyGetSetDef self_model_fields[] = {
    ROZ_FIELD("identity", "Who the agent is (str).", text_field<ai::SelfModel, &ai::SelfModel::identity>),
    ROZ_FIELD("goal_ref", "The goal atom id it serves (int), or None.", self_model_goal),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef check_fields[] = {
    ROZ_FIELD("version", "Record version (int).",
              int_field<CoInstantiationCheck, std::uint32_t, &CoInstantiationCheck::version>),
    ROZ_FIELD("action_id", "The checked action's id (str).",
              text_field<CoInstantiationCheck, &CoInstantiationCheck::action_id>),
    ROZ_FIELD("goal_ref", "The goal atom id (int).", check_goal),
    ROZ_FIELD("self_model_ref", "The self-model atom id (int).", check_model),
    ROZ_FIELD("has_provenance", "Whether the action is anchored to the goal (bool).",
              int_field<CoInstantiationCheck, bool, &CoInstantiationCheck::has_provenance>),
    ROZ_FIELD("constraints_satisfied", "Whether the goal's constraints hold (bool).",
              int_field<CoInstantiationCheck, bool, &CoInstantiationCheck::constraints_satisfied>),
    ROZ_FIELD("verdict", "\"pass\", \"violation\" or \"drift\".", check_verdict),
    ROZ_FIELD("drift_count", "Drift seen so far (int).",
              int_field<CoInstantiationCheck, std::uint32_t, &CoInstantiationCheck::drift_count>),
    ROZ_FIELD("drift_bound", "Drift allowed (int).",
              int_field<CoInstantiationCheck, std::uint32_t, &CoInstantiationCheck::drift_bound>),
    ROZ_FIELD("timestamp_micros", "When checked, microseconds since the epoch (int).", check_time),
    ROZ_FIELD("prev_hash", "The previous record's hash (str).",
              text_field<CoInstantiationCheck, &CoInstantiationCheck::prev_hash>),
    ROZ_FIELD("this_hash", "This record's hash (str).",
              text_field<CoInstantiationCheck, &CoInstantiationCheck::this_hash>),
    ROZ_FIELD("reason", "Why (str).", text_field<CoInstantiationCheck, &CoInstantiationCheck::reason>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef report_fields[] = {
    ROZ_FIELD("valid", "Whether every hash verified (bool).",
              int_field<ai::ChainReport, bool, &ai::ChainReport::valid>),
    ROZ_FIELD("total_checks", "Checks replayed (int).",
              int_field<ai::ChainReport, std::uint64_t, &ai::ChainReport::total_checks>),
    ROZ_FIELD("breaches", "The records that failed to verify (list).", report_breaches),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef export_fields[] = {
    ROZ_FIELD("atom", "The artifact atom id (int).", int_field<VerifiedExport, std::int64_t, &VerifiedExport::atom>),
    ROZ_FIELD("kind", "\"construction\" or \"lemma\".", export_kind),
    ROZ_FIELD("artifact", "The artifact text (str).", text_field<VerifiedExport, &VerifiedExport::artifact>),
    ROZ_FIELD("score", "Its score (float).", float_field<VerifiedExport, double, &VerifiedExport::score>),
    ROZ_FIELD("checker_id", "The checker's id (str).", text_field<VerifiedExport, &VerifiedExport::checker_id>),
    ROZ_FIELD("checker_version", "The checker's version (str).",
              text_field<VerifiedExport, &VerifiedExport::checker_version>),
    ROZ_FIELD("checked_at_micros", "When checked, microseconds since the epoch (int).",
              int_field<VerifiedExport, std::int64_t, &VerifiedExport::checked_at_micros>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass self_model_type({
    .qualified_name = "builtins.SelfModel",
    .doc = "SelfModel(identity, *, goal_ref=None)\n--\n\nThe agent's functional self-model: who it is and the goal it "
           "serves.",
    .basicsize = sizeof(Instance<ai::SelfModel>),
    .dealloc = dealloc_entry<&release_instance<ai::SelfModel>>,
    .constructor = new_entry<&self_model_new>,
    .repr = repr_entry<&self_model_repr>,
    .properties = self_model_fields,
});

PyClass check_type({
    .qualified_name = "builtins.CoInstantiationCheck",
    .doc = "CoInstantiationCheck(action_id, goal_ref, self_model_ref, has_provenance, constraints_satisfied, "
           "drift_count, drift_bound)\n--\n\nOne co-instantiation check: an action's structural provenance to the "
           "goal and\nits constraint compliance. `verdict`/hashes are derived; the hashes are stamped\nwhen "
           "`record_check` writes it into the chain.",
    .basicsize = sizeof(Instance<CoInstantiationCheck>),
    .dealloc = dealloc_entry<&release_instance<CoInstantiationCheck>>,
    .constructor = new_entry<&check_new>,
    .repr = repr_entry<&check_repr>,
    .properties = check_fields,
});

PyClass report_type({
    .qualified_name = "builtins.ChainReport",
    .doc = "Result of replaying the audit chain; `breaches` are `(atom_id, reason)`.",
    .basicsize = sizeof(Instance<ai::ChainReport>),
    .dealloc = dealloc_entry<&release_instance<ai::ChainReport>>,
    .repr = repr_entry<&report_repr>,
    .properties = report_fields,
});

PyClass export_type({
    .qualified_name = "builtins.VerifiedExport",
    .doc = "A checker-verified artifact exported for independent re-checking.",
    .basicsize = sizeof(Instance<VerifiedExport>),
    .dealloc = dealloc_entry<&release_instance<VerifiedExport>>,
    .properties = export_fields,
});

}  // namespace

PyClass& self_model_class() { return self_model_type; }
PyClass& check_class() { return check_type; }
PyClass& chain_report_class() { return report_type; }
PyClass& verified_export_class() { return export_type; }

PyResult<PyRef> self_model_to_object(ai::SelfModel model) {
  return make_instance<ai::SelfModel>(self_model_type.type(), std::move(model));
}
PyResult<PyRef> check_to_object(ai::CoInstantiationCheck check) {
  return make_instance<CoInstantiationCheck>(check_type.type(), std::move(check));
}
PyResult<PyRef> chain_report_to_object(ai::ChainReport report) {
  return make_instance<ai::ChainReport>(report_type.type(), std::move(report));
}
PyResult<PyRef> verified_export_to_object(VerifiedExport record) {
  return make_instance<VerifiedExport>(export_type.type(), std::move(record));
}

}  // namespace roz::python
