#include "mcp/server/memory/answer_size.h"

#include <limits>
#include <utility>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/shapes.h"
#include "mcp/server/methods.h"

namespace roz::mcp {

namespace {

constexpr std::int64_t kWidestAtomId = 9007199254740991;

// A sign, nine significant digits, a point and a two-digit exponent: no
// finite float is written longer.
JsonValue widest_float() { return JsonValue::number("-1.23456789e-38"); }
JsonValue widest_time() { return integer_json(std::numeric_limits<std::int64_t>::min()); }

JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonObject o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return JsonValue::object(std::move(o));
}

JsonValue array_of(std::initializer_list<JsonValue> elements) { return JsonValue::array(JsonArray(elements)); }

// An atom object with an empty kind and text and a null payload, every
// other member at its widest.
JsonValue bare_atom() {
  mem::AtomHit hit;
  hit.id = kWidestAtomId;
  JsonValue atom = atom_to_json(hit);
  JsonObject& o = atom.as_object();
  for (const char* key : {"importance", "confidence", "relevance", "distance"}) o.insert_or_assign(key, widest_float());
  o.insert_or_assign("graph_depth", unsigned_json(std::numeric_limits<std::uint64_t>::max()));
  o.insert_or_assign("created_at", widest_time());
  o.insert_or_assign("expires_at", widest_time());
  o.insert_or_assign("immutable", JsonValue::boolean(false));
  return atom;
}

// A recall hit: the bare atom with its provenance (no sources: those are
// its edges') and its attestation.
JsonValue bare_recall_hit() {
  JsonValue hit = bare_atom();
  hit.as_object().insert_or_assign("derived_from", JsonValue::array());
  mem::AtomAttestation attestation;
  attestation.atom_id = kWidestAtomId;
  attestation.verdict = mem::AttestationVerdict::PlaintextUnattested;  // the longest verdict name
  attestation.key_slot = std::numeric_limits<std::uint32_t>::max();
  attestation.key_gen = std::numeric_limits<std::uint64_t>::max();
  hit.as_object().insert_or_assign("attestation", attestation_to_json(attestation));
  return hit;
}

// An edge object without evidence, its members at their widest.
JsonValue bare_edge() {
  mem::Edge edge{kWidestAtomId, kWidestAtomId, mem::EdgeKind::DerivedFrom};  // the longest kind name
  JsonValue out = edge_to_json(edge);
  out.as_object().insert_or_assign("weight", widest_float());
  return out;
}

struct Answer {
  std::string_view tool;
  JsonValue value;
  std::vector<JsonValue> linked_atoms;
};

LargestAnswer largest_of(const std::vector<Answer>& answers) {
  LargestAnswer largest;
  for (const Answer& a : answers) {
    const std::uint64_t bytes = tool_answer_bytes(a.value, atom_resource_links(a.linked_atoms));
    if (bytes > largest.bytes) largest = LargestAnswer{bytes, a.tool};
  }
  return largest;
}

const LargestAnswer& bare_atom_answer() {
  static const LargestAnswer largest = [] {
    const JsonValue atom = bare_atom();
    const JsonValue widest_id = integer_json(kWidestAtomId);
    std::vector<Answer> answers;
    answers.push_back({"mem_get",
                       object_of({{"results", array_of({object_of({{"atom", atom},
                                                                   {"found", JsonValue::boolean(true)},
                                                                   {"requested_id", widest_id}})})}}),
                       {atom}});
    answers.push_back({"mem_fetch", object_of({{"atoms", array_of({atom})}, {"next_after_id", widest_id}}), {atom}});
    answers.push_back({"mem_recall",
                       object_of({{"hits", array_of({bare_recall_hit()})},
                                  {"provenance_truncated", JsonValue::boolean(false)}}),
                       {atom}});
    answers.push_back({"mem_profile",
                       object_of({{"atoms", array_of({atom})},
                                  {"edges", JsonValue::array()},
                                  {"edges_truncated", JsonValue::boolean(false)}}),
                       {atom}});
    return largest_of(answers);
  }();
  return largest;
}

const LargestAnswer& bare_edge_answer() {
  static const LargestAnswer largest = [] {
    const JsonValue atom = bare_atom();
    const JsonValue edge = bare_edge();
    std::vector<Answer> answers;
    answers.push_back(
        {"mem_edges",
         object_of({{"edges", array_of({edge})},
                    {"next_after", edge_cursor_to_json(kWidestAtomId, kWidestAtomId, mem::EdgeKind::DerivedFrom)}}),
         {}});
    answers.push_back({"mem_profile",
                       object_of({{"atoms", array_of({atom, atom})},
                                  {"edges", array_of({edge})},
                                  {"edges_truncated", JsonValue::boolean(false)}}),
                       {atom, atom}});
    return largest_of(answers);
  }();
  return largest;
}

std::uint64_t string_bytes(std::string_view text) { return string_text_lengths(text).both(); }
std::uint64_t value_bytes(const JsonValue& value) { return text_lengths(value).both(); }

}  // namespace

LargestAnswer largest_atom_answer(std::string_view kind, std::string_view text, const JsonValue& payload) {
  LargestAnswer out = bare_atom_answer();
  // In place of the bare atom's empty kind and text and its null payload.
  out.bytes += string_bytes(kind) + string_bytes(text) + value_bytes(payload) - 2 * string_bytes("") -
               value_bytes(JsonValue::null());
  return out;
}

LargestAnswer largest_edge_answer(const JsonValue* evidence) {
  LargestAnswer out = bare_edge_answer();
  if (evidence != nullptr) out.bytes += value_bytes(*evidence) - value_bytes(JsonValue::null());
  return out;
}

std::uint64_t AnswerPart::bytes() const {
  std::uint64_t n = value_bytes(*value) + 2;
  if (atom) n += link_answer_bytes(atom_link(*atom));
  return n;
}

std::vector<AnswerPart> atom_parts(const JsonValue* list, std::string_view entry_key) {
  std::vector<AnswerPart> parts;
  if (list == nullptr || !list->is_array()) return parts;
  for (const JsonValue& entry : list->as_array()) {
    const JsonValue* atom = entry_key.empty() ? &entry : member(entry, entry_key);
    if (atom == nullptr) continue;
    if (auto id = integer_member(*atom, "id")) parts.push_back(AnswerPart{&entry, *id, std::nullopt});
  }
  return parts;
}

std::vector<AnswerPart> recall_hit_parts(const JsonValue* list) {
  std::vector<AnswerPart> parts = atom_parts(list);
  for (AnswerPart& part : parts) {
    if (const JsonValue* sources = member(*part.value, "derived_from")) {
      part.optional_bytes = value_bytes(*sources) - value_bytes(JsonValue::array());
    }
  }
  return parts;
}

std::vector<AnswerPart> edge_parts(const JsonValue* list) {
  std::vector<AnswerPart> parts;
  if (list == nullptr || !list->is_array()) return parts;
  for (const JsonValue& edge : list->as_array()) {
    auto src = integer_member(edge, "src");
    auto dst = integer_member(edge, "dst");
    const JsonValue* kind_name = member(edge, "kind");
    if (!src || !dst || kind_name == nullptr || !kind_name->is_string()) continue;
    auto kind = mem::parse_edge_kind(kind_name->as_string());
    if (!kind) continue;
    parts.push_back(AnswerPart{&edge, std::nullopt, mem::EdgeCursor{*src, *dst, *kind}});
  }
  return parts;
}

}  // namespace roz::mcp
