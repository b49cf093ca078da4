#include "ai/trace_persistence.h"

#include <exception>
#include <new>

#include "ai/graph_records.h"
#include "ai/metered_completion.h"
#include "ai/payload_fields.h"
#include "llm/canonical_request.h"
#include "llm/json_fields.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

std::optional<double> valid_cost(const llm::TokenUsage& usage) {
  if (usage.cost_usd && valid_cost_amount(*usage.cost_usd)) return usage.cost_usd;
  return std::nullopt;
}

JsonValue usage_json(const llm::TokenUsage& usage) {
  const auto cost = valid_cost(usage);
  return llm::make_object({
      {"input_tokens", llm::unsigned_number(usage.input_tokens)},
      {"output_tokens", llm::unsigned_number(usage.output_tokens)},
      {"cost_usd", cost ? json_double(*cost) : JsonValue::null()},
  });
}

// One record's trace written, its failure returned whether the write
// returned it or threw it: an exhausted heap (or an injected fault) deep in
// the write unwinds to here, so the record is kept for the host like any
// other failed write. Memory that ran out is a storage error that says
// what was being done; any other thrown failure is told by its text.
// `hash` is the record's request hash once made.
GraphResult<AtomId> write_trace(const BeliefGraph& graph, const LlmCallRecord& record, std::string& hash,
                                const JsonValue& provenance) {
  try {
    hash = llm::request_hash(record.model_id, record.request);
    return record_llm_call(graph, hash, record.model_id, trace_response(record), trace_cost(record), provenance);
  } catch (const std::bad_alloc& failure) {
    return std::unexpected(
        GraphError(mem::MemoryError::from_storage(io::StorageError::out_of_memory(failure, "while writing an LLM trace"))));
  } catch (const std::exception& failure) {
    return std::unexpected(
        GraphError(mem::MemoryError(mem::MemoryError::Io{io::IoError::custom(io::IoErrorKind::Other, failure.what())})));
  }
}

JsonValue error_json(const llm::LlmClientError& error) {
  if (error.kind() == llm::LlmClientError::Kind::Http) {
    return llm::make_object({
        {"kind", llm::text("http")},
        {"status", llm::unsigned_number(error.status())},
        {"retry_after", error.retry_after() ? llm::unsigned_number(*error.retry_after()) : JsonValue::null()},
        {"message", llm::text(error.text())},
    });
  }
  return llm::make_object({{"kind", llm::text(error.kind_text())}, {"message", llm::text(error.text())}});
}

}  // namespace

std::string_view trace_finish_reason(llm::FinishReason reason) {
  switch (reason) {
    case llm::FinishReason::Stop: return "Stop";
    case llm::FinishReason::Length: return "Length";
    case llm::FinishReason::ToolUse: return "ToolUse";
    case llm::FinishReason::Refusal: return "Refusal";
    case llm::FinishReason::ContentFilter: return "ContentFilter";
    case llm::FinishReason::Error: return "Error";
  }
  return "Stop";
}

JsonValue prompt_provenance(const ResolvedPrompt& prompt) {
  return llm::make_object({
      {"node", llm::text(prompt_id_name(prompt.id))},
      {"version", llm::unsigned_number(prompt.version)},
      {"hash", llm::text(prompt.hash)},
      {"source", llm::text(prompt_source_name(prompt.source))},
  });
}

JsonValue trace_response(const LlmCallRecord& record) {
  const JsonValue attempt = llm::unsigned_number(record.attempt);
  if (!record.outcome) {
    return llm::make_object({
        {"error", error_json(record.outcome.error())},
        {"pre_dispatch", JsonValue::boolean(record.outcome.error().pre_dispatch())},
        {"usage", JsonValue::null()},
        {"attempt", attempt},
    });
  }
  const llm::CompletionResponse& r = *record.outcome;
  sql::json::JsonArray calls;
  for (const llm::ToolCall& call : r.tool_calls) {
    calls.push_back(
        llm::make_object({{"id", llm::text(call.id)}, {"name", llm::text(call.name)}, {"arguments", call.arguments}}));
  }
  return llm::make_object({
      {"content", llm::text(r.content)},
      {"tool_calls", JsonValue::array(std::move(calls))},
      {"finish_reason", llm::text(trace_finish_reason(r.finish_reason))},
      {"usage", r.usage ? usage_json(*r.usage) : JsonValue::null()},
      {"attempt", attempt},
  });
}

std::optional<double> trace_cost(const LlmCallRecord& record) {
  if (!record.outcome) {
    if (record.outcome.error().pre_dispatch()) return 0.0;
    return std::nullopt;
  }
  if (!record.outcome->usage) return std::nullopt;
  return valid_cost(*record.outcome->usage);
}

RunResult<void> persist_llm_calls(Usage& usage, std::vector<LlmCallRecord> records, const ResolvedPrompt& prompt,
                                  const BeliefGraph& graph, std::chrono::steady_clock::time_point run_start) {
  for (const LlmCallRecord& record : records) account(usage, record);
  const JsonValue provenance = prompt_provenance(prompt);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const LlmCallRecord& record = records[k];
    std::string hash;
    auto written = write_trace(graph, record, hash, provenance);
    if (written) continue;
    if (hash.empty()) hash = llm::request_hash(record.model_id, record.request);
    usage.wall_secs = whole_seconds_since(run_start);
    std::vector<RetainedTrace> retained;
    retained.reserve(records.size() - k);
    retained.push_back({std::move(records[k]), std::move(hash), prompt});
    for (std::size_t later = k + 1; later < records.size(); ++later) {
      std::string later_hash = llm::request_hash(records[later].model_id, records[later].request);
      retained.push_back({std::move(records[later]), std::move(later_hash), prompt});
    }
    return std::unexpected(
        AgentRunError::TracePersistFailed{usage, std::move(retained), std::move(written.error()), k});
  }
  return {};
}

}  // namespace roz::ai
