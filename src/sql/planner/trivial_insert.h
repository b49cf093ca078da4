// The trivial INSERT program of a cached INSERT plan: the statement's one
// VALUES row of literals and INTEGER parameters written straight into the
// B-trees, without evaluating an expression or building a row of values.
//
// The row's stored form is a template (literals encoded once, reserved
// INTEGER fields for what varies); an execution copies it, writes the
// parameters and the stored generated columns of the forms x * k + c and
// x + y into the reserved fields, inserts the row under its single INTEGER
// key and writes the entries of the table's plain column indexes. A program
// exists only for shapes the full INSERT path handles the same way: no ON
// CONFLICT, RETURNING, CHECK, DEFAULT, foreign key, trigger, ANN, unique or
// partial index, and every column given or computed. It declines (nothing
// read, nothing written) when a parameter it needs is not an INTEGER, and the
// full path then runs the statement; an overflow while computing a generated
// column is "integer overflow" before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/executor/execution_result.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct PatchOp {
  enum class Code : std::uint8_t { CopyParam, StoreConstant, AddParams, ScaleParam };
  Code code = Code::CopyParam;
  std::uint8_t a = 0;  // parameter index, $1 is 0
  std::uint8_t b = 0;
  std::uint32_t offset = 0;  // of the 8-byte payload in the row
  std::int64_t k = 0;
  std::int64_t c = 0;
};

struct IndexEntrySpec {
  std::string index_table;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> keys;  // (parameter, comparison rule) in key order
};

struct TrivialInsertProgram {
  std::string table;  // its stored name, also its B-tree's
  std::vector<std::uint8_t> row_template;
  std::vector<PatchOp> ops;
  std::vector<IndexEntrySpec> index_entries;
  std::uint8_t key_param = 0;
  // No index and no table whose foreign key names this one.
  bool time_independent = false;
};

std::optional<TrivialInsertProgram> compile_trivial_insert(const SchemaCache& schema, const InsertStmt& insert);

// The rows affected; none when the program declines these parameters.
std::expected<std::optional<ExecutionResult>, SqlError> run_trivial_insert(const TrivialInsertProgram& program,
                                                                            txn::WriteTxn& txn, SchemaCache& schema,
                                                                            std::span<const Value> params);

}  // namespace roz::sql
