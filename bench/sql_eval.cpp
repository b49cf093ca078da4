// Per-row expression evaluation: a WHERE-like filter over column names, a
// scalar function call, an IN list and a decode through a plan with a
// VIRTUAL column. Each iteration evaluates one row.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_help.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"

namespace {

using namespace roz::sql;

Expr lit(Value v) { return Expr::literal(std::move(v)); }
Expr bin(Expr l, BinOp op, Expr r) { return Expr::binary(std::move(l), op, std::move(r)); }

struct Fixture {
  ColumnResolver resolver;
  Row row{Value::integer(7), Value::text("abcdef"), Value::real(2.5)};
  EvalContext context;
  Fixture() {
    resolver.add_column("a", Collation::Binary);
    resolver.add_column("s", Collation::Binary);
    resolver.add_column("r", Collation::Binary);
    context.resolver = &resolver;
    context.row = row;
  }
};

void run(benchmark::State& state, const Expr& e) {
  Fixture f;
  for (auto _ : state) {
    auto v = evaluate(e, f.context);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// a * 2 + 1 > 10 AND r < 3.0
void BM_EvalFilter(benchmark::State& state) {
  const Expr e = bin(bin(bin(bin(Expr::column("a"), BinOp::Mul, lit(Value::integer(2))), BinOp::Add,
                             lit(Value::integer(1))),
                         BinOp::Gt, lit(Value::integer(10))),
                     BinOp::And, bin(Expr::column("r"), BinOp::Lt, lit(Value::real(3.0))));
  run(state, e);
}
BENCHMARK(BM_EvalFilter);

// s = 'abcdef' compares two texts (the collation is looked up).
void BM_EvalTextEquality(benchmark::State& state) {
  run(state, bin(Expr::column("s"), BinOp::Eq, lit(Value::text("abcdef"))));
}
BENCHMARK(BM_EvalTextEquality);

// ABS(a) + LENGTH(s)
void BM_EvalFunctions(benchmark::State& state) {
  std::vector<Expr> abs_args;
  abs_args.push_back(Expr::column("a"));
  std::vector<Expr> len_args;
  len_args.push_back(Expr::column("s"));
  run(state, bin(Expr::function("ABS", std::move(abs_args)), BinOp::Add,
                 Expr::function("LENGTH", std::move(len_args))));
}
BENCHMARK(BM_EvalFunctions);

// a IN (1, 2, ..., 8)
void BM_EvalInList(benchmark::State& state) {
  std::vector<Expr> items;
  for (int i = 1; i <= 8; ++i) items.push_back(lit(Value::integer(i)));
  run(state, Expr::InList{Box<Expr>(Expr::column("a")), std::move(items), false});
}
BENCHMARK(BM_EvalInList);

// A stored row (k, a, v = a * 2 + 1 VIRTUAL) through a plan.
void BM_DecodeWithVirtualColumn(benchmark::State& state) {
  std::vector<ColumnDef> columns(3);
  columns[0].name = "k";
  columns[0].data_type = ValueKind::Integer;
  columns[1].name = "a";
  columns[1].data_type = ValueKind::Integer;
  columns[1].position = 1;
  columns[2].name = "v";
  columns[2].data_type = ValueKind::Integer;
  columns[2].position = 2;
  columns[2].generated_expr = std::make_shared<const Expr>(
      bin(bin(Expr::column("a"), BinOp::Mul, lit(Value::integer(2))), BinOp::Add, lit(Value::integer(1))));
  columns[2].generated_sql = "a * 2 + 1";
  columns[2].generated_kind = GeneratedKind::Virtual;
  auto table = TableSchema::create("t", columns, {0}, {}, {}, {}, {});
  const std::size_t wanted[] = {0, 1, 2};
  const RowDecodePlan plan = *RowDecodePlan::create(*table, wanted);
  std::vector<std::uint8_t> key;
  encode_key_value(Value::integer(42), key);
  std::vector<std::uint8_t> value;
  const Value stored[] = {Value::integer(3), Value::null()};
  (void)encode_row(stored, value);
  Row row;
  for (auto _ : state) {
    auto ok = plan.decode_row(key, value, row, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWithVirtualColumn);

}  // namespace

int main(int argc, char** argv) {
  return roz::bench::benchmark_main(
      argc, argv, "Per-row expression evaluation: filters, a scalar function, an IN list, a VIRTUAL column.");
}
