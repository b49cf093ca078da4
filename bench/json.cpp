// JSON text parse and render (MB/s) at 1 KB, 100 KB and 10 MB, JSONB encode
// and decode, and `->` / `@>` on a JSONB object of 1,000 keys. After the
// benchmarks the same documents are timed with Python's json module (the
// interpreter at /usr/bin/python3) as a familiar yardstick.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_help.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_operators.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"
#include "sql/types/value.h"

namespace {

using namespace roz::sql;
using namespace roz::sql::json;

// A document of records like an agent's payloads: nested objects, arrays of
// numbers, strings with the odd escape and non-ASCII character.
std::string make_document(std::size_t target) {
  std::mt19937_64 rng(42);
  std::string out = "[";
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ",";
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"record )" + std::to_string(rng() % 100000) +
           R"(","score":)" + std::to_string(static_cast<double>(rng() % 1000000) / 1000.0) +
           R"(,"tags":["alpha","beta","gamma\n"],"active":true,"note":"caf\u00e9 – naïve text",)" +
           R"("nested":{"x":)" + std::to_string(rng() % 1000) + R"(,"y":[1,2,3,4.5e-3],"z":null}})";
  }
  out += "]";
  return out;
}

struct Sizes {
  std::string name;
  std::size_t bytes;
};
const std::vector<Sizes> kSizes = {{"1KB", 1024}, {"100KB", 100 * 1024}, {"10MB", 10 * 1024 * 1024}};

const std::string& document(std::size_t index) {
  static std::vector<std::string> docs = [] {
    std::vector<std::string> d;
    for (const Sizes& s : kSizes) d.push_back(make_document(s.bytes));
    return d;
  }();
  return docs[index];
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = parse_json_text(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kSizes[static_cast<std::size_t>(state.range(0))].name);
}

void BM_RenderCompact(benchmark::State& state) {
  const JsonValue doc = *parse_json_text(document(static_cast<std::size_t>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = to_json_text(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(kSizes[static_cast<std::size_t>(state.range(0))].name);
}

void BM_RenderPretty(benchmark::State& state) {
  const JsonValue doc = *parse_json_text(document(static_cast<std::size_t>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    write_json_pretty(doc, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(kSizes[static_cast<std::size_t>(state.range(0))].name);
}

void BM_JsonbEncode(benchmark::State& state) {
  const JsonValue doc = *parse_json_text(document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    JsonbBytes out;
    benchmark::DoNotOptimize(encode_jsonb_uncancellable(doc, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document(state.range(0)).size()));
  state.SetLabel(kSizes[static_cast<std::size_t>(state.range(0))].name);
}

void BM_JsonbDecode(benchmark::State& state) {
  JsonbBytes bytes;
  (void)encode_jsonb_uncancellable(*parse_json_text(document(static_cast<std::size_t>(state.range(0)))), bytes);
  for (auto _ : state) benchmark::DoNotOptimize(decode_jsonb_document(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kSizes[static_cast<std::size_t>(state.range(0))].name);
}

std::string thousand_keys() {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ",";
    text += "\"key" + std::to_string(i) + "\":{\"v\":" + std::to_string(i) + ",\"s\":\"value " + std::to_string(i) +
            "\"}";
  }
  return text + "}";
}

const Value& thousand_keys_jsonb() {
  static const Value v = *jsonb_value_from_text(thousand_keys(), nullptr);
  return v;
}

// `->` of one member of 1,000, side by side: the first and the last key in
// byte order, and two absent keys, one sorting among the members (the walk
// stops at the first key above it) and one after them all. Keys sort as key0,
// key1, key10, key100, ...; "key999" is last.
struct GetCase {
  const char* key;
  const char* label;
};
constexpr GetCase kGetCases[] = {
    {"key0", "first key"},
    {"key5", "middle key"},
    {"key999", "last key"},
    {"key55x", "absent key, sorts among them"},
    {"zzz", "absent key, sorts after them"},
};

void BM_JsonbGet(benchmark::State& state) {
  const Value& doc = thousand_keys_jsonb();
  const GetCase& c = kGetCases[state.range(0)];
  const Value key = Value::text(c.key);
  for (auto _ : state) benchmark::DoNotOptimize(eval_json_operator(JsonOperator::Get, doc, key, nullptr));
  state.SetLabel(c.label);
}

void BM_JsonbContains(benchmark::State& state) {
  const Value& doc = thousand_keys_jsonb();
  const Value candidate = *jsonb_value_from_text(R"({"key5":{"v":5},"key999":{"s":"value 999"}})", nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(eval_json_operator(JsonOperator::Contains, doc, candidate, nullptr));
}

BENCHMARK(BM_Parse)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RenderCompact)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RenderPretty)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JsonbEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JsonbDecode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JsonbGet)->DenseRange(0, std::size(kGetCases) - 1)->UseRealTime();
BENCHMARK(BM_JsonbContains)->UseRealTime();

// The same documents through Python's json module, in this run.
const char* kPythonYardstick = R"PY(
import json, sys, time
def rate(fn, nbytes):
    n, t0 = 0, time.perf_counter()
    while True:
        fn(); n += 1
        dt = time.perf_counter() - t0
        if dt > 0.5 and n >= 3: return nbytes * n / dt / 1e6
def per_op(fn):
    n, t0 = 0, time.perf_counter()
    while True:
        for _ in range(1000): fn()
        n += 1000
        dt = time.perf_counter() - t0
        if dt > 0.5: return dt / n * 1e9
print("python json yardstick (MB/s):")
for name, path in zip(sys.argv[1::2], sys.argv[2::2]):
    text = open(path, encoding="utf-8").read()
    doc = json.loads(text)
    compact = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    print(f"  {name:>6}  loads {rate(lambda: json.loads(text), len(text.encode())):8.1f}"
          f"   dumps compact {rate(lambda: json.dumps(doc, separators=(',', ':'), ensure_ascii=False), len(compact.encode())):8.1f}"
          f"   dumps indent=2 {rate(lambda: json.dumps(doc, indent=2, ensure_ascii=False), len(compact.encode())):8.1f}")
big = json.loads(open(sys.argv[-1], encoding="utf-8").read())
cand = {"key5": {"v": 5}, "key999": {"s": "value 999"}}
def contains(a, b):
    return all(k in a and all(a[k].get(kk) == vv for kk, vv in v.items()) for k, v in b.items())
print(f"python dict on 1,000 keys (parsed once, ns/op): d['key999'] {per_op(lambda: big['key999']):.0f}"
      f"   containment of 2 members {per_op(lambda: contains(big, cand)):.0f}")
)PY";

void run_python_yardstick() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("roz_bench_json_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string args;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    const fs::path p = dir / (kSizes[i].name + ".json");
    std::ofstream(p, std::ios::binary) << document(i);
    args += " " + kSizes[i].name + " '" + p.string() + "'";
  }
  const fs::path keys = dir / "keys.json";
  std::ofstream(keys, std::ios::binary) << thousand_keys();
  args += " '" + keys.string() + "'";
  const fs::path script = dir / "yardstick.py";
  std::ofstream(script) << kPythonYardstick;
  std::cout.flush();
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "'" + args;
  if (std::system(cmd.c_str()) != 0) std::cerr << "python yardstick failed\n";
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "JSON parse and render, JSONB encode and decode, -> and @> on a large object; then Python's "
                          "json module as a yardstick.",
                          {{"--no_yardstick", "leave the Python yardstick out"}, roz::bench::kBenchmarkFlags}, {});
  // --no_yardstick leaves Python out (for profiling our side alone).
  bool yardstick = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no_yardstick") {
      yardstick = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (yardstick) run_python_yardstick();
  return 0;
}
