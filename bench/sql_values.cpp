// Hot paths of the SQL value layer: copying rows, comparing values, encoding
// and decoding keys, encoding rows and decoding chosen columns, and editing a
// column of a stored row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_help.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_edit.h"
#include "sql/encoding/row_format.h"
#include "sql/types/ordering.h"
#include "sql/types/value_hasher.h"

namespace {

using namespace roz::sql;

Row sample_row(std::int64_t i) {
  const float embedding[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  return {Value::integer(i),
          Value::text("short name"),
          Value::real(static_cast<double>(i) * 0.5),
          Value::text(std::string(64, 'x')),
          Value(),
          Value::timestamp(1'700'000'000'000'000 + i),
          Value::vector(embedding),
          Value::boolean((i & 1) != 0)};
}

void BM_CopyRow(benchmark::State& state) {
  const Row row = sample_row(7);
  for (auto _ : state) {
    Row copy = row;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRow);

void BM_CompareValues(benchmark::State& state) {
  std::vector<Value> values;
  for (int i = 0; i < 1024; ++i) values.push_back(i % 2 ? Value::integer(i * 7919 % 1000) : Value::text(std::to_string(i)));
  for (auto _ : state) {
    int less = 0;
    for (std::size_t i = 1; i < values.size(); ++i) less += compare_values(values[i - 1], values[i]) < 0;
    benchmark::DoNotOptimize(less);
  }
  state.SetItemsProcessed(state.iterations() * 1023);
}
BENCHMARK(BM_CompareValues);

void BM_HashRow(benchmark::State& state) {
  const Row row = sample_row(3);
  for (auto _ : state) benchmark::DoNotOptimize(RowHash{}(row));
}
BENCHMARK(BM_HashRow);

void BM_EncodeKey(benchmark::State& state) {
  const Value key[] = {Value::integer(123456789), Value::text("user@example.com")};
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    for (const Value& v : key) encode_key_value(v, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeKey);

void BM_DecodeKey(benchmark::State& state) {
  std::vector<std::uint8_t> key;
  encode_key_value(Value::integer(123456789), key);
  encode_key_value(Value::text("user@example.com"), key);
  for (auto _ : state) benchmark::DoNotOptimize(decode_key_values(key, 2));
}
BENCHMARK(BM_DecodeKey);

void BM_EncodeRow(benchmark::State& state) {
  const Row row = sample_row(11);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    (void)encode_row(row, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRow);

void BM_DecodeTwoColumns(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  (void)encode_row(sample_row(11), bytes);
  const std::uint16_t positions[] = {2, 5};
  const std::size_t slots[] = {0, 1};
  std::vector<Value> out(2);
  for (auto _ : state) {
    (void)decode_row_columns(bytes, positions, slots, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DecodeTwoColumns);

void BM_SetColumnInPlace(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  (void)encode_row(sample_row(11), bytes);
  EditableRow row = EditableRow::borrowed(bytes);
  std::vector<std::uint8_t> scratch;
  std::int64_t i = 0;
  for (auto _ : state) {
    (void)set_row_column(row, 5, Value::timestamp(++i), scratch);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_SetColumnInPlace);

}  // namespace

int main(int argc, char** argv) {
  return roz::bench::benchmark_main(
      argc, argv, "Hot paths of the SQL value layer: copying, comparing, key and row encoding, column edits.");
}
