// The performance suite in one command: builds the helper and the benchmark programs in release mode
// into their own build folder, runs every benchmark several times (the runs interleaved, so that a
// burst of load on this shared machine spreads over all of them), prints one table (median and spread
// of each figure, and the ratio to the baseline measured side by side in the same run where there is
// one), and writes the figures into docs/performance.md between its two marks.
//
//   node bench/run.mjs [--runs N] [--no-build] [--no-write] [--no-instructions] [--from <results.json>]
//   bench/run.sh [the same options]
//
// The build folder is $BUILD_DIR, or build-bench beside the sources; the results of the last run are kept
// there as bench-results.json, which `--from` writes the table and the file from again without measuring.
// Instruction counts need valgrind.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { roundTripMethod } from "./hosts.mjs";
import { countInstructions } from "./instructions.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const args = process.argv.slice(2);
const option = (name) => args.includes(name);
const runs = Number(args[args.indexOf("--runs") + 1] ?? 5) || 5;
const buildDir = process.env.BUILD_DIR ?? path.join(root, "build-bench");
const host = path.join(buildDir, "tandril-plugin-host");
process.env.TANDRIL_HOST = host; // for every benchmark, and for the scenarios run here
const RUN_TIMEOUT_MS = 10 * 60 * 1000;
const say = (text) => process.stderr.write(`${text}\n`);

// --- Building -------------------------------------------------------------------------------------

const TARGETS = ["tandril-plugin-host", "process_bench", "runtime_bench", "views_bench", "loader_bench", "frame_bench"];

function build() {
  const run = (command, argv, env = {}) => {
    const result = spawnSync(command, argv, {
      stdio: ["ignore", process.stderr, "inherit"],
      env: { ...process.env, ...env },
    });
    if (result.status !== 0) throw new Error(`${command} ${argv.join(" ")} failed`);
  };
  if (!existsSync(path.join(buildDir, "build.ninja"))) {
    say(`configuring and building ${buildDir} (Release)`);
    run(path.join(root, "scripts/build.sh"), [], { BUILD_DIR: buildDir, BUILD_TYPE: "Release" });
    return;
  }
  const cache = readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
  const type = /^CMAKE_BUILD_TYPE:STRING=(.*)$/m.exec(cache)?.[1];
  if (type !== "Release") throw new Error(`${buildDir} is configured as ${type}, not Release: use another BUILD_DIR`);
  say(`building ${TARGETS.join(", ")} in ${buildDir}`);
  run("cmake", ["--build", buildDir, "--target", ...TARGETS]);
}

// --- Running one benchmark program ----------------------------------------------------------------

function runProgram(command, argv, { env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, argv, {
      cwd: root,
      env: { ...process.env, TANDRIL_HOST: host, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill("SIGKILL"), RUN_TIMEOUT_MS);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(stdout);
      else
        reject(
          new Error(
            `${path.basename(argv[0] ?? command)} ended with ${code ?? signal}: ${stderr.trim().split("\n").slice(-3).join(" / ")}`,
          ),
        );
    });
  });
}

const TO_MS = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };

/** A Google Benchmark program's figures: "<name>.real_ms", "<name>.cpu_ms" and "<name>.<counter>" of every case. */
async function googleBenchmark(name, extra = []) {
  const out = await runProgram(path.join(buildDir, "bench", name), ["--benchmark_format=json", ...extra]);
  const record = {};
  for (const entry of JSON.parse(out).benchmarks) {
    if (entry.error_occurred) throw new Error(`${name} ${entry.name}: ${entry.error_message}`);
    const key = entry.run_name.replace(/\/(real_time|manual_time|process_time|iterations:\d+)/g, "");
    const scale = TO_MS[entry.time_unit];
    record[`${key}.real_ms`] = entry.real_time * scale;
    record[`${key}.cpu_ms`] = entry.cpu_time * scale;
    for (const [counter, value] of Object.entries(entry)) {
      if (
        typeof value === "number" &&
        ![
          "real_time",
          "cpu_time",
          "iterations",
          "repetitions",
          "repetition_index",
          "threads",
          "family_index",
          "per_family_instance_index",
        ].includes(counter)
      ) {
        record[`${key}.${counter}`] = value;
      }
    }
  }
  return record;
}

const number = (text) => Number(text.replace(/,/g, ""));

function matchAll(out, pattern, what) {
  const found = [...out.matchAll(pattern)];
  if (found.length === 0) throw new Error(`cannot read ${what} from: ${out.slice(0, 300)}`);
  return found;
}

/** Each benchmark of the suite: a name and how one run of it gives a flat record of figures. */
const SOURCES = [
  { name: "process_bench", run: () => googleBenchmark("process_bench", ["--benchmark_min_time=0.3"]) },
  {
    name: "hosts.mjs",
    run: async () => JSON.parse(await runProgram("node", [path.join(here, "hosts.mjs"), "--json"])).figures,
  },
  { name: "runtime_bench", run: () => googleBenchmark("runtime_bench", ["--benchmark_min_time=0.3"]) },
  {
    name: "builtins.mjs",
    run: async () => JSON.parse(await runProgram("node", [path.join(here, "builtins.mjs"), "--json"])).figures,
  },
  { name: "views_bench", run: () => googleBenchmark("views_bench", ["--benchmark_min_time=0.1"]) },
  { name: "loader_bench", run: () => googleBenchmark("loader_bench", ["--benchmark_min_time=0.2"]) },
  { name: "frame_bench", run: () => googleBenchmark("frame_bench", ["--benchmark_min_time=0.1"]) },
  {
    name: "frame_pump.mjs",
    run: async () => {
      const record = {};
      for (const loaded of [false, true]) {
        const out = await runProgram("node", [
          path.join(here, "frame_pump.mjs"),
          "200000",
          ...(loaded ? ["--loaded"] : []),
        ]);
        const [match] = matchAll(out, /: (\d+) frames\/s/g, "frames per second");
        record[loaded ? "loaded" : "unknown"] = number(match[1]);
      }
      return record;
    },
  },
  {
    name: "rpc_round_trip.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "rpc_round_trip.mjs"), "50000"]);
      const record = {};
      for (const [, mode, helper, worker] of matchAll(
        out,
        /^(pipelined|one at a time), \d+ round trips: helper ([\d,]+)\/s, node worker thread ([\d,]+)\/s/gm,
        "round trips",
      )) {
        const key = mode === "pipelined" ? "pipelined" : "single";
        record[`${key}.helper`] = number(helper);
        record[`${key}.worker`] = number(worker);
      }
      return record;
    },
  },
  {
    name: "service_calls.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "service_calls.mjs"), "50000"]);
      const [[, services, initialize]] = matchAll(
        out,
        /service calls between two plugins ([\d,]+)\/s, "initialize" round trips ([\d,]+)\/s/g,
        "service calls",
      );
      const [[, servicesUs, initializeUs]] = matchAll(
        out,
        /helper processor time: ([\d.]+) us per service call, ([\d.]+) us per "initialize"/g,
        "processor time",
      );
      return {
        services: number(services),
        initialize: number(initialize),
        servicesUs: Number(servicesUs),
        initializeUs: Number(initializeUs),
      };
    },
  },
  {
    name: "command_run.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "command_run.mjs"), "100000"]);
      const [[, answered, us]] = matchAll(
        out,
        /"command\/run" answered ([\d,]+)\/s; helper processor time ([\d.]+) us/g,
        "command runs",
      );
      return { perSecond: number(answered), cpuUs: Number(us) };
    },
  },
  {
    name: "tool_calls.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "tool_calls.mjs"), "50000"]);
      const [[, tool, initialize]] = matchAll(out, /"tool\/call" ([\d,]+)\/s, "initialize" ([\d,]+)\/s/g, "tool calls");
      return { tool: number(tool), initialize: number(initialize) };
    },
  },
  {
    name: "model_events.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "model_events.mjs"), "10000"]);
      const [[, rate]] = matchAll(out, /: ([\d,]+) events\/s/g, "model events");
      return { perSecond: number(rate) };
    },
  },
  {
    name: "web_globals.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "web_globals.mjs")]);
      const record = {};
      for (const [, what, helper, node] of matchAll(out, /^(\S.*?)\s+(\d+)\s+(\d+)$/gm, "web globals")) {
        const key = what.replace(/ \(\d+\)/, "");
        record[`${key}.helper`] = Number(helper);
        record[`${key}.node`] = Number(node);
      }
      return record;
    },
  },
  {
    name: "streams.mjs",
    run: async () => JSON.parse(await runProgram("node", [path.join(here, "streams.mjs"), "--json"])).figures,
  },
  {
    name: "codemode/calls.mjs",
    run: async () => {
      const out = await runProgram("node", [path.join(here, "codemode/calls.mjs"), "5000"]);
      const record = {};
      for (const [, mode, wall, cpu] of matchAll(
        out,
        /results (in turn|queued ahead)[^\n]*\n\s*wall time per round trip:\s*([\d.]+) us\n\s*helper processor time per call:\s*([\d.]+) us/g,
        "tool calls",
      )) {
        const key = mode === "in turn" ? "inTurn" : "queued";
        record[`${key}.wall_us`] = Number(wall);
        record[`${key}.cpu_us`] = Number(cpu);
      }
      return record;
    },
  },
];

// --- Statistics and formatting --------------------------------------------------------------------

function median(values) {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function summary(values) {
  const finite = values.filter(Number.isFinite);
  return { median: median(finite), min: Math.min(...finite), max: Math.max(...finite), count: finite.length };
}

/** Three significant digits, thousands grouped. */
function format(value) {
  if (!Number.isFinite(value)) return "–";
  const magnitude = Math.abs(value);
  const digits = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
  const rounded = magnitude >= 1000 ? Number(value.toPrecision(3)) : value;
  return rounded.toLocaleString("en", { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

const spread = (s) => (s.count > 1 ? `${format(s.min)}–${format(s.max)}` : "");
const cell = (s, unit) => (Number.isFinite(s.median) ? `${format(s.median)} ${unit}`.trim() : "not measured");
const cellWithSpread = (s, unit) =>
  Number.isFinite(s.median) ? `${cell(s, unit)}${s.count > 1 ? ` (${spread(s)})` : ""}` : "not measured";

// --- The figures ----------------------------------------------------------------------------------

// `ours` and `base` pick one run's value out of that run's records; `better` says which way is better,
// so that the ratio reads as "how many times better are we" (above 1: we are better).
const F = (source, key) => (runs) => runs[source]?.[key];
const per = (source, key, divisor) => (runs) => runs[source]?.[key] / divisor;

const AREAS = [
  {
    title: "Process start and code mode",
    source: "bench/process_bench.cpp (processes started with posix_spawn; the child's processor time from wait4)",
    rows: [
      {
        what: "helper start to hello frame, wall (median of the iterations)",
        unit: "ms",
        better: "lower",
        ours: F("process_bench", "StartToHelloHelper.median_ms"),
        base: F("process_bench", "StartToHelloBaseline.median_ms"),
        baseName: "baseline host",
        id: "hello",
        instructions: "hello",
      },
      {
        what: "helper start to exit, processor time (user + system, all threads)",
        unit: "ms",
        better: "lower",
        ours: F("process_bench", "StartToHelloHelper.child_cpu_ms"),
        base: F("process_bench", "StartToHelloBaseline.child_cpu_ms"),
        baseName: "baseline host",
        id: "helloCpu",
      },
      {
        what: "helper peak resident memory at start",
        unit: "MiB",
        better: "lower",
        ours: F("process_bench", "StartToHelloHelper.max_rss_MiB"),
        base: F("process_bench", "StartToHelloBaseline.max_rss_MiB"),
        baseName: "baseline host",
      },
      {
        what: "code mode `1 + 1`, whole process, wall",
        unit: "ms",
        better: "lower",
        ours: F("process_bench", "CodeModeOnePlusOneHelper.median_ms"),
        base: F("process_bench", "CodeModeOnePlusOneNode.median_ms"),
        baseName: "`node -e`",
        instructions: "codeMode",
      },
      {
        what: "code mode `1 + 1`, whole process, processor time",
        unit: "ms",
        better: "lower",
        ours: F("process_bench", "CodeModeOnePlusOneHelper.child_cpu_ms"),
        base: F("process_bench", "CodeModeOnePlusOneNode.child_cpu_ms"),
        baseName: "`node -e`",
      },
      {
        what: "code mode: one tool-call round trip, results in turn, wall",
        unit: "µs",
        better: "lower",
        ours: F("codemode/calls.mjs", "inTurn.wall_us"),
      },
      {
        what: "code mode: one tool-call round trip, results in turn, helper processor time",
        unit: "µs",
        better: "lower",
        ours: F("codemode/calls.mjs", "inTurn.cpu_us"),
      },
      {
        what: "code mode: one tool-call round trip, results queued ahead, wall",
        unit: "µs",
        better: "lower",
        ours: F("codemode/calls.mjs", "queued.wall_us"),
      },
      {
        what: "code mode: one tool-call round trip, results queued ahead, helper processor time",
        unit: "µs",
        better: "lower",
        ours: F("codemode/calls.mjs", "queued.cpu_us"),
      },
    ],
  },
  {
    title: "Loading plugins",
    source:
      "bench/hosts.mjs through the frames (the host's processor time from /proc), bench/runtime_bench.cpp in process",
    rows: [
      {
        what: "load of an empty plugin through the frames, one at a time, wall",
        unit: "ms",
        better: "lower",
        ours: F("hosts.mjs", "load.helper.ms"),
        base: F("hosts.mjs", "load.baseline.ms"),
        baseName: "baseline host",
        id: "load",
        instructions: "load",
      },
      {
        what: "the same, host processor time per load",
        unit: "ms",
        better: "lower",
        ours: F("hosts.mjs", "load.helper.cpuMs"),
        base: F("hosts.mjs", "load.baseline.cpuMs"),
        baseName: "baseline host",
        id: "loadCpu",
      },
      {
        what: "in process: create a runtime (engine, natives, glue), processor time",
        unit: "ms",
        better: "lower",
        ours: F("runtime_bench", "CreateRuntimeWithTheGlue.cpu_ms"),
      },
      {
        what: "in process: create a runtime and load an empty plugin, processor time",
        unit: "ms",
        better: "lower",
        ours: F("runtime_bench", "CreateAndLoadAnEmptyPlugin.cpu_ms"),
        id: "loadInProcess",
      },
      {
        what: "in process: the same, wall",
        unit: "ms",
        better: "lower",
        ours: F("runtime_bench", "CreateAndLoadAnEmptyPlugin.real_ms"),
      },
      {
        what: "in process: import `effect/Effect` into a fresh runtime, processor time",
        unit: "ms",
        better: "lower",
        ours: F("runtime_bench", "ImportEffectIntoAFreshRuntime.cpu_ms"),
      },
      {
        what: "in process: import `tandril/effect` into a fresh runtime, processor time",
        unit: "ms",
        better: "lower",
        ours: F("runtime_bench", "ImportTandrilEffectIntoAFreshRuntime.cpu_ms"),
      },
      {
        what: "100 echo plugins loaded at once: total, wall",
        unit: "ms",
        better: "lower",
        ours: F("hosts.mjs", "hundred.helper.totalMs"),
        base: F("hosts.mjs", "hundred.baseline.totalMs"),
        baseName: "baseline host",
      },
      {
        what: "100 echo plugins loaded at once: host processor time",
        unit: "ms",
        better: "lower",
        ours: F("hosts.mjs", "hundred.helper.cpuMs"),
        base: F("hosts.mjs", "hundred.baseline.cpuMs"),
        baseName: "baseline host",
      },
      {
        what: "resident memory per idle plugin (100 echo plugins)",
        unit: "MiB",
        better: "lower",
        ours: F("hosts.mjs", "hundred.helper.mibPerPlugin"),
        base: F("hosts.mjs", "hundred.baseline.mibPerPlugin"),
        baseName: "baseline host",
        id: "memory",
      },
      {
        what: "resident memory of the host before any plugin",
        unit: "MiB",
        better: "lower",
        ours: F("hosts.mjs", "hundred.helper.baseMib"),
        base: F("hosts.mjs", "hundred.baseline.baseMib"),
        baseName: "baseline host",
      },
      {
        what: "in process: resident memory per idle plugin, each with a view and a timer",
        unit: "MiB",
        better: "lower",
        ours: F("runtime_bench", "IdlePluginsResidentMemory.MiB_per_plugin"),
      },
    ],
  },
  {
    title: "Built-in modules",
    source:
      'bench/builtins.mjs: a plugin\'s first import in a fresh runtime, timed inside the plugin, beside the same import in a new Node.js worker thread; "tandril/effect" beside the effect modules and zod it builds on',
    rows: [
      ...["effect/Effect", "effect/Stream", "zod", "tandril/effect"].map((name) => ({
        what: `import \`${name}\`, wall`,
        unit: "ms",
        better: "lower",
        ours: F("builtins.mjs", `${name}.helper.ms`),
        base: F("builtins.mjs", `${name}.node.ms`),
        baseName: "Node.js worker",
        id: `import ${name}`,
      })),
      {
        what: "resident memory an import of `effect/Effect` adds to a plugin",
        unit: "MiB",
        better: "lower",
        ours: F("builtins.mjs", "effect/Effect.helper.mibPerPlugin"),
        id: "importMemory",
      },
    ],
  },
  {
    title: "Request/answer round trips",
    source:
      "bench/hosts.mjs (up to 256 requests out, requests of one read written together), bench/rpc_round_trip.mjs (beside a worker thread in the benchmark's own process, without pipes)",
    rows: [
      {
        what: "round trips per second, 1 plugin",
        unit: "/s",
        better: "higher",
        ours: F("hosts.mjs", "rt1.helper.perSecond"),
        base: F("hosts.mjs", "rt1.baseline.perSecond"),
        baseName: "baseline host",
        id: "rt1",
        instructions: "roundTrip1",
      },
      {
        what: "host processor time per round trip, 1 plugin",
        unit: "µs",
        better: "lower",
        ours: F("hosts.mjs", "rt1.helper.cpuUs"),
        base: F("hosts.mjs", "rt1.baseline.cpuUs"),
        baseName: "baseline host",
      },
      {
        what: "round trips per second, 8 plugins",
        unit: "/s",
        better: "higher",
        ours: F("hosts.mjs", "rt8.helper.perSecond"),
        base: F("hosts.mjs", "rt8.baseline.perSecond"),
        baseName: "baseline host",
        id: "rt8",
        instructions: "roundTrip8",
      },
      {
        what: "host processor time per round trip, 8 plugins",
        unit: "µs",
        better: "lower",
        ours: F("hosts.mjs", "rt8.helper.cpuUs"),
        base: F("hosts.mjs", "rt8.baseline.cpuUs"),
        baseName: "baseline host",
      },
      {
        what: '"initialize" round trips per second, pipelined',
        unit: "/s",
        better: "higher",
        ours: F("rpc_round_trip.mjs", "pipelined.helper"),
        base: F("rpc_round_trip.mjs", "pipelined.worker"),
        baseName: "worker thread, no pipes",
      },
      {
        what: '"initialize" round trips per second, one at a time',
        unit: "/s",
        better: "higher",
        ours: F("rpc_round_trip.mjs", "single.helper"),
        base: F("rpc_round_trip.mjs", "single.worker"),
        baseName: "worker thread, no pipes",
      },
      {
        what: "service calls between two plugins through a relaying kernel, pipelined",
        unit: "/s",
        better: "higher",
        ours: F("service_calls.mjs", "services"),
        base: F("service_calls.mjs", "initialize"),
        baseName: '"initialize" round trips, same run',
        id: "services",
      },
      {
        what: "the same, helper processor time per call",
        unit: "µs",
        better: "lower",
        ours: F("service_calls.mjs", "servicesUs"),
        base: F("service_calls.mjs", "initializeUs"),
        baseName: 'per "initialize" round trip, same run',
      },
      {
        what: '"command/run" requests answered, pipelined',
        unit: "/s",
        better: "higher",
        ours: F("command_run.mjs", "perSecond"),
      },
      {
        what: "the same, helper processor time per request",
        unit: "µs",
        better: "lower",
        ours: F("command_run.mjs", "cpuUs"),
      },
      {
        what: '"tool/call" of a tool that answers its input, per second, pipelined',
        unit: "/s",
        better: "higher",
        ours: F("tool_calls.mjs", "tool"),
        base: F("tool_calls.mjs", "initialize"),
        baseName: '"initialize", same run',
        id: "toolCall",
      },
      {
        what: "`models.prompt` events through `onEvent`, 10,000 in one prompt",
        unit: "/s",
        better: "higher",
        ours: F("model_events.mjs", "perSecond"),
        id: "modelEvents",
      },
      {
        what: "small message frames to an unknown plugin (dropped after classification)",
        unit: "/s",
        better: "higher",
        ours: F("frame_pump.mjs", "unknown"),
      },
      {
        what: "small message frames to a loaded plugin that ignores them",
        unit: "/s",
        better: "higher",
        ours: F("frame_pump.mjs", "loaded"),
      },
    ],
  },
  {
    title: "Views",
    source:
      "bench/hosts.mjs through the frames; bench/views_bench.cpp in process, beside `JSON.stringify` of the same element tree through the same path",
    rows: [
      {
        what: '"ui/event" in to "ui/patch" out, 1,000-node view re-rendered, one text changed, wall',
        unit: "ms",
        better: "lower",
        ours: F("hosts.mjs", "patch.helper.ms"),
        id: "patch",
        instructions: "patch",
      },
      {
        what: "the same, helper processor time",
        unit: "ms",
        better: "lower",
        ours: F("hosts.mjs", "patch.helper.cpuMs"),
      },
      ...[1000, 10000, 50000].flatMap((n) => [
        {
          what: `first render, ${n.toLocaleString("en")} nodes (after a resync)`,
          unit: "ms",
          better: "lower",
          ours: F("views_bench", `FirstRender/${n}.cpu_ms`),
          base: F("views_bench", `StringifyTheTree/${n}.cpu_ms`),
          baseName: "`JSON.stringify`",
        },
        {
          what: `unchanged re-render, ${n.toLocaleString("en")} nodes (nothing sent)`,
          unit: "ms",
          better: "lower",
          ours: F("views_bench", `UnchangedRerender/${n}.cpu_ms`),
          base: F("views_bench", `StringifyTheTree/${n}.cpu_ms`),
          baseName: "`JSON.stringify`",
        },
        {
          what: `one text changed, ${n.toLocaleString("en")} nodes (one "setText")`,
          unit: "ms",
          better: "lower",
          ours: F("views_bench", `OneTextChanged/${n}.cpu_ms`),
          base: F("views_bench", `StringifyTheTree/${n}.cpu_ms`),
          baseName: "`JSON.stringify`",
        },
      ]),
      {
        what: "1,000 keyed children reversed (999 moves sent)",
        unit: "ms",
        better: "lower",
        ours: F("views_bench", "KeyedChildrenReversed.cpu_ms"),
        base: F("views_bench", "StringifyTheKeyedChildren.cpu_ms"),
        baseName: "`JSON.stringify`",
      },
      {
        what: "the message path alone (included in each in-process figure)",
        unit: "µs",
        better: "lower",
        ours: per("views_bench", "MessagePathAlone.cpu_ms", 1e-3),
      },
    ],
  },
  {
    title: "Module loading",
    source:
      "bench/loader_bench.cpp, on effect 4.0.0's TypeScript sources (496 files, 19.4 MB); MB/s of processor time unless marked wall",
    rows: [
      {
        what: "type erasure, whole `erase_types` (nesting check, stripper on its own thread)",
        unit: "MB/s",
        better: "higher",
        ours: (r) => mbPerCpuSecond(r, "EraseTypesOfEffectSources"),
        id: "strip",
      },
      {
        what: "the same, wall",
        unit: "MB/s",
        better: "higher",
        ours: (r) => r.loader_bench?.["EraseTypesOfEffectSources.bytes_per_second"] / 1e6,
      },
      {
        what: "the type-stripper alone (swc strip-only), on the calling thread",
        unit: "MB/s",
        better: "higher",
        ours: (r) => mbPerCpuSecond(r, "StripperAloneOnEffectSources"),
        instructions: "stripPerByte",
      },
      {
        what: "the nesting check that runs before the stripper",
        unit: "MB/s",
        better: "higher",
        ours: (r) => r.loader_bench?.["NestingCheckOfEffectSources.bytes_per_second"] / 1e6,
      },
      {
        what: "the stripper's own thread and stack, per file (whole, less the stripper alone and the nesting check)",
        unit: "µs",
        better: "lower",
        ours: (r) => {
          const cpu = (name) => r.loader_bench?.[`${name}.cpu_ms`];
          return (
            ((cpu("EraseTypesOfEffectSources") -
              cpu("StripperAloneOnEffectSources") -
              cpu("NestingCheckOfEffectSources")) /
              496) *
            1e3
          );
        },
      },
      {
        what: "erasure of a small file, processor time (thread included)",
        unit: "µs",
        better: "lower",
        ours: per("loader_bench", "EraseTypesOfASmallFile.cpu_ms", 1e-3),
      },
      {
        what: "the source of a 1 MB JSON module (checked and written back compact)",
        unit: "MB/s",
        better: "higher",
        ours: (r) => r.loader_bench?.["JsonModuleSourceOfOneMegabyte.bytes_per_second"] / 1e6,
      },
    ],
  },
  {
    title: "Frames",
    source: "bench/frame_bench.cpp, processor time",
    rows: [
      {
        what: "classify a 1 MB message frame",
        unit: "MB/s",
        better: "higher",
        ours: (r) => r.frame_bench?.["BM_ClassifyLargeMessage.bytes_per_second"] / 1e6,
      },
      {
        what: 'classify a small "ui/event" message frame',
        unit: "ns",
        better: "lower",
        ours: per("frame_bench", "BM_ClassifySmallMessage.cpu_ms", 1e-6),
      },
      {
        what: "classify a small load frame",
        unit: "ns",
        better: "lower",
        ours: per("frame_bench", "BM_ClassifyLoad.cpu_ms", 1e-6),
      },
      {
        what: "encode a frame of 128 bytes",
        unit: "ns",
        better: "lower",
        ours: per("frame_bench", "BM_EncodeFrame/128.cpu_ms", 1e-6),
      },
      {
        what: "encode a frame of 1 MiB",
        unit: "GB/s",
        better: "higher",
        ours: (r) => r.frame_bench?.["BM_EncodeFrame/1048576.bytes_per_second"] / 1e9,
      },
      {
        what: "wrap a plugin's message as a message frame",
        unit: "ns",
        better: "lower",
        ours: per("frame_bench", "BM_MessageFrame.cpu_ms", 1e-6),
      },
    ],
  },
  {
    title: "Streams and network",
    source:
      "bench/streams.mjs through the frames, the kernel played by the benchmark off the pipes; MB/s of payload (10^6 bytes), wall time from the first chunk to the plugin's report",
    rows: [
      {
        what: "streaming in: 64 MiB body in 64 KiB base64 chunks (1 MiB window), read with `bytes()`",
        unit: "MB/s",
        better: "higher",
        ours: F("streams.mjs", "in.bytes"),
        id: "streamInBytes",
      },
      {
        what: "streaming in: the same, read chunk by chunk with `for await`",
        unit: "MB/s",
        better: "higher",
        ours: F("streams.mjs", "in.forAwait"),
        id: "streamInIterated",
      },
      {
        what: "streaming in with `bytes()`, helper processor time (all threads) per MB",
        unit: "ms",
        better: "lower",
        ours: F("streams.mjs", "in.bytes.cpuMsPerMb"),
      },
      {
        what: "streaming in with `for await`, helper processor time per MB",
        unit: "ms",
        better: "lower",
        ours: F("streams.mjs", "in.forAwait.cpuMsPerMb"),
      },
      {
        what: "streaming out: `write` of 64 KiB chunks awaited one by one",
        unit: "MB/s",
        better: "higher",
        ours: F("streams.mjs", "out"),
        id: "streamOut",
      },
      {
        what: "streaming out, helper processor time per MB",
        unit: "ms",
        better: "lower",
        ours: F("streams.mjs", "out.cpuMsPerMb"),
      },
      {
        what: "`fetch` answered at once by the kernel, whole round trips from one plugin",
        unit: "/s",
        better: "higher",
        ours: F("streams.mjs", "fetchPerSecond"),
      },
    ],
  },
  {
    title: "Web globals",
    source: "bench/web_globals.mjs: 1 MiB inputs inside a plugin, beside the same code under Node.js (V8)",
    rows: [
      "TextDecoder, 1 MiB ASCII",
      "TextDecoder, 1 MiB mixed UTF-8",
      "TextDecoder, 1 MiB mixed UTF-8 in 64 KiB streaming chunks",
      "TextEncoder, 1 MiB mixed text",
      "structuredClone, 1 MiB of JSON-like records",
      "structuredClone, 1 MiB Uint8Array",
    ].map((name) => ({
      what: `\`${name.split(",")[0]}\`,${name.slice(name.indexOf(",") + 1)}`,
      unit: "MiB/s",
      better: "higher",
      ours: F("web_globals.mjs", `${name}.helper`),
      base: F("web_globals.mjs", `${name}.node`),
      baseName: "Node.js",
    })),
  },
];

function mbPerCpuSecond(runs, name) {
  const record = runs.loader_bench;
  if (!record) return NaN;
  // bytes_per_second is counted over the wall time; the bytes themselves are wall rate × wall time.
  return (record[`${name}.bytes_per_second`] * record[`${name}.real_ms`]) / record[`${name}.cpu_ms`] / 1e6;
}

const INSTRUCTIONS = [
  { key: "hello", what: "helper start to hello frame and exit (without the sandbox's set-up)", unit: "instructions" },
  {
    key: "load",
    what: "one load of an empty plugin through the frames (thread, runtime, glue, entry, activate, flush)",
    unit: "instructions",
  },
  { key: "roundTrip1", what: "one request/answer round trip, 1 plugin, pipelined (all threads)", unit: "instructions" },
  {
    key: "roundTrip8",
    what: "one request/answer round trip, 8 plugins, pipelined (all threads)",
    unit: "instructions",
  },
  { key: "patch", what: 'one "ui/event" to "ui/patch" cycle, 1,000-node view', unit: "instructions" },
  {
    key: "serviceCall",
    what: "one service call between two plugins, relayed by the kernel, pipelined (all threads)",
    unit: "instructions",
  },
  { key: "codeMode", what: "code mode `1 + 1`, whole process (without the sandbox's set-up)", unit: "instructions" },
  {
    key: "stripPerByte",
    what: "the type-stripper alone, per byte of effect's TypeScript sources",
    unit: "instructions/byte",
  },
  {
    key: "importEffect",
    what: "in process: load of a plugin importing `effect/Effect` into a fresh runtime",
    unit: "instructions",
  },
  {
    key: "importTandrilEffect",
    what: "in process: load of a plugin importing `tandril/effect` into a fresh runtime",
    unit: "instructions",
  },
];

function wrap(text, width) {
  const lines = [];
  let line = "";
  for (const word of text.split(/\s+/)) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  if (line) lines.push(line);
  return lines.join("\n");
}

function instructionText(counts, key) {
  const entry = INSTRUCTIONS.find((i) => i.key === key);
  return `${format(counts[key])}${entry.unit === "instructions/byte" ? " per byte" : ""}`;
}

/** Every row's statistics: ours, the baseline's and the ratio, each over the runs. */
function evaluate(records) {
  return AREAS.map((area) => ({
    ...area,
    rows: area.rows.map((row) => {
      const ours = records.map((r) => row.ours(r));
      const base = row.base ? records.map((r) => row.base(r)) : null;
      const ratios = base ? ours.map((o, i) => (row.better === "lower" ? base[i] / o : o / base[i])) : null;
      return {
        ...row,
        oursStats: summary(ours),
        baseStats: base && summary(base),
        ratioStats: ratios && summary(ratios),
      };
    }),
  }));
}

/** The ratio in words: "3.1× faster", "2.3× slower", "0.46× the rate", "2.1× the stringify". */
function ratioText(row) {
  const r = row.ratioStats;
  if (!r || !Number.isFinite(r.median)) return "";
  const range = (low, high) => (r.count > 1 ? ` (${format(low)}–${format(high)})` : "");
  if (row.baseName === "`JSON.stringify`") return `${format(1 / r.median)}× the stringify`;
  if (row.better === "higher") return `${format(r.median)}× the rate${range(r.min, r.max)}`;
  const [better, worse] =
    row.unit === "MiB" || row.what.includes("processor time") ? ["less", "more"] : ["faster", "slower"];
  if (r.median >= 1) return `${format(r.median)}× ${better}${range(r.min, r.max)}`;
  return `${format(1 / r.median)}× ${worse}${range(1 / r.max, 1 / r.min)}`;
}

// --- Goals ----------------------------------------------------------------------------------------

function goals(areas) {
  const rows = Object.fromEntries(
    areas
      .flatMap((a) => a.rows)
      .filter((r) => r.id)
      .map((r) => [r.id, r]),
  );
  const m = (id) => rows[id].oursStats.median;
  const ratio = (id) => rows[id].ratioStats?.median;
  // A time goal is judged on wall time and on processor time: this machine's load stretches the first.
  const timeGoal = (goal, wall, cpu, limit, measured) => ({
    goal,
    measured,
    verdict: !Number.isFinite(wall)
      ? "not measured"
      : wall < limit
        ? "met"
        : cpu < limit
          ? "met on processor time only"
          : "missed",
  });
  const ratioGoal = (goal, value, limit, measured) => ({
    goal,
    measured,
    verdict: !Number.isFinite(value) ? "not measured" : value >= limit ? "met" : "missed",
  });
  // A side-by-side goal is met when the median of the ratios within runs and the ratio of the medians
  // agree; when they disagree the runs disagree too, and the verdict says so.
  const sideBySide = (goal, id, limit, measured) => {
    const within = ratio(id);
    const row = rows[id];
    const across = row.better === "higher" ? m(id) / row.baseStats?.median : row.baseStats?.median / m(id);
    const spread = row.ratioStats;
    const text = `${measured}; within each run ${format(within)}× (${format(spread?.min)}–${format(spread?.max)})`;
    const verdict = !Number.isFinite(within)
      ? "not measured"
      : within >= limit && across >= limit
        ? "met"
        : within < limit && across < limit
          ? "missed"
          : "varies from run to run";
    return { goal, measured: text, verdict };
  };
  return [
    {
      goal: "at least 5 times faster than the baseline to load a plugin",
      measured: `${format(ratio("load"))}× on wall time, ${format(ratio("loadCpu"))}× on processor time`,
      verdict: !Number.isFinite(ratio("load"))
        ? "not measured"
        : ratio("load") >= 5
          ? "met"
          : ratio("loadCpu") >= 5
            ? "met on processor time only"
            : "missed",
    },
    sideBySide(
      "at most one fifth of the baseline's memory per idle plugin",
      "memory",
      5,
      `${format(m("memory"))} MiB against ${format(rows.memory.baseStats?.median)} MiB`,
    ),
    sideBySide(
      "at least as many round trips per second as the baseline, 1 plugin",
      "rt1",
      1,
      `${format(m("rt1"))}/s against ${format(rows.rt1.baseStats?.median)}/s`,
    ),
    sideBySide(
      "at least as many round trips per second as the baseline, 8 plugins",
      "rt8",
      1,
      `${format(m("rt8"))}/s against ${format(rows.rt8.baseStats?.median)}/s`,
    ),
    sideBySide(
      'service calls between two plugins at least half the "initialize" round-trip rate',
      "services",
      0.5,
      `${format(m("services"))}/s against ${format(rows.services.baseStats?.median)}/s`,
    ),
    sideBySide(
      '"tool/call" pipelined at least 80% of the "initialize" rate',
      "toolCall",
      0.8,
      `${format(m("toolCall"))}/s against ${format(rows.toolCall.baseStats?.median)}/s`,
    ),
    ratioGoal(
      "at least 100,000 model events per second through `onEvent`",
      m("modelEvents") / 100_000,
      1,
      `${format(m("modelEvents"))}/s`,
    ),
    timeGoal(
      "helper start to hello under 2 ms",
      m("hello"),
      m("helloCpu"),
      2,
      `${format(m("hello"))} ms wall; ${format(m("helloCpu"))} ms of processor time, start to exit`,
    ),
    timeGoal(
      "empty plugin load under 3 ms",
      m("load"),
      m("loadCpu"),
      3,
      `${format(m("load"))} ms wall through the frames (${format(m("loadCpu"))} ms of processor time); ${format(m("loadInProcess"))} ms of processor time in process`,
    ),
    ratioGoal("idle plugin under 2 MiB", 2 / m("memory"), 1, `${format(m("memory"))} MiB`),
    ratioGoal(
      "streaming into a plugin at least 150 MB/s",
      Math.min(m("streamInBytes"), m("streamInIterated")),
      150,
      `${format(m("streamInBytes"))} MB/s with \`bytes()\`, ${format(m("streamInIterated"))} MB/s with \`for await\``,
    ),
    ratioGoal("streaming out of a plugin at least 100 MB/s", m("streamOut"), 100, `${format(m("streamOut"))} MB/s`),
    ...[
      ["effect/Effect", 5],
      ["tandril/effect", 10],
    ].flatMap(([name, limit]) => [
      ratioGoal(
        `\`${name}\` imported in at most ${limit} ms`,
        limit / m(`import ${name}`),
        1,
        `${format(m(`import ${name}`))} ms`,
      ),
      sideBySide(
        `\`${name}\` imported at least 10 times faster than in a fresh Node.js worker`,
        `import ${name}`,
        10,
        `${format(m(`import ${name}`))} ms against ${format(rows[`import ${name}`].baseStats?.median)} ms`,
      ),
    ]),
    ratioGoal(
      "at most 1.5 MiB of resident memory added per plugin by `effect/Effect`",
      1.5 / m("importMemory"),
      1,
      `${format(m("importMemory"))} MiB`,
    ),
  ];
}

// --- Output ---------------------------------------------------------------------------------------

function printTable(areas, goalList, counts, method) {
  const lines = [];
  const widths = [74, 26, 26, 22];
  const row = (cells) =>
    lines.push(
      cells
        .map((c, i) => String(c).padEnd(widths[i]))
        .join(" ")
        .trimEnd(),
    );
  row(["figure (median, spread min–max over runs)", "ours", "baseline", "ratio"]);
  for (const area of areas) {
    lines.push("");
    lines.push(`== ${area.title}`);
    for (const r of area.rows) {
      row([
        `${r.what}${r.baseName ? ` [vs ${r.baseName.replace(/`/g, "")}]` : ""}`.slice(0, 74),
        cellWithSpread(r.oursStats, r.unit),
        r.baseStats ? cellWithSpread(r.baseStats, r.unit) : "",
        ratioText(r),
      ]);
    }
  }
  if (counts) {
    lines.push("");
    lines.push("== Instruction counts (callgrind, one run)");
    for (const i of INSTRUCTIONS) row([i.what.slice(0, 74), `${format(counts[i.key])}`, "", ""]);
  }
  lines.push("");
  lines.push(`round trips: "${method}"`);
  lines.push("== Goals");
  for (const g of goalList) lines.push(`${g.verdict.padEnd(27)} ${g.goal}: ${g.measured}`);
  console.log(lines.join("\n"));
}

function markdown(areas, goalList, counts, meta) {
  const out = [];
  const intro = [
    `Measured by \`bench/run.sh\` on ${meta.date}: ${meta.runs} runs of each benchmark (instruction counts: one run),`,
    `${meta.cpus} × ${meta.cpu}, ${meta.memory} GiB, Linux ${meta.kernel}, Node.js ${meta.node}; load average ${meta.loadBefore}`,
    `before and ${meta.loadAfter} after. Each cell is the median over the runs, with the`,
    "lowest and highest run in brackets; a ratio is taken within each run, ours beside the baseline, and its median",
    `given. The suite took ${meta.minutes} minutes. Round trips use "${meta.method}"`,
  ].join(" ");
  const note =
    meta.method === "initialize" ? " (answered by the glue itself: the echo plugin's tool did not answer)." : ".";
  out.push(wrap(intro + note, 110));
  out.push("");
  out.push("## Goals");
  out.push("");
  out.push("| Goal | Measured | |");
  out.push("|---|---|---|");
  for (const g of goalList) out.push(`| ${g.goal} | ${g.measured} | ${g.verdict} |`);
  for (const area of areas) {
    out.push("");
    out.push(`## ${area.title}`);
    out.push("");
    out.push(wrap(`From ${area.source}.`, 110));
    out.push("");
    const hasBase = area.rows.some((r) => r.baseStats);
    const counted = counts !== null && area.rows.some((r) => r.instructions);
    const head = [
      "What",
      ...(hasBase ? ["Ours", "Baseline", "Ratio"] : ["Figure"]),
      ...(counted ? ["Instructions (callgrind)"] : []),
    ];
    out.push(`| ${head.join(" | ")} |`);
    out.push(`|${head.map(() => "---|").join("")}`);
    for (const r of area.rows) {
      const cells = [r.what, cellWithSpread(r.oursStats, r.unit)];
      if (hasBase) cells.push(r.baseStats ? `${cellWithSpread(r.baseStats, r.unit)}, ${r.baseName}` : "", ratioText(r));
      if (counted) cells.push(r.instructions ? instructionText(counts, r.instructions) : "");
      out.push(`| ${cells.join(" | ")} |`);
    }
  }
  out.push("");
  out.push("## Instruction counts");
  out.push("");
  if (counts) {
    const method = [
      "From bench/instructions.mjs: valgrind's callgrind, all threads of the helper; each path is the difference of two",
      "runs that take it a different number of times, divided by that number. This machine's processor offers no",
      "counters to `perf stat`. Under valgrind the helper runs without its sandbox.",
    ];
    out.push(wrap(method.join(" "), 110));
    out.push("");
    out.push("| Path | Instructions |");
    out.push("|---|---|");
    for (const i of INSTRUCTIONS) out.push(`| ${i.what} | ${instructionText(counts, i.key)} |`);
  } else {
    out.push("Not measured in this run.");
  }
  return out.join("\n");
}

const BEGIN = "<!-- bench/run.mjs writes from here to the end mark; edit the notes outside the marks -->";
const END = "<!-- bench/run.mjs: end -->";

function writeDocs(text) {
  const file = path.join(root, "docs/performance.md");
  const current = readFileSync(file, "utf8");
  const begin = current.indexOf(BEGIN);
  const end = current.indexOf(END);
  if (begin < 0 || end < begin)
    throw new Error("docs/performance.md has lost its marks; put them back to have it written");
  writeFileSync(file, `${current.slice(0, begin + BEGIN.length)}\n${text}\n${current.slice(end)}`);
  say("wrote docs/performance.md");
}

// --- Main -----------------------------------------------------------------------------------------

/** Builds, runs every benchmark `runs` times and counts instructions: the records, counts and conditions. */
async function measureAll() {
  const started = Date.now();
  const loadBefore = os
    .loadavg()
    .map((l) => l.toFixed(1))
    .join(", ");
  if (!option("--no-build")) build();
  if (!existsSync(host)) throw new Error(`${host} is missing: run without --no-build`);

  const records = [];
  const failures = new Map();
  for (let run = 1; run <= runs; run++) {
    const record = {};
    for (const source of SOURCES) {
      const t0 = Date.now();
      try {
        record[source.name] = await source.run();
        say(`run ${run}/${runs}: ${source.name} ${((Date.now() - t0) / 1000).toFixed(1)} s`);
      } catch (error) {
        failures.set(source.name, error.message);
        say(`run ${run}/${runs}: ${source.name} failed: ${error.message}`);
      }
    }
    records.push(record);
  }

  let method = "initialize";
  try {
    method = await roundTripMethod();
  } catch (error) {
    failures.set("round-trip method", error.message);
  }

  let counts = null;
  if (!option("--no-instructions")) {
    const t0 = Date.now();
    try {
      counts = await countInstructions({ method });
      say(`instruction counts ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    } catch (error) {
      failures.set("instructions.mjs", error.message);
      say(`instruction counts failed: ${error.message}`);
    }
  }

  const cpus = os.cpus();
  const meta = {
    date: new Date().toISOString().slice(0, 10),
    runs,
    cpus: cpus.length,
    cpu: cpus[0]?.model.trim() ?? "unknown processor",
    memory: Math.round(os.totalmem() / 2 ** 30),
    kernel: os.release(),
    node: process.versions.node,
    loadBefore,
    loadAfter: os
      .loadavg()
      .map((l) => l.toFixed(1))
      .join(", "),
    minutes: ((Date.now() - started) / 60000).toFixed(1),
    method,
  };
  return { records, counts, method, meta, failures: [...failures] };
}

// The measured results are kept beside the build, so that the table and the file can be written again from
// them (`--from <file>`) without measuring.
const from = args.includes("--from") ? args[args.indexOf("--from") + 1] : null;
let results;
if (from) {
  results = JSON.parse(readFileSync(from, "utf8"));
} else {
  results = await measureAll();
  const kept = path.join(buildDir, "bench-results.json");
  writeFileSync(kept, JSON.stringify(results));
  say(`kept the results in ${kept}`);
}

const areas = evaluate(results.records);
const goalList = goals(areas);
printTable(areas, goalList, results.counts, results.method);
for (const [name, message] of results.failures) console.log(`not measured: ${name}: ${message}`);
if (!option("--no-write")) writeDocs(markdown(areas, goalList, results.counts, results.meta));
if (results.failures.length) process.exitCode = 1;
