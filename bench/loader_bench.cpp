// The loader's costs: TypeScript erasure on effect's own TypeScript sources (about 500 files,
// 19 MB), whole and split into its parts (the nesting check, the stripper called on this thread),
// and the source of a JSON module.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/loader.hpp"
#include "runtime/typescript.hpp"
#include "tandril_native.h"

namespace {

// One TypeScript file: its path for error messages and its whole contents.
struct Source {
  std::string path;
  std::string text;
};

const std::vector<Source>& effect_sources() {
  // The static is built on the first call only, so every benchmark after the first reuses the
  // files already read and no disk reads fall inside timed loops.
  static const std::vector<Source> sources = [] {
    std::vector<Source> out;
    const auto folder = std::filesystem::path(TANDRIL_SOURCE_DIR) / "node_modules/effect/src";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string path = entry.path().string();
      // Keeps regular .ts files and drops directories and .d.ts declaration files.
      if (!entry.is_regular_file() || !path.ends_with(".ts") || path.ends_with(".d.ts")) continue;
      // Binary mode reads the bytes unchanged, with no newline translation.
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      out.push_back({path, text.str()});
    }
    return out;
  }();
  return sources;
}

// `erase` returns true on success; the first false stops the run with an error naming that file.
template <typename Erase>
void over_effect_sources(benchmark::State& state, Erase erase) {
  const auto& sources = effect_sources();
  if (sources.empty()) {
    state.SkipWithError("effect's sources are not installed: run scripts/setup.sh");
    return;
  }
  // Bytes accumulate over all iterations, so with about 19 MB per pass and 10 iterations
  // SetBytesProcessed gets about 190 MB and reports throughput.
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Source& source : sources) {
      if (!erase(source)) {
        state.SkipWithError(("cannot erase " + source.path).c_str());
        return;
      }
      bytes += source.text.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The file count is per pass, not multiplied by iterations.
  state.counters["files"] = static_cast<double>(sources.size());
}

void EraseTypesOfEffectSources(benchmark::State& state) {
  over_effect_sources(state,
                      [](const Source& source) { return tandril::erase_types(source.path, source.text).has_value(); });
}
// Erasure strips on a thread of its own: the processor time counted is the whole process's.
BENCHMARK(EraseTypesOfEffectSources)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void NestingCheckOfEffectSources(benchmark::State& state) {
  over_effect_sources(
      state, [](const Source& source) { return !tandril::typescript::nesting_too_deep(source.text).has_value(); });
}
BENCHMARK(NestingCheckOfEffectSources)->Unit(benchmark::kMillisecond);

// The stripper alone, on the calling thread: the difference to the whole is the thread per file.
void StripperAloneOnEffectSources(benchmark::State& state) {
  over_effect_sources(state, [](const Source& source) {
    TandrilStripResult result;
    // The C interface takes bytes, so the text's characters are reinterpreted as uint8_t; the call
    // fills `result`.
    tandril_strip_types(reinterpret_cast<const std::uint8_t*>(source.text.data()), source.text.size(), &result);
    const bool ok = result.ok != 0;
    // `ok` is read before the free, so each file's result is released whether or not stripping
    // succeeded.
    tandril_strip_result_free(&result);
    return ok;
  });
}
BENCHMARK(StripperAloneOnEffectSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void EraseTypesOfASmallFile(benchmark::State& state) {
  const std::string text =
      "import type { A } from './a.ts';\nexport function f(a: A): number { return a.n as number; }\n";
  for (auto _ : state) benchmark::DoNotOptimize(tandril::erase_types("small.ts", text));
}
BENCHMARK(EraseTypesOfASmallFile)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void JsonModuleSourceOfOneMegabyte(benchmark::State& state) {
  std::string text = "[";
  while (text.size() < (1u << 20))
    text += "{\"id\": 12345, \"name\": \"a name \\u00e9\", \"tags\": [true, null, 1.5e3]},\n";
  // Each record ends in ",\n", so the final 0 closes the last comma and keeps the array valid
  // JSON.
  text += "0]";
  const tandril::PluginFiles files{{"data.json", text}};
  // The name asked for carries a ?v=1 query, while the file map holds the bare name.
  for (auto _ : state) benchmark::DoNotOptimize(tandril::module_source(files, "data.json?v=1"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonModuleSourceOfOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
