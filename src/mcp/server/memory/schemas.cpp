#include "mcp/server/memory/schemas.h"

#include "mcp/server/memory/atom_args.h"
#include "platform/fatal.h"
#include "sql/json/json_reader.h"

namespace roz::mcp {

namespace {


JsonValue with(JsonValue object, std::string_view key, JsonValue value) {
  object.as_object().insert_or_assign(std::string(key), std::move(value));
  return object;
}

JsonValue kind_enum_schema() {
  return with(schema_json(R"j({"type":"string"})j"), "enum", edge_kind_names());
}

// A number schema within the finite float range; the bounds are set as
// number texts because the reader would rewrite their exponent.
JsonValue float_range_schema(std::string_view description) {
  JsonValue out = schema_json(R"j({"type":"number"})j");
  out.as_object().insert_or_assign("minimum", JsonValue::number("-3.4028235e38"));
  out.as_object().insert_or_assign("maximum", JsonValue::number("3.4028235e38"));
  if (!description.empty()) out.as_object().insert_or_assign("description", JsonValue::string(std::string(description)));
  return out;
}

}  // namespace

JsonValue schema_json(std::string_view text) {
  auto value = sql::json::parse_json_text(text);
  platform::check(value.has_value() && value->is_object(), "memory tool schema text is a JSON object");
  return std::move(*value);
}

JsonValue atom_id_schema() { return schema_json(R"j({"type":"integer","minimum":1,"maximum":9007199254740991})j"); }

JsonValue nullable_schema(JsonValue schema) {
  JsonArray any_of;
  any_of.push_back(std::move(schema));
  any_of.push_back(schema_json(R"j({"type":"null"})j"));
  JsonObject out;
  out.insert_or_assign("anyOf", JsonValue::array(std::move(any_of)));
  return JsonValue::object(std::move(out));
}

JsonValue float32_schema() { return float_range_schema(""); }

JsonValue nullable_integer_schema() { return schema_json(R"j({"type":["integer","null"]})j"); }

JsonValue edge_kind_names() {
  JsonArray names;
  for (const char* name :
       {"causes", "contradicts", "refines", "precedes", "supersedes", "derived_from", "depends_on", "similar_to"}) {
    names.push_back(JsonValue::string(name));
  }
  return JsonValue::array(std::move(names));
}

JsonValue atom_properties_schema() {
  JsonValue p = schema_json(R"j({
    "text": {"type": "string", "minLength": 1, "description": "the content to remember"},
    "payload": {"description": "arbitrary JSON stored with the atom"},
    "immutable": {"type": "boolean", "description": "protect from eviction except purge_region (default false)"}})j");
  // maxLength counts characters, the limit bytes: every kind the limit
  // takes passes it, and the tool refuses one of more bytes itself.
  JsonValue kind = with(schema_json(R"j({"type":"string","minLength":1})j"), "maxLength",
                        JsonValue::number(std::to_string(kMaxKindBytes)));
  kind = with(std::move(kind), "description",
              JsonValue::string("atom kind (default 'fact'); at most " + std::to_string(kMaxKindBytes) +
                                " bytes of UTF-8"));
  p = with(std::move(p), "kind", std::move(kind));
  p = with(std::move(p), "importance", nullable_schema(float32_schema()));
  p = with(std::move(p), "confidence",
           nullable_schema(schema_json(
               R"j({"type":"number","minimum":0,"maximum":1,"description":"confidence 0..1 (default 1)"})j")));
  p = with(std::move(p), "expires_at",
           nullable_schema(schema_json(
               R"j({"type":"integer","minimum":0,"maximum":9007199254740991,"description":"TTL: epoch micros after which the atom is stale"})j")));
  p = with(std::move(p), "created_at",
           nullable_schema(schema_json(
               R"j({"type":"integer","minimum":-9007199254740991,"maximum":9007199254740991,"description":"signed event time in Unix epoch micros (default: current time)"})j")));
  return p;
}

JsonValue atom_output_schema() {
  JsonValue p = schema_json(R"j({
    "kind": {"type": "string"},
    "text": {"type": "string"},
    "confidence": {"type": "number", "minimum": 0, "maximum": 1,
                   "description": "persisted confidence assigned when the atom was stored"},
    "created_at": {"type": "integer", "description": "signed creation time in microseconds since the Unix epoch"},
    "immutable": {"type": "boolean"},
    "payload": {"description": "arbitrary JSON stored with the atom"}})j");
  p = with(std::move(p), "id", atom_id_schema());
  p = with(std::move(p), "importance",
           float_range_schema("persisted atom importance, independent of query ranking"));
  p = with(std::move(p), "relevance",
           nullable_schema(float_range_schema(
               "fused ranking relevance; null for unranked fetches and graph-only expansion hits")));
  p = with(std::move(p), "distance",
           nullable_schema(float_range_schema(
               "vector distance from the query; null when no query ranking was performed")));
  p = with(std::move(p), "graph_depth",
           nullable_schema(schema_json(
               R"j({"type":"integer","minimum":1,"description":"graph-expansion hop count; null for ranked seeds and unranked fetches"})j")));
  p = with(std::move(p), "expires_at",
           nullable_schema(schema_json(
               R"j({"type":"integer","minimum":0,"description":"expiration time in epoch microseconds; null when the atom does not expire"})j")));
  p = with(std::move(p), "derived_from",
           with(schema_json(R"j({"type":"array","description":"source atom ids (present when provenance requested)"})j"),
                "items", atom_id_schema()));
  p = with(std::move(p), "attestation", attestation_schema());
  JsonValue out = schema_json(R"j({"type":"object","additionalProperties":false,
    "required":["id","kind","text","importance","confidence","relevance","distance","graph_depth",
                "created_at","expires_at","immutable","payload"]})j");
  return with(std::move(out), "properties", std::move(p));
}

JsonValue atom_list_schema() { return with(schema_json(R"j({"type":"array"})j"), "items", atom_output_schema()); }

JsonValue edge_output_schema() {
  JsonValue p = schema_json(R"j({"evidence": {}})j");
  p = with(std::move(p), "src", atom_id_schema());
  p = with(std::move(p), "dst", atom_id_schema());
  p = with(std::move(p), "kind", kind_enum_schema());
  p = with(std::move(p), "weight", float32_schema());
  JsonValue out =
      schema_json(R"j({"type":"object","additionalProperties":false,"required":["src","dst","kind","weight","evidence"]})j");
  return with(std::move(out), "properties", std::move(p));
}

JsonValue edge_cursor_schema() {
  JsonValue p = schema_json("{}");
  p = with(std::move(p), "src", atom_id_schema());
  p = with(std::move(p), "dst", atom_id_schema());
  p = with(std::move(p), "kind", kind_enum_schema());
  JsonValue out = schema_json(R"j({"type":"object","additionalProperties":false,"required":["src","dst","kind"]})j");
  return with(std::move(out), "properties", std::move(p));
}

JsonValue attestation_schema() {
  JsonValue p = schema_json(R"j({
    "verdict": {"type": "string", "enum": ["authentic", "tampered", "key_erased", "missing", "plaintext_unattested"]},
    "aadBound": {"type": "boolean"}})j");
  p = with(std::move(p), "atom", atom_id_schema());
  p = with(std::move(p), "keySlot", nullable_integer_schema());
  p = with(std::move(p), "keyGen", nullable_integer_schema());
  JsonValue out = schema_json(
      R"j({"type":"object","additionalProperties":false,"required":["atom","verdict","aadBound","keySlot","keyGen"]})j");
  return with(std::move(out), "properties", std::move(p));
}

}  // namespace roz::mcp
