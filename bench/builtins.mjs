// Importing the built-in modules, beside a fresh Node.js worker in one run: how long a plugin's first import of
// "effect/Effect", "effect/Stream", "zod" and "tandril/effect" takes in a fresh runtime (each sample a new plugin,
// timed inside it with `performance.now()` around `await import()`), the same imports timed in a new worker thread of
// this Node.js process, and the resident memory an import of "effect/Effect" adds to each plugin (20 plugins that
// import it against 20 that do not, in one helper).
//
// "tandril/effect" has no Node.js counterpart: beside it stands the import of the effect modules and zod it builds on.
//
//   node bench/builtins.mjs [--json] [--samples N]      (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { Worker } from "node:worker_threads";
import { Host } from "./hosts.mjs";

const args = process.argv.slice(2);
const samples = Number(args[args.indexOf("--samples") + 1] ?? 7) || 7;
const MEMORY_PLUGINS = 20;

/** What each measured import loads, in the helper and in Node.js. */
export const IMPORTS = [
  { name: "effect/Effect", helper: ["effect/Effect"], node: ["effect/Effect"] },
  { name: "effect/Stream", helper: ["effect/Stream"], node: ["effect/Stream"] },
  { name: "zod", helper: ["zod"], node: ["zod"] },
  {
    name: "tandril/effect",
    helper: ["tandril/effect"],
    node: [
      "effect/Effect",
      "effect/Layer",
      "effect/ManagedRuntime",
      "effect/Scope",
      "effect/Stream",
      "effect/Queue",
      "effect/Option",
      "effect/Fiber",
      "effect/Exit",
      "effect/Cause",
      "effect/Data",
      "effect/Context",
      "zod",
    ],
  },
];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A plugin that imports `specifiers` when activated and tells the kernel how long that took. */
function importingPlugin(specifiers) {
  return `export async function activate(api) {
  const started = performance.now();
  await Promise.all(${JSON.stringify(specifiers)}.map((specifier) => import(specifier)));
  api.host.call("bench/imported", { ms: performance.now() - started });
}`;
}

async function helperImports(host, specifiers, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const plugin = `import-${host.loads++}`;
    const reported = host.until((resolve) => {
      host.onMessage = (from, message) => {
        if (from === plugin && message?.method === "bench/imported") resolve(message.params.ms);
      };
    });
    await host.load(plugin, importingPlugin(specifiers));
    times.push(await reported);
    host.send({ control: "unload", plugin });
    host.flush();
  }
  return median(times);
}

async function helperMemory(host) {
  const added = async (text, prefix) => {
    await sleep(300);
    const before = host.residentBytes();
    for (let i = 0; i < MEMORY_PLUGINS; i++) await host.load(`${prefix}-${i}`, text);
    await sleep(300);
    return (host.residentBytes() - before) / MEMORY_PLUGINS;
  };
  const empty = await added("export function activate() {}", "empty");
  const effect = await added(
    "import * as Effect from 'effect/Effect';\nexport function activate() { Effect.void; }",
    "effect",
  );
  return (effect - empty) / (1024 * 1024);
}

function nodeImport(specifiers) {
  const code = `
const { parentPort } = require("node:worker_threads");
const started = performance.now();
Promise.all(${JSON.stringify(specifiers)}.map((specifier) => import(specifier))).then(() => parentPort.postMessage(performance.now() - started));`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(code, { eval: true });
    worker.once("message", (ms) => {
      resolve(ms);
      worker.terminate();
    });
    worker.once("error", reject);
  });
}

async function nodeImports(specifiers, count) {
  const times = [];
  for (let i = 0; i < count; i++) times.push(await nodeImport(specifiers));
  return median(times);
}

async function main() {
  const figures = {};
  const host = new Host("helper");
  host.loads = 0;
  await host.hello();
  await host.load("warm", importingPlugin(["effect/Effect"]));
  for (const { name, helper, node } of IMPORTS) {
    figures[`${name}.helper.ms`] = await helperImports(host, helper, samples);
    figures[`${name}.node.ms`] = await nodeImports(node, samples);
  }
  host.onMessage = null;
  figures["effect/Effect.helper.mibPerPlugin"] = await helperMemory(host);
  await host.close();
  if (args.includes("--json")) {
    console.log(JSON.stringify({ figures }));
    return;
  }
  for (const { name } of IMPORTS) {
    const ours = figures[`${name}.helper.ms`];
    const theirs = figures[`${name}.node.ms`];
    console.log(
      `import ${name}: helper ${ours.toFixed(2)} ms, node worker ${theirs.toFixed(1)} ms (${(theirs / ours).toFixed(1)}x)`,
    );
  }
  console.log(
    `resident memory added per plugin by effect/Effect: ${figures["effect/Effect.helper.mibPerPlugin"].toFixed(3)} MiB`,
  );
}

await main();
