// What a change costs at start, at an empty plugin's load and in idle memory: two builds of the helper measured
// side by side, their runs interleaved so that a burst of load on this shared machine falls on both. Each figure
// comes from the suite's own benchmarks: start to hello and peak memory at start from process_bench, the load of an
// empty plugin and the memory per idle plugin from hosts.mjs, and with --instructions the instructions of start
// and of one load under callgrind (bench/instructions.mjs), which load on the machine cannot disturb.
//
//   node bench/before_after.mjs <helper before> <helper after> [--runs N] [--instructions]
//
// Both helpers should be Release builds (bench/run.sh makes one in build-bench; build the other commit in its
// own folder). process_bench is taken from beside the second helper.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { hundred, loadOne } from "./hosts.mjs";
import { callgrind, perPass } from "./instructions.mjs";

const args = process.argv.slice(2);
const [before, after] = args;
if (!before || !after)
  throw new Error("usage: node bench/before_after.mjs <helper before> <helper after> [--runs N] [--instructions]");
const runs = Number(args[args.indexOf("--runs") + 1] ?? 5) || 5;
const processBench = path.join(path.dirname(after), "bench", "process_bench");

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Start to hello (wall and processor ms, medians) and peak resident memory at start (MiB), from process_bench. */
function start(helper) {
  const result = spawnSync(
    processBench,
    ["--benchmark_filter=StartToHelloHelper", "--benchmark_min_time=0.3", "--benchmark_format=json"],
    {
      env: { ...process.env, TANDRIL_HOST: helper },
      encoding: "utf8",
    },
  );
  if (result.status !== 0) throw new Error(`process_bench: ${result.stderr}`);
  const [entry] = JSON.parse(result.stdout).benchmarks;
  return { startMs: entry.median_ms, startCpuMs: entry.child_cpu_ms, startPeakMib: entry.max_rss_MiB };
}

/** One run of every figure against one helper. */
async function once(helper) {
  process.env.TANDRIL_HOST = helper;
  const loaded = (await loadOne("helper")).figures;
  const idle = (await hundred("helper")).figures;
  return {
    ...start(helper),
    loadMs: loaded.ms,
    loadCpuMs: loaded.cpuMs,
    idleMibPerPlugin: idle.mibPerPlugin,
    baseMib: idle.baseMib,
  };
}

const records = { before: [], after: [] };
for (let run = 0; run < runs; run++) {
  for (const [name, helper] of run % 2 === 0
    ? [
        ["before", before],
        ["after", after],
      ]
    : [
        ["after", after],
        ["before", before],
      ]) {
    records[name].push(await once(helper));
  }
  process.stderr.write(`run ${run + 1} of ${runs}\n`);
}

const figures = {};
for (const name of ["before", "after"]) {
  figures[name] = {};
  for (const key of Object.keys(records[name][0]))
    figures[name][key] = median(records[name].map((record) => record[key]));
}

if (args.includes("--instructions")) {
  const work = mkdtempSync(path.join(tmpdir(), "tandril-before-after-"));
  try {
    for (const [name, helper] of [
      ["before", before],
      ["after", after],
    ]) {
      process.env.TANDRIL_HOST = helper;
      figures[name].helloInstructions = await callgrind(work, [helper, "--group", "official"], []);
      figures[name].loadInstructions = await perPass(work, loadOne, {}, 1, 6);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

console.log(
  `${"figure (median of runs)".padEnd(28)} ${"before".padStart(14)} ${"after".padStart(14)} ${"change".padStart(9)}`,
);
for (const key of Object.keys(figures.after)) {
  const [was, is] = [figures.before[key], figures.after[key]];
  const digits = key.endsWith("Instructions") ? 0 : 3;
  const change = `${is >= was ? "+" : ""}${(((is - was) / was) * 100).toFixed(1)}%`;
  console.log(
    `${key.padEnd(28)} ${was.toFixed(digits).padStart(14)} ${is.toFixed(digits).padStart(14)} ${change.padStart(9)}`,
  );
}
