// The plugin runtime's costs: creating a runtime with the glue, loading an empty plugin (with the glue
// read from its bytecode, and parsed from its text for comparison), importing effect/Effect into a
// fresh runtime, and the resident memory of idle plugins.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "js/texts.hpp"
#include "runtime/runtime.hpp"

namespace {

using tandril::LoadSpec;
using tandril::PluginRuntime;

LoadSpec plugin(std::string main) {
  LoadSpec spec;
  spec.plugin = "bench";
  spec.id = "bench";
  spec.entry = "main.js";
  spec.files["main.js"] = std::move(main);
  spec.seed = std::string(64, '0');
  return spec;
}

std::unique_ptr<PluginRuntime> create(benchmark::State& state) {
  auto made = PluginRuntime::create("bench", [](std::string) {});
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return nullptr;
  }
  return std::move(*made);
}

void CreateRuntimeWithTheGlue(benchmark::State& state) {
  for (auto _ : state) {
    auto runtime = create(state);
    benchmark::DoNotOptimize(runtime.get());
  }
}
BENCHMARK(CreateRuntimeWithTheGlue)->Unit(benchmark::kMillisecond);

void CreateAndLoadAnEmptyPlugin(benchmark::State& state) {
  for (auto _ : state) {
    auto runtime = create(state);
    if (!runtime) return;
    if (auto error = runtime->load(plugin("export function activate() {}"))) state.SkipWithError(error->c_str());
  }
}
BENCHMARK(CreateAndLoadAnEmptyPlugin)->Unit(benchmark::kMillisecond);

// The same with the glue parsed and compiled from its text, as it would be without the bytecode
// compiled at build time.
void CreateAndLoadAnEmptyPluginFromTheGlueText(benchmark::State& state) {
  for (auto _ : state) {
    auto made = PluginRuntime::create_with_glue(
        "bench", [](std::string) {}, tandril::js::glue_text());
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    if (auto error = (*made)->load(plugin("export function activate() {}"))) state.SkipWithError(error->c_str());
  }
}
BENCHMARK(CreateAndLoadAnEmptyPluginFromTheGlueText)->Unit(benchmark::kMillisecond);

// The first import of a built-in module in a fresh runtime: the load of a plugin that imports it.
void ImportIntoAFreshRuntime(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = create(state);
    if (!runtime) return;
    state.ResumeTiming();
    auto error = runtime->load(plugin(source));
    state.PauseTiming();
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
    runtime.reset();
    state.ResumeTiming();
  }
}

void ImportEffectIntoAFreshRuntime(benchmark::State& state) {
  ImportIntoAFreshRuntime(state, "import * as Effect from 'effect/Effect';\nexport function activate() {}");
}
BENCHMARK(ImportEffectIntoAFreshRuntime)->Unit(benchmark::kMillisecond);

void ImportTandrilEffectIntoAFreshRuntime(benchmark::State& state) {
  ImportIntoAFreshRuntime(state, "import * as T from 'tandril/effect';\nexport function activate() {}");
}
BENCHMARK(ImportTandrilEffectIntoAFreshRuntime)->Unit(benchmark::kMillisecond);

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory per idle plugin, with 100 plugins loaded (each with a view and a timer armed far
// ahead, as an ordinary plugin has).
void IdlePluginsResidentMemory(benchmark::State& state) {
  constexpr int kPlugins = 100;
  for (auto _ : state) {
    const long before = resident_bytes();
    std::vector<std::unique_ptr<PluginRuntime>> runtimes;
    for (int i = 0; i < kPlugins; ++i) {
      auto runtime = create(state);
      if (!runtime) return;
      auto error = runtime->load(plugin(
          "export function activate(api) { api.slot('main', () => api.ui.text('idle')); setTimeout(() => {}, 1e9) }"));
      if (error) state.SkipWithError(error->c_str());
      runtimes.push_back(std::move(runtime));
    }
    const long after = resident_bytes();
    state.counters["MiB_per_plugin"] = static_cast<double>(after - before) / kPlugins / (1024.0 * 1024.0);
  }
}
BENCHMARK(IdlePluginsResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
