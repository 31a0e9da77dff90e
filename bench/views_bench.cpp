// The retained-tree diff inside the engine, through the runtime's own path: a host event makes the view
// draw a tree built beforehand, and the flush renders, diffs and sends the patch. Each case is paired with
// `JSON.stringify` of the same element tree through the same path, the cost a diff that looks at every
// prop once can hardly beat.
//   build/bench/views_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace {

using tandril::LoadSpec;
using tandril::PluginRuntime;

// Rows of five nodes (a keyed div with a text, a badge, a button with a handler and an icon); trees "a"
// and "same" are equal but separate objects, "b" differs from them in one text; "forward" and
// "backward" hold 1,000 keyed rows in opposite orders.
std::string plugin_text(int nodes) {
  return "const N = " + std::to_string(nodes) + R"js(;
const S = {};
function row(i, label) {
  return { type: "div", key: "r" + i, display: "flex", gap: 4, padding: { x: 8, y: 2 }, children: [
    { type: "text", text: label, style: "body" },
    { type: "badge", text: String(i % 7), variant: "info" },
    { type: "button", label: "open", onClick: () => {} },
    { type: "icon", name: "chevron" } ] };
}
function tree(changed) {
  const rows = [];
  for (let i = 0; i < N / 5 - 1; i++) rows.push(row(i, i === changed ? "changed" : "row " + i));
  return { type: "div", children: rows };
}
function keyed(reversed) {
  const rows = [];
  for (let i = 0; i < 1000; i++) rows.push({ type: "text", key: "k" + i, text: "item " + i });
  if (reversed) rows.reverse();
  return { type: "div", children: rows };
}
export function activate(api) {
  S.trees = { a: tree(-1), same: tree(-1), b: tree(7), forward: keyed(false), backward: keyed(true) };
  S.tree = S.trees.a;
  S.view = api.slot("main", () => S.tree, { on: ["never"] });
  api.on("draw", (e) => { S.tree = S.trees[e.which]; S.view.update(); });
  api.on("stringify", (e) => { S.text = JSON.stringify(S.trees[e.which]); });
}
)js";
}

std::string event(const std::string& name, const std::string& which) {
  return R"({"jsonrpc":"2.0","method":"host/event","params":{"event":")" + name + R"(","which":")" + which + R"("}})";
}

const std::string kResync = R"({"jsonrpc":"2.0","method":"ui/resync","params":{"view":1}})";

struct Bench {
  std::unique_ptr<PluginRuntime> runtime;
  std::size_t sent_bytes = 0;
};

std::unique_ptr<Bench> start(benchmark::State& state, int nodes) {
  auto bench = std::make_unique<Bench>();
  Bench* raw = bench.get();
  auto made = PluginRuntime::create("bench", [raw](std::string text) { raw->sent_bytes += text.size(); });
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return nullptr;
  }
  bench->runtime = std::move(*made);
  LoadSpec spec;
  spec.plugin = "bench";
  spec.id = "bench";
  spec.entry = "main.js";
  spec.files["main.js"] = plugin_text(nodes);
  spec.seed = std::string(64, '0');
  spec.limits.memoryMb = 1024;
  if (auto error = bench->runtime->load(std::move(spec))) {
    state.SkipWithError(error->c_str());
    return nullptr;
  }
  if (auto stop = bench->runtime->stop()) {
    state.SkipWithError(stop->message.c_str());
    return nullptr;
  }
  return bench;
}

void finish(benchmark::State& state, Bench& bench) {
  if (auto stop = bench.runtime->stop()) state.SkipWithError(stop->message.c_str());
  state.counters["sent_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(bench.sent_bytes), benchmark::Counter::kAvgIterations);
}

// The whole tree created, as after a resync.
void FirstRender(benchmark::State& state) {
  auto bench = start(state, static_cast<int>(state.range(0)));
  if (!bench) return;
  bench->sent_bytes = 0;
  for (auto _ : state) bench->runtime->deliver_message(kResync);
  finish(state, *bench);
}

// A render that builds equal objects again: nothing is sent.
void UnchangedRerender(benchmark::State& state) {
  auto bench = start(state, static_cast<int>(state.range(0)));
  if (!bench) return;
  const std::string a = event("draw", "a"), same = event("draw", "same");
  bench->sent_bytes = 0;
  bool flip = false;
  for (auto _ : state) bench->runtime->deliver_message((flip = !flip) ? same : a);
  finish(state, *bench);
}

// One text differs from the last render: one "setText".
void OneTextChanged(benchmark::State& state) {
  auto bench = start(state, static_cast<int>(state.range(0)));
  if (!bench) return;
  const std::string a = event("draw", "a"), b = event("draw", "b");
  bench->sent_bytes = 0;
  bool flip = false;
  for (auto _ : state) bench->runtime->deliver_message((flip = !flip) ? b : a);
  finish(state, *bench);
}

void StringifyTheTree(benchmark::State& state) {
  auto bench = start(state, static_cast<int>(state.range(0)));
  if (!bench) return;
  const std::string message = event("stringify", "a");
  bench->sent_bytes = 0;
  for (auto _ : state) bench->runtime->deliver_message(message);
  finish(state, *bench);
}

// 1,000 keyed children, reversed at every render.
void KeyedChildrenReversed(benchmark::State& state) {
  auto bench = start(state, 1000);
  if (!bench) return;
  const std::string forward = event("draw", "forward"), backward = event("draw", "backward");
  bench->runtime->deliver_message(forward);
  bench->sent_bytes = 0;
  bool flip = false;
  for (auto _ : state) bench->runtime->deliver_message((flip = !flip) ? backward : forward);
  finish(state, *bench);
}

void StringifyTheKeyedChildren(benchmark::State& state) {
  auto bench = start(state, 1000);
  if (!bench) return;
  const std::string message = event("stringify", "forward");
  bench->sent_bytes = 0;
  for (auto _ : state) bench->runtime->deliver_message(message);
  finish(state, *bench);
}

// The empty message path alone, to subtract from the figures above.
void MessagePathAlone(benchmark::State& state) {
  auto bench = start(state, 1000);
  if (!bench) return;
  const std::string message = event("nothing", "a");
  bench->sent_bytes = 0;
  for (auto _ : state) bench->runtime->deliver_message(message);
  finish(state, *bench);
}

BENCHMARK(FirstRender)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(UnchangedRerender)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(OneTextChanged)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(StringifyTheTree)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyedChildrenReversed)->Unit(benchmark::kMillisecond);
BENCHMARK(StringifyTheKeyedChildren)->Unit(benchmark::kMillisecond);
BENCHMARK(MessagePathAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
