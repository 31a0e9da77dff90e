// The soak: what one helper keeps of its resources over a long life. Not part of CI (it runs for
// minutes). It plays the kernel against the built program and samples the helper's resident memory,
// address space and threads from /proc:
//   1. load/unload cycles: a plugin loaded and unloaded for good, again and again;
//   2. reloads: one plugin reloaded in place (an unload with `reloading`, then a load), again and again;
//   3. a flood: a plugin logs a million lines while the kernel does not read, then the kernel reads
//      them all and the helper idles.
// It prints one table of samples per phase and the growth after warm-up (the first tenth of a phase).
//
//   node bench/soak.mjs [cycles=10000] [reloads=10000] [flood lines=1000000]
import { readFileSync } from "node:fs";
import { Kernel } from "../tests/driver/kernel.mjs";

const [cycles = 10_000, reloads = 10_000, floodLines = 1_000_000] = process.argv.slice(2).map(Number);
const SAMPLES = 20;

// A plugin of the usual kind: a view, a command, a timer that is cleared, a log line.
const pluginFiles = {
  "main.js": `
    import { h } from "tandril";
    export function activate(api) {
      api.slot("main", () => h("text", {}, "hello"), { title: "Soak" });
      api.command({ id: "soak.hello", title: "Hello", run: () => "hello" });
      clearTimeout(setTimeout(() => {}, 60_000));
      console.log("ready");
    }`,
};

function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, "m"))[1]);
  return { rssKiB: field("VmRSS"), vszKiB: field("VmSize"), threads: field("Threads") };
}

// Frames are matched as they come and never kept, so the driver itself stays small.
class Soak {
  constructor() {
    this.waiting = [];
  }
  async start() {
    this.kernel = await Kernel.start(["--group", "official"], { onFrame: (frame) => this.#onFrame(frame) });
    await this.#next((f) => f.hello !== undefined);
    this.pid = this.kernel.child.pid;
  }
  #onFrame(frame) {
    if (frame.plugin !== undefined && frame.message?.method === "host/log") this.logs = (this.logs ?? 0) + 1;
    // A kernel answers what it is asked (the subscription each load makes); one that never did would
    // leave every request pending in the plugin, which is the plugin's memory, not a leak.
    if (frame.plugin !== undefined && frame.message?.id !== undefined && frame.message.method !== undefined) {
      this.kernel.answer(frame.plugin, frame.message.id, {});
    }
    const index = this.waiting.findIndex((w) => w.match(frame));
    if (index >= 0) this.waiting.splice(index, 1)[0].resolve(frame);
  }
  #next(match) {
    return new Promise((resolve) => this.waiting.push({ match, resolve }));
  }
  async load(plugin, spec = {}) {
    const loaded = this.#next((f) => f.loaded === plugin);
    this.kernel.send({
      control: "load",
      plugin,
      id: plugin,
      entry: "main.js",
      files: pluginFiles,
      viewBase: 1000,
      grants: [],
      limits: { memoryMb: 64, busyMs: 60_000 },
      appState: {},
      seed: null,
      dataDir: "/tmp",
      ...spec,
    });
    const frame = await loaded;
    if (frame.error !== null) throw new Error(`${plugin}: ${frame.error}`);
  }
  unload(plugin, reloading = false) {
    this.kernel.send({ control: "unload", plugin, reloading });
  }
  async logsFrom(count) {
    while ((this.logs ?? 0) < count) await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function phase(name, rounds, step) {
  if (rounds <= 0) return;
  const rows = [];
  const every = Math.max(1, Math.floor(rounds / SAMPLES));
  for (let round = 1; round <= rounds; round++) {
    await step(round);
    if (round % every === 0 || round === rounds) rows.push({ round, ...sample(soak.pid) });
  }
  const warm = rows.find((row) => row.round >= rounds / 10) ?? rows[0];
  const last = rows[rows.length - 1];
  console.log(`\n${name}: ${rounds} rounds`);
  console.log("| round | resident KiB | address space KiB | threads |");
  console.log("|---:|---:|---:|---:|");
  for (const row of rows) console.log(`| ${row.round} | ${row.rssKiB} | ${row.vszKiB} | ${row.threads} |`);
  console.log(
    `growth after warm-up (round ${warm.round} to ${last.round}): resident ${last.rssKiB - warm.rssKiB} KiB, ` +
      `address space ${last.vszKiB - warm.vszKiB} KiB, threads ${last.threads - warm.threads}`,
  );
}

const soak = new Soak();
await soak.start();
console.log(`start: ${JSON.stringify(sample(soak.pid))}`);

await phase("load/unload cycles", cycles, async (round) => {
  const plugin = `cycle${round % 2}`;
  await soak.load(plugin);
  soak.unload(plugin);
});

if (reloads > 0) {
  await soak.load("reloaded");
  await phase("reloads", reloads, async () => {
    soak.unload("reloaded", true);
    await soak.load("reloaded");
  });
  soak.unload("reloaded");
}

if (floodLines > 0) {
  // The kernel stops reading while the plugin floods, so the frames back up inside the helper; then it
  // reads them all, and the helper idles.
  const before = sample(soak.pid);
  const flood = `export function activate() { for (let i = 0; i < ${floodLines}; i++) console.log("line " + i) }`;
  const logsBefore = soak.logs ?? 0;
  soak.kernel.child.stdout.pause();
  const loaded = soak.load("flood", { files: { "main.js": flood }, limits: { memoryMb: 1024, busyMs: 600_000 } });
  let peak = before;
  for (let previous = -1; peak.rssKiB !== previous;) {
    previous = peak.rssKiB;
    await new Promise((resolve) => setTimeout(resolve, 1000));
    peak = sample(soak.pid);
  }
  soak.kernel.child.stdout.resume();
  await loaded;
  await soak.logsFrom(logsBefore + floodLines);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const drained = sample(soak.pid);
  soak.unload("flood");
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const unloaded = sample(soak.pid);
  console.log(`\nflood of ${floodLines} log lines queued while the kernel did not read, then read:`);
  console.log(
    `resident before ${before.rssKiB} KiB, at the peak ${peak.rssKiB} KiB, ` +
      `drained and 2 s idle ${drained.rssKiB} KiB, the plugin unloaded ${unloaded.rssKiB} KiB`,
  );
}

await soak.kernel.endCleanly(30_000);
