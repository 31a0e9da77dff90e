// Instruction counts of the hot paths under valgrind's callgrind, which a loaded machine cannot disturb
// (this machine's processor offers no counters to `perf stat`). Each path through the whole helper is
// played as bench/hosts.mjs plays it, twice, with the path taken a different number of times; the
// difference divided by that number leaves out start-up, warm-up and shutdown. Every thread of the
// helper is counted.
//
//   node bench/instructions.mjs [--json]   (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
//
// Under valgrind the helper runs without its sandbox (it refuses to apply it where executable memory
// is made at run time), so the start-up count leaves out the sandbox's own set-up.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { encodeFrame, hostPath } from "../tests/driver/kernel.mjs";
import { loadOne, patchCycle, roundTrips } from "./hosts.mjs";
import { serviceCalls } from "./service_calls.mjs";

/** Runs `argv` under callgrind with `frames` on its input; resolves with the instructions it executed. */
export function callgrind(work, argv, frames, extra = []) {
  const args = ["--tool=callgrind", `--callgrind-out-file=${path.join(work, "callgrind.out")}`, ...extra, ...argv];
  return new Promise((resolve, reject) => {
    const child = spawn("valgrind", args, { stdio: ["pipe", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    child.stdin.on("error", () => {});
    child.stdin.end(Buffer.concat(frames.map((frame) => encodeFrame(frame))));
    child.on("exit", (code) => {
      try {
        resolve(collected(stderr, code));
      } catch (error) {
        reject(error);
      }
    });
  });
}

function collected(stderr, code) {
  const found = /Collected : (\d+)/.exec(stderr);
  if (code !== 0 || found === null) throw new Error(`callgrind ended with ${code}: ${stderr.slice(-2000)}`);
  return Number(found[1]);
}

/**
 * The instructions of one pass of a scenario of bench/hosts.mjs, played against the helper under callgrind:
 * (count with `many` passes − count with `few`) / (many − few).
 */
export async function perPass(work, scenario, options, few, many) {
  const counts = [];
  for (const count of [few, many]) {
    const wrap = ["valgrind", "--tool=callgrind", `--callgrind-out-file=${path.join(work, "callgrind.out")}`];
    const { stderr } = await scenario("helper", { ...options, count, wrap });
    counts.push(collected(stderr, 0));
  }
  return (counts[1] - counts[0]) / (many - few);
}

/** The instructions of one service call between two plugins, relayed by the benchmark's kernel, as `perPass` counts. */
async function perServiceCall(work, few, many) {
  const counts = [];
  for (const count of [few, many]) {
    const wrap = ["valgrind", "--tool=callgrind", `--callgrind-out-file=${path.join(work, "callgrind.out")}`];
    const { stderr } = await serviceCalls(count, 256, { wrap });
    counts.push(collected(stderr, 0));
  }
  return (counts[1] - counts[0]) / (many - few);
}

/** The counts, in instructions per pass of each path. */
export async function countInstructions({ method = "initialize" } = {}) {
  if (spawnSync("valgrind", ["--version"]).status !== 0) throw new Error("valgrind is missing: run scripts/setup.sh");
  const work = mkdtempSync(path.join(tmpdir(), "tandril-instructions-"));
  try {
    const counts = {};
    counts.hello = await callgrind(work, [hostPath(), "--group", "official"], []);
    counts.codeMode = await callgrind(work, [hostPath(), "--code-mode"], [{ run: { code: "1 + 1", tools: [] } }]);
    counts.load = await perPass(work, loadOne, {}, 1, 6);
    counts.roundTrip1 = await perPass(work, roundTrips, { method, plugins: 1, warmup: 200 }, 0, 2000);
    counts.roundTrip8 = await perPass(work, roundTrips, { method, plugins: 8, warmup: 200 }, 0, 2000);
    counts.patch = await perPass(work, patchCycle, { warmup: 2 }, 0, 10);
    counts.serviceCall = await perServiceCall(work, 0, 2000);
    // The type-stripper alone over effect's TypeScript sources, on the calling thread: one pass of the
    // loader benchmark, counting only inside the stripper, divided by the bytes it read.
    const loaderBench = path.join(path.dirname(hostPath()), "bench", "loader_bench");
    const stripped = await callgrind(
      work,
      [
        loaderBench,
        "--benchmark_filter=StripperAloneOnEffectSources",
        "--benchmark_min_time=0.000001",
        "--benchmark_format=json",
      ],
      [],
      ["--collect-atstart=no", "--toggle-collect=tandril_strip_types"],
    );
    counts.stripPerByte = stripped / effectSourceBytes();
    // A plugin's first import of a built-in module into a fresh runtime: one iteration of the runtime benchmark,
    // counting only inside the load of the plugin that imports it.
    const runtimeBench = path.join(path.dirname(hostPath()), "bench", "runtime_bench");
    const load = "--toggle-collect=tandril::(anonymous namespace)::Runtime::load(tandril::LoadSpec)";
    for (const [key, benchmark] of [
      ["importEffect", "ImportEffectIntoAFreshRuntime"],
      ["importTandrilEffect", "ImportTandrilEffectIntoAFreshRuntime"],
    ]) {
      const argv = [runtimeBench, `--benchmark_filter=^${benchmark}$`, "--benchmark_min_time=0.000001"];
      counts[key] = await callgrind(work, argv, [], ["--collect-atstart=no", load]);
    }
    return counts;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

/** The bytes of effect's TypeScript sources, as the loader benchmark reads them. */
function effectSourceBytes() {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../node_modules/effect/src");
  const listing = spawnSync(
    "find",
    [root, "-name", "*.ts", "-not", "-name", "*.d.ts", "-type", "f", "-printf", "%s\n"],
    { encoding: "utf8" },
  );
  return listing.stdout
    .trim()
    .split("\n")
    .reduce((sum, size) => sum + Number(size), 0);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const counts = await countInstructions();
  if (process.argv.includes("--json")) console.log(JSON.stringify(counts));
  else
    for (const [name, value] of Object.entries(counts))
      console.log(`${name.padEnd(16)} ${Math.round(value).toLocaleString("en")}`);
}
