// The JSON scalar functions and `||` on documents, called as SQL through the
// front end and the evaluator. Answers that PostgreSQL 15 also gives are kept
// as it gave them (documents compared in compact form with keys in byte
// order, since key order and layout differ by design); the functions it lacks
// and the rules of our own are tables of their own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql_expression.h"

namespace roz::sql::json::testing {
namespace {

TEST(JsonFunctions, AnswersOfPostgres) {
  check({
      {R"(jsonb_typeof('null'::jsonb))", R"(text null)"},
      {R"(jsonb_typeof('true'::jsonb))", R"(text boolean)"},
      {R"(jsonb_typeof('1.5'::jsonb))", R"(text number)"},
      {R"(jsonb_typeof('"s"'::jsonb))", R"(text string)"},
      {R"(jsonb_typeof('[1]'::jsonb))", R"(text array)"},
      {R"(jsonb_typeof('{"a":1}'::jsonb))", R"(text object)"},
      {R"(json_typeof('false'::json))", R"(text boolean)"},
      {R"(json_typeof('{"a":[]}'::json))", R"(text object)"},
      {R"(jsonb_array_length('[]'::jsonb))", R"(integer 0)"},
      {R"(jsonb_array_length('[1,[2,3],{"a":4}]'::jsonb))", R"(integer 3)"},
      {R"(json_array_length('[1,2,3]'::json))", R"(integer 3)"},
      {R"(jsonb_extract_path('{"a":{"b":[10,20,30]}}'::jsonb, 'a', 'b', '1'))", R"(jsonb 20)"},
      {R"(jsonb_extract_path('{"a":{"b":[10,20,30]}}'::jsonb, 'a', 'b', '-1'))", R"(jsonb 30)"},
      {R"(jsonb_extract_path('{"a":{"b":[10,20,30]}}'::jsonb, 'a', 'b', '3'))", R"(NULL)"},
      {R"(jsonb_extract_path('{"a":{"b":[10,20,30]}}'::jsonb, 'a', 'b', '-4'))", R"(NULL)"},
      {R"(jsonb_extract_path('{"a":{"b":[10,20,30]}}'::jsonb, 'a', 'z'))", R"(NULL)"},
      {R"(jsonb_extract_path('{"a":1}'::jsonb, 'a', 'b'))", R"(NULL)"},
      {R"(jsonb_extract_path('{"a":null}'::jsonb, 'a'))", R"(jsonb null)"},
      {R"(jsonb_extract_path('[1,2]'::jsonb, '+1'))", R"(jsonb 2)"},
      {R"(json_extract_path('{"a":[10,20,30]}'::json, 'a', '-1'))", R"(json 30)"},
      {R"(json_extract_path('{"a":"x"}'::json, 'a'))", R"(json "x")"},
      {R"(jsonb_extract_path_text('{"a":"x"}'::jsonb, 'a'))", R"(text x)"},
      {R"(jsonb_extract_path_text('{"a":null}'::jsonb, 'a'))", R"(NULL)"},
      {R"(jsonb_extract_path_text('{"a":{"b":[1,true]}}'::jsonb, 'a'))", R"(text {"b":[1,true]})", "text is always compact"},
      {R"(json_extract_path_text('{"a":{"b":[1,"y"]}}'::json, 'a', 'b', '1'))", R"(text y)"},
      {R"(json_extract_path_text('{"a":1.50}'::json, 'a'))", R"(text 1.50)"},
      {R"('{"a":1,"b":2}'::jsonb ? 'a')", R"(boolean true)"},
      {R"('{"a":1,"b":2}'::jsonb ? 'c')", R"(boolean false)"},
      {R"('["a","b"]'::jsonb ? 'b')", R"(boolean true)"},
      {R"('[1,"2"]'::jsonb ? '1')", R"(boolean false)"},
      {R"('"a"'::jsonb ? 'a')", R"(boolean false)", "a scalar is not an array of one"},
      {R"('{"a":{"b":1}}'::jsonb ? 'b')", R"(boolean false)"},
      {R"('{"a":1,"b":2}'::jsonb ?| ARRAY['b','c'])", R"(boolean true)"},
      {R"('{"a":1,"b":2}'::jsonb ?| ARRAY['c','d'])", R"(boolean false)"},
      {R"('{"a":1,"b":2}'::jsonb ?& ARRAY['b','c'])", R"(boolean false)"},
      {R"('{"a":1,"b":2}'::jsonb ?& ARRAY['a','b'])", R"(boolean true)"},
      {R"('{"a":1,"b":2}'::jsonb ?| ARRAY['c',NULL,'a'])", R"(boolean true)"},
      {R"('{"a":1,"b":2}'::jsonb ?& ARRAY['a',NULL])", R"(boolean true)"},
      {R"(jsonb_set('{"a":1}'::jsonb, '{b}', '2'))", R"(jsonb {"a": 1, "b": 2})"},
      {R"(jsonb_set('{"a":1}'::jsonb, '{b}', '2', false))", R"(jsonb {"a": 1})"},
      {R"(jsonb_set('{"a":1}'::jsonb, '{a}', '[true]', false))", R"(jsonb {"a": [true]})"},
      {R"(jsonb_set('{"a":{"b":{"c":1}}}'::jsonb, '{a,b,c}', '"x"'))", R"(jsonb {"a": {"b": {"c": "x"}}})"},
      {R"(jsonb_set('{"a":{"b":{"c":1}}}'::jsonb, '{a,x,c}', '"x"'))", R"(jsonb {"a": {"b": {"c": 1}}})"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{5}', '"z"'))", R"(jsonb ["a", "b", "z"])"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{5}', '"z"', false))", R"(jsonb ["a", "b"])"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{-5}', '"z"'))", R"(jsonb ["z", "a", "b"])"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{-5}', '"z"', false))", R"(jsonb ["a", "b"])"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{-1}', '"z"'))", R"(jsonb ["a", "z"])"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{0}', '"z"'))", R"(jsonb ["z", "b"])"},
      {R"(jsonb_set('["a","b"]'::jsonb, '{2}', '"z"', false))", R"(jsonb ["a", "b"])"},
      {R"(jsonb_set('{"a":[1,{"b":2}]}'::jsonb, '{a,1,b}', '{"c":3}'))", R"(jsonb {"a": [1, {"b": {"c": 3}}]})"},
      {R"(jsonb_set('{"a":[1,2]}'::jsonb, '{a,0,b}', '3'))", R"(jsonb {"a": [1, 2]})"},
      {R"(jsonb_set('{"a":[1,2]}'::jsonb, '{}', '3'))", R"(jsonb {"a": [1, 2]})"},
      {R"(jsonb_set('{"a":1}'::jsonb, '{b}', 'null'))", R"(jsonb {"a": 1, "b": null})"},
      {R"(jsonb_insert('[1,2]'::jsonb, '{0}', '9'))", R"(jsonb [9, 1, 2])"},
      {R"(jsonb_insert('[1,2]'::jsonb, '{0}', '9', true))", R"(jsonb [1, 9, 2])"},
      {R"(jsonb_insert('["a","b"]'::jsonb, '{-1}', '"z"', true))", R"(jsonb ["a", "b", "z"])"},
      {R"(jsonb_insert('["a","b"]'::jsonb, '{-1}', '"z"'))", R"(jsonb ["a", "z", "b"])"},
      {R"(jsonb_insert('["a","b"]'::jsonb, '{9}', '"z"'))", R"(jsonb ["a", "b", "z"])"},
      {R"(jsonb_insert('["a","b"]'::jsonb, '{-9}', '"z"'))", R"(jsonb ["z", "a", "b"])"},
      {R"(jsonb_insert('{"a":1}'::jsonb, '{b}', '2'))", R"(jsonb {"a": 1, "b": 2})"},
      {R"(jsonb_insert('{"a":1}'::jsonb, '{b}', '2', true))", R"(jsonb {"a": 1, "b": 2})"},
      {R"(jsonb_insert('{"a":{"b":[1,2]}}'::jsonb, '{a,b,1}', '"new"'))", R"(jsonb {"a": {"b": [1, "new", 2]}})"},
      {R"(jsonb_strip_nulls('{"a":null,"b":[1,null],"c":{"d":null}}'::jsonb))", R"(jsonb {"b": [1, null], "c": {}})"},
      {R"(jsonb_strip_nulls('[null,{"a":null,"b":1}]'::jsonb))", R"(jsonb [null, {"b": 1}])"},
      {R"(jsonb_strip_nulls('null'::jsonb))", R"(jsonb null)"},
      {R"(json_strip_nulls('{"a":null,"b":{"c":null,"d":2}}'::json))", R"(json {"b":{"d":2}})"},
      {R"(jsonb_build_array(1, NULL, 'x'))", R"(jsonb [1, null, "x"])"},
      {R"(jsonb_build_array())", R"(jsonb [])"},
      {R"(json_build_array(1, 'a', true, 1.5))", R"(json [1, "a", true, 1.5])"},
      {R"(jsonb_build_array('{"a":1}'::jsonb, '[2]'::json))", R"(jsonb [{"a": 1}, [2]])"},
      {R"(jsonb_build_object('b', 1, 'a', NULL))", R"(jsonb {"a": null, "b": 1})"},
      {R"(jsonb_build_object('a', 1, 'a', 2))", R"(jsonb {"a": 2})"},
      {R"(json_build_object('b', 1, 'a', 2))", R"(json {"b" : 1, "a" : 2})"},
      {R"(jsonb_build_object())", R"(jsonb {})"},
      {R"(jsonb_build_object(1, 'x', 'y', '[1]'::jsonb))", R"(jsonb {"1": "x", "y": [1]})"},
      {R"(json_object(ARRAY['a','b'], ARRAY['1','2']))", R"(json {"a" : "1", "b" : "2"})"},
      {R"(json_object(ARRAY['k'], ARRAY['v']))", R"(json {"k" : "v"})"},
      {R"('[1,2]'::jsonb || '[3]'::jsonb)", R"(jsonb [1, 2, 3])"},
      {R"('[1,2]'::jsonb || '{"a":1}'::jsonb)", R"(jsonb [1, 2, {"a": 1}])"},
      {R"('{"a":1}'::jsonb || '[1,2]'::jsonb)", R"(jsonb [{"a": 1}, 1, 2])"},
      {R"('1'::jsonb || '2'::jsonb)", R"(jsonb [1, 2])"},
      {R"('{"a":1,"b":2}'::jsonb || '{"b":3}'::jsonb)", R"(jsonb {"a": 1, "b": 3})"},
      {R"('{"a":1}'::jsonb || '"s"'::jsonb)", R"(jsonb [{"a": 1}, "s"])"},
      {R"('"s"'::jsonb || '{"a":1}'::jsonb)", R"(jsonb ["s", {"a": 1}])"},
      {R"('[]'::jsonb || '[]'::jsonb)", R"(jsonb [])"},
      {R"('null'::jsonb || '[1]'::jsonb)", R"(jsonb [null, 1])"},
      {R"('{"a":{"b":1}}'::jsonb || '{"a":{"c":2}}'::jsonb)", R"(jsonb {"a": {"c": 2}})"},
      {R"(to_jsonb('a'::text))", R"(jsonb "a")"},
      {R"(to_json(1.5))", R"(json 1.5)"},
      {R"(to_jsonb(true))", R"(jsonb true)"},
      {R"(to_jsonb('{"b":1,"a":2}'::json))", R"(jsonb {"a": 2, "b": 1})"},
  });
}

// Counts are checked before the NULL short cut, which runs before the body.
TEST(JsonFunctions, ArgumentCountsAndNullRules) {
  check({
      {"JSON_TYPEOF()", "ERROR invalid value: JSON_TYPEOF requires 1 argument(s), got 0"},
      {"jsonb_typeof(NULL, NULL)", "ERROR invalid value: JSONB_TYPEOF requires 1 argument(s), got 2"},
      {"json_has_key('{}'::json)", "ERROR invalid value: JSON_HAS_KEY requires 2 argument(s), got 1"},
      {"json_set('{}'::json, '{a}')", "ERROR invalid value: JSON_SET requires 3 or 4 arguments"},
      {"jsonb_insert(NULL, '{a}', '1', TRUE, 5)", "ERROR invalid value: JSONB_INSERT requires 3 or 4 arguments"},
      {"JSON_EXTRACT_PATH()", "ERROR invalid value: JSON_EXTRACT_PATH requires at least 1 argument"},
      {"jsonb_extract_path_text()", "ERROR invalid value: JSONB_EXTRACT_PATH_TEXT requires at least 1 argument"},
      {"to_json()", "ERROR invalid value: TO_JSON requires 1 argument(s), got 0"},
      {"json_object()", "ERROR invalid value: json_object requires 1 or 2 arguments"},
      {"json_object('a', 'b', 'c')", "ERROR invalid value: json_object requires 1 or 2 arguments"},
      {"json_build_object('a')", "ERROR invalid value: jsonb_build_object requires an even number of arguments"},
      {"TO_JSON(NULL)", "NULL"},
      {"row_to_json(NULL)", "json null"},
      {"row_to_jsonb(NULL)", "jsonb null"},
      {"JSONB_SET(NULL, '{a}', '1')", "NULL"},
      {"JSONB_SET(NULL, 5, 6)", "NULL"},
      {"JSONB_SET('{}'::jsonb, NULL, '1')", "ERROR type mismatch: expected TEXT or path array, got NULL"},
      {"json_insert('[1]'::json, '{0}', NULL)", "json [null,1]"},
      {"JSON_HAS_KEY('{}'::json, NULL)", "NULL"},
      {"json_has_any_key(NULL, '[]'::json)", "NULL"},
      {"json_extract('{}'::json, NULL)", "NULL"},
      {"json_extract_path(NULL, 1)", "NULL"},
      {"json_extract_path('{\"a\":1}'::json, 'a', NULL)", "NULL"},
      {"json_valid(NULL)", "NULL"},
      {"json_pretty(NULL)", "NULL"},
      {"json_build_array(NULL)", "json [null]"},
      {"JSON_BUILD_ARRAY()", "json []"},
      {"json_build_object(NULL, NULL)", "json {}"},
      // The plain query is a set of rows, not a scalar; so is its zoned form.
      {"jsonb_path_query('[1]'::jsonb, '$')", "ERROR unsupported: scalar function: JSONB_PATH_QUERY"},
      {"jsonb_path_query_tz('[1,2]'::jsonb, '$[*]')", "ERROR unsupported: scalar function: JSONB_PATH_QUERY_TZ"},
      {"json_typeof_x('1'::json)", "ERROR unsupported: scalar function: JSON_TYPEOF_X"},
      // The spelling called picks the result kind.
      {"jsonb_set('{}'::json, '{a}', '1')", "jsonb {\"a\":1}"},
      {"Json_Set('{}'::jsonb, '{a}', '1')", "json {\"a\":1}"},
      {"JSONB_BUILD_OBJECT('a', 1)", "jsonb {\"a\":1}"},
      {"json_build_object('a', 1)", "json {\"a\":1}"},
      {"jsonb_pretty('1'::jsonb)", "text 1"},
      {"jsonb_extract_path_text('{\"a\":[1]}'::json, 'a')", "text [1]"},
  });
}

TEST(JsonFunctions, KeyShapeAndValidity) {
  check({
      {"JSON_HAS_KEY('{\"a\":1}'::jsonb, 'a')", "boolean true"},
      {"JSON_HAS_KEY('[\"a\",\"b\"]'::jsonb, 'b')", "boolean true"},
      {"JSON_HAS_KEY('[1]'::json, '1')", "boolean false"},
      {"JSON_HAS_KEY('\"a\"'::json, 'a')", "boolean false"},
      {"JSONB_HAS_KEY('{\"a\":1,\"b\":{\"c\":2}}'::jsonb, 'c')", "boolean false"},
      // The key is looked at before the document.
      {"JSON_HAS_KEY(1, 2)", "ERROR type mismatch: expected TEXT key, got INTEGER"},
      {"JSON_HAS_KEY(1, 'a')", "ERROR type mismatch: expected JSON or JSONB, got INTEGER"},
      {"JSON_HAS_ANY_KEY('[\"a\"]'::json, 'a')", "boolean false"},
      {"JSON_HAS_ALL_KEYS('5'::json, '[]'::json)", "boolean true"},
      {"JSON_HAS_ALL_KEYS('5'::json, '[\"a\"]'::json)", "boolean false"},
      {"JSONB_HAS_ANY_KEY('{\"b\":1}'::jsonb, '[\"a\",\"b\"]'::json)", "boolean true"},
      {"JSONB_HAS_ALL_KEYS('{\"b\":1}'::jsonb, ARRAY['b', NULL])", "boolean true"},
      {"JSON_HAS_ANY_KEY('[1]'::json, '[1]'::json)", "ERROR invalid value: array elements must be strings"},
      {"'{\"a\":1}'::jsonb ?| ARRAY[1]", "ERROR invalid value: array elements must be strings"},
      {"'{\"a\":1}'::jsonb ?| 5", "ERROR type mismatch: expected TEXT array or JSON array, got INTEGER"},
      {"JSON_TYPEOF('1.5'::jsonb)", "text number"},
      {"JSON_TYPEOF('true'::json)", "text boolean"},
      {"JSON_TYPEOF('null'::json)", "text null"},
      {"JSON_TYPEOF('x')", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSONB_ARRAY_LENGTH('{}'::jsonb)", "ERROR invalid value: jsonb_array_length called on non-array"},
      {"JSON_ARRAY_LENGTH('{}'::json)", "ERROR invalid value: jsonb_array_length called on non-array"},
      {"JSON_ARRAY_LENGTH('[]'::json)", "integer 0"},
      {"JSON_OBJECT_LENGTH('[1]'::json)", "ERROR invalid value: jsonb_object_length called on non-object"},
      {"JSONB_OBJECT_LENGTH('5'::jsonb)", "ERROR invalid value: jsonb_object_length called on non-object"},
      {"JSON_OBJECT_LENGTH('{\"a\":1,\"a\":2}'::json)", "integer 1"},
      {"JSONB_OBJECT_LENGTH('{\"a\":[1,2],\"b\":{\"c\":3},\"d\":\"x\"}'::jsonb)", "integer 3"},
      {"JSONB_OBJECT_LENGTH('{}'::jsonb)", "integer 0"},
      {"JSON_VALID('{')", "boolean false"},
      {"JSON_VALID('[1] x')", "boolean false"},
      {"JSON_VALID('" + std::string(128, '[') + std::string(128, ']') + "')", "boolean false"},
      {"JSON_VALID('" + std::string(127, '[') + std::string(127, ']') + "')", "boolean true"},
      {"JSON_VALID('{}'::jsonb)", "boolean false"},
      {"JSON_VALID(42)", "boolean false"},
      {"JSON_VALID('[1]')", "boolean true"},
      {"JSON_VALID('{\"a\":1}'::json)", "boolean true"},
  });
}

TEST(JsonFunctions, Extraction) {
  check({
      {"JSON_EXTRACT_PATH('{\"a\":[10,20,30]}'::json, 'a', '-1')", "json 30"},
      {"JSON_EXTRACT_PATH('{\"a\":[10,20,30]}'::json, 'a', '3')", "NULL"},
      {"JSON_EXTRACT_PATH('{\"a\":[10,20,30]}'::json, 'a', '-4')", "NULL"},
      {"JSON_EXTRACT_PATH('[1,2]'::json, 'x')", "ERROR invalid value: array path key not integer: x"},
      {"JSON_EXTRACT_PATH('[1,2]'::json, ' 1')", "ERROR invalid value: array path key not integer:  1"},
      {"JSON_EXTRACT_PATH('[1,2]'::json, '1.0')", "ERROR invalid value: array path key not integer: 1.0"},
      {"JSON_EXTRACT_PATH('[1,2]'::json, '+1')", "json 2"},
      {"JSON_EXTRACT_PATH('{\"x\":1}'::json, 'x', 'y', NULL)", "NULL"},
      {"JSON_EXTRACT_PATH('{\"1\":true}'::json, 1)", "json true"},
      {"JSON_EXTRACT_PATH('[5,6]'::json, 1)", "json 6"},
      {"JSON_EXTRACT_PATH('{\"TRUE\":1}'::json, TRUE)", "json 1"},
      {"JSON_EXTRACT_PATH('{\"a\":null}'::json, 'a')", "json null"},
      {"JSON_EXTRACT_PATH_TEXT('{\"a\":null}'::json, 'a')", "NULL"},
      {"JSON_EXTRACT_PATH_TEXT('{\"a\":\"x\"}'::json, 'a')", "text x"},
      {"JSONB_EXTRACT_PATH('{\"a\":\"x\"}'::json, 'a')", "jsonb \"x\""},
      {"JSON_EXTRACT_PATH('{\"a\":1}'::json, 'a', 'b')", "NULL"},
      {"JSON_EXTRACT_PATH('{\"b\":1,\"a\":2}'::json)", "json {\"a\":2,\"b\":1}"},
      {"JSON_EXTRACT_PATH('x', 'a')", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSON_EXTRACT('{\"a\":{\"b\":[1,2]}}'::json, '$.a.b[1]')", "text 2"},
      {"JSON_EXTRACT('{\"a\":{\"b\":[1,2]}}'::json, '$.a')", "text {\"b\":[1,2]}"},
      {"JSON_EXTRACT('{\"a\":{\"b\":[1,2]}}'::jsonb, '$.z')", "NULL"},
      {"JSON_EXTRACT('{\"a\":\"x\"}'::json, '$.a')", "text x"},
      {"JSON_EXTRACT('{\"a\":null}'::json, '$.a')", "NULL"},
      {"JSON_EXTRACT('[1,[2,3]]'::jsonb, '$[-1][0]')", "text 2"},
      {"JSON_EXTRACT('[1]'::json, '$[0')", "ERROR invalid value: unterminated index"},
      {"JSON_EXTRACT(1, 1)", "ERROR type mismatch: expected TEXT path, got INTEGER"},
      {"JSON_EXTRACT(1, '$')", "ERROR type mismatch: expected JSON or JSONB, got INTEGER"},
  });
}

TEST(JsonFunctions, ConstructionAndEditing) {
  check({
      {"TO_JSON('a')", "json \"a\""},
      {"TO_JSONB('{\"b\":1,\"a\":2}'::json)", "jsonb {\"a\":2,\"b\":1}"},
      {"TO_JSON(CAST('Infinity' AS REAL))", "ERROR invalid value: non-finite number"},
      {"ROW_TO_JSON(ARRAY[1, 'x'])", "json [1,\"x\"]"},
      {"JSON_BUILD_ARRAY(1, NULL, 'x')", "json [1,null,\"x\"]"},
      {"JSONB_BUILD_ARRAY()", "jsonb []"},
      {"JSON_BUILD_ARRAY(1, CAST('Infinity' AS REAL))", "ERROR invalid value: non-finite number"},
      {"JSON_BUILD_OBJECT('b', 1, 'a', NULL)", "json {\"a\":null,\"b\":1}"},
      {"JSON_BUILD_OBJECT(NULL, 1, 'a', 2)", "json {\"a\":2}"},
      {"JSON_BUILD_OBJECT(NULL, CAST('Infinity' AS REAL))", "json {}"},
      {"JSON_BUILD_OBJECT(1, 'x', TRUE, 'y')", "json {\"1\":\"x\",\"TRUE\":\"y\"}"},
      {"JSON_BUILD_OBJECT('a', 1, 'a', 2)", "json {\"a\":2}"},
      {"JSONB_BUILD_OBJECT('a', 1, 'b')", "ERROR invalid value: jsonb_build_object requires an even number of arguments"},
      {"JSON_OBJECT('[\"a\",1,\"b\",[2]]'::json)", "json {\"a\":1,\"b\":[2]}"},
      {"JSON_OBJECT('[\"a\",1,\"b\"]'::json)", "json {\"a\":1}"},
      {"JSON_OBJECT('[\"a\",1,\"a\",2]'::jsonb)", "json {\"a\":2}"},
      {"JSON_OBJECT('[\"a\"]'::json)", "json {}"},
      {"JSON_OBJECT('[1,2]'::json)", "ERROR invalid value: json_object key must be string"},
      {"JSON_OBJECT('{\"a\":1}'::json)", "ERROR invalid value: json_object expects text array"},
      {"JSON_OBJECT('a')", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSON_OBJECT('k', 'v')", "json {\"k\":\"v\"}"},
      {"JSON_OBJECT('[\"a\",\"b\"]'::json, '[\"1\",\"2\"]'::json)", "json {\"a\":\"1\",\"b\":\"2\"}"},
      {"JSON_OBJECT('[\"a\"]'::json, '[\"1\",\"2\"]'::json)",
       "ERROR invalid value: json_object: keys and values must be same length"},
      {"JSON_OBJECT('[\"a\"]'::json, '[1]'::json)", "ERROR invalid value: array elements must be strings"},
      {"JSONB_SET('{\"a\":1}'::jsonb, '{b}', '2')", "jsonb {\"a\":1,\"b\":2}"},
      {"JSONB_SET('{\"a\":1}'::jsonb, '{b}', '2', FALSE)", "jsonb {\"a\":1}"},
      {"JSONB_SET('{\"a\":1}'::jsonb, '{b}', '2', 'true')", "jsonb {\"a\":1}"},
      {"JSONB_SET('{\"a\":1}'::jsonb, '{b}', '2', 1)", "jsonb {\"a\":1}"},
      {"JSONB_SET('{\"a\":1}'::jsonb, '{b}', '2', NULL)", "jsonb {\"a\":1}"},
      {"JSONB_SET('{\"a\":1}'::jsonb, '{b}', '2', TRUE)", "jsonb {\"a\":1,\"b\":2}"},
      {"JSON_SET('{\"a\":1}'::json, '$.a', 5)", "json {\"a\":5}"},
      {"JSON_SET('{\"a\":[1]}'::json, '[\"a\",0]'::json, '\"x\"')", "json {\"a\":[\"x\"]}"},
      // A key step on an array is no parent, even when it reads as an index.
      {"JSON_SET('{\"a\":[1,2]}'::json, '[\"a\",\"0\",\"b\"]'::json, '3')", "json {\"a\":[1,2]}"},
      {"JSON_SET('{\"a\":[1,2]}'::json, '[\"a\",\"0\"]'::json, '3')", "json {\"a\":[1,2]}"},
      {"JSON_SET('[1]'::json, '$[*]', '3')", "json [1]"},
      {"JSON_SET('5'::json, '{a}', '3')", "ERROR invalid value: cannot set path in scalar"},
      {"JSON_SET('{}'::json, '{a}', 'x')", "ERROR invalid value: invalid JSON: expected value at line 1 column 1"},
      {"JSON_SET('{}'::json, '{a}', NULL)", "json {\"a\":null}"},
      {"JSON_SET('{}'::json, '{a}', '\"x\"'::json)", "json {\"a\":\"x\"}"},
      {"JSON_SET('{}'::json, 1.5, '1')", "ERROR type mismatch: expected TEXT or path array, got REAL"},
      {"JSONB_INSERT('[1,2]'::jsonb, '{0}', '9')", "jsonb [9,1,2]"},
      {"JSONB_INSERT('[1,2]'::jsonb, '{0}', '9', TRUE)", "jsonb [1,9,2]"},
      {"JSONB_INSERT('{\"a\":1}'::jsonb, '{a}', '2')",
       "ERROR invalid value: cannot replace existing key; jsonb_set replaces a key's value"},
      {"JSONB_INSERT('{\"a\":1}'::jsonb, '{b}', '2')", "jsonb {\"a\":1,\"b\":2}"},
      {"JSONB_STRIP_NULLS('{\"a\":null,\"b\":[1,null],\"c\":{\"d\":null}}'::jsonb)", "jsonb {\"b\":[1,null],\"c\":{}}"},
      {"JSON_PRETTY('{\"a\":[1,2]}'::json)", "text {\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"JSONB_PRETTY('{\"b\":{},\"a\":[]}'::jsonb)", "text {\n  \"a\": [],\n  \"b\": {}\n}"},
      {"JSON_PRETTY('1'::json)", "text 1"},
      {"JSON_PRETTY('1')", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
  });
}

TEST(JsonFunctions, Concatenation) {
  check({
      {"'[1]'::json || '[2]'::json", "json [1,2]"},
      {"'[1]'::json || '{\"a\":1}'::jsonb", "jsonb [1,{\"a\":1}]"},
      {"'{\"a\":1}'::jsonb || '{\"a\":2}'::json", "jsonb {\"a\":2}"},
      {"'\"x\"'::json || '\"y\"'::json", "json [\"x\",\"y\"]"},
      {"'a' || '[1]'::json", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
      {"'[1]'::jsonb || 2", "ERROR type mismatch: expected JSON or JSONB, got INTEGER"},
      {"'[1]'::jsonb || NULL", "NULL"},
  });
}

// A set flag ends every function before its body, but not the NULL short
// cut, and never a wrong count.
TEST(JsonFunctions, CancelledCalls) {
  CancelFlag set{true};
  const std::vector<std::string> calls = {
      "json_typeof('1'::json)",        "jsonb_set('{}'::jsonb, '{a}', '1')", "json_build_array()",
      "json_object('[]'::json)",       "json_valid('1')",                    "json_extract('[1]'::json, '$[0]')",
      "jsonb_has_key('{}'::jsonb, 'a')", "'[1]'::json || '[2]'::json",
  };
  for (const std::string& sql : calls) {
    EXPECT_EQ(spell(eval_sql(sql, &set)), "ERROR the operation was cancelled") << sql;
  }
  EXPECT_EQ(spell(eval_sql("json_typeof(NULL)", &set)), "NULL");
  EXPECT_EQ(spell(eval_sql("json_typeof()", &set)), "ERROR invalid value: JSON_TYPEOF requires 1 argument(s), got 0");
  CancelFlag clear{false};
  EXPECT_EQ(spell(eval_sql("jsonb_set('{}'::jsonb, '{a}', '1')", &clear)), "jsonb {\"a\":1}");
}

}  // namespace
}  // namespace roz::sql::json::testing
