#include "ai/graph_error.h"

#include "mem/text_format.h"

namespace roz::ai {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::uint16_t GraphError::tag() const {
  if (const auto* memory = std::get_if<mem::MemoryError>(&value_)) return static_cast<std::uint16_t>(memory->kind());
  return static_cast<std::uint16_t>(kMemoryKinds + value_.index() - 1);
}

bool GraphError::is_cancel() const {
  const auto* memory = std::get_if<mem::MemoryError>(&value_);
  if (memory == nullptr) return false;
  if (const auto* storage = memory->get_if<mem::MemoryError::Storage>()) {
    return storage->error.is<io::StorageError::Interrupted>();
  }
  const auto* sql = memory->get_if<mem::MemoryError::Sql>();
  return sql != nullptr && sql->error.is_interrupted();
}

namespace {

constexpr std::string_view kTraceTampered = "does not match its digest (tampered)";

}  // namespace

GraphError GraphError::trace_tampered(std::int64_t atom_id) {
  return malformed("llm_trace", mem::format_text("atom {} {}", atom_id, kTraceTampered));
}

bool GraphError::is_trace_tampered() const {
  const auto* m = std::get_if<MalformedPayload>(&value_);
  return m != nullptr && m->record_kind == "llm_trace" && m->detail.ends_with(kTraceTampered);
}

bool GraphError::is_unauthentic() const {
  const auto* memory = std::get_if<mem::MemoryError>(&value_);
  const auto* storage = memory != nullptr ? memory->get_if<mem::MemoryError::Storage>() : nullptr;
  return storage != nullptr && (storage->error.is<io::StorageError::RegionSealTampered>() ||
                                storage->error.is<io::StorageError::KeyUnwrapFailed>());
}

std::string GraphError::message() const {
  return std::visit(
      Overloaded{
          [](const mem::MemoryError& e) { return e.message(); },
          [](const MalformedPayload& e) { return mem::format_text("malformed {} payload: {}", e.record_kind, e.detail); },
          [](const TaskNotFound& e) { return mem::format_text("task {} not found", e.task_id); },
          [](const GraphTooLarge& e) { return mem::format_text("belief graph exceeds {} {} atoms", e.limit, e.atom_kind); },
          [](const SelfModelExists&) {
            return std::string("a self-model already exists; it is write-once (use supersede_self_model)");
          },
          [](const NoSelfModel&) {
            return std::string("no self-model exists to supersede; call set_self_model first");
          },
          [](const SelfModelNotFound& e) { return mem::format_text("self-model {} not found", e.atom_id); },
          [](const GoalNotFound& e) { return mem::format_text("goal {} not found", e.atom_id); },
          [](const GoalMutable& e) {
            return mem::format_text("goal {} is mutable; co-instantiation anchors must be immutable", e.atom_id);
          },
          [](const SelfModelMutable& e) {
            return mem::format_text("self-model {} is mutable; co-instantiation anchors must be immutable", e.atom_id);
          },
          [](const SelfModelChainBroken& e) {
            if (!e.atom_id) return std::string("self-model version chain is not single-headed (corruption)");
            return mem::format_text("self-model version chain is damaged at atom {}: {} (corruption)", *e.atom_id,
                                    e.detail);
          },
          [](const SelfModelSuperseded& e) {
            return mem::format_text("self-model {} is already superseded; cannot branch", e.atom_id);
          },
          [](const PurgeRefused&) {
            return std::string(
                "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)");
          },
          [](const NoTraces&) { return std::string("no llm_trace atoms recorded to replay"); },
          [](const CandidateNotFound& e) { return mem::format_text("candidate atom {} not found", e.atom_id); },

      },
      value_);
}

}  // namespace roz::ai
