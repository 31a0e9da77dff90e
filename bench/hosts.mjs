// Our helper beside the Node.js baseline host (bench/baseline/host.mjs), driven through the same frames,
// side by side in one run: loading one plugin, loading 100 plugins at once (time and resident memory per
// plugin), request/answer round trips with 1 and with 8 plugins, and (the helper only: the baseline has no
// views) one "ui/patch" cycle of a 1,000-node view. Beside each wall time, the host process's own
// processor time (its threads' run time, from /proc), which a loaded machine disturbs less.
//
//   node bench/hosts.mjs [--json]         (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
//
// Every figure is one run's; bench/run.mjs runs this several times and takes medians.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { FrameReader, encodeFrame, hostPath } from "../tests/driver/kernel.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const HOSTS = {
  helper: () => [hostPath(), ["--group", "official"]],
  baseline: () => [process.execPath, [`${here}baseline/host.mjs`]],
};

/** The same plugin texts for both hosts. */
export const PLUGINS = {
  empty: "export function activate() {}",
  // Registers its tool where the API has tools: until the helper's plugin API offers them, round trips use
  // "initialize", which the glue answers itself (see `roundTripMethod`).
  echo: "export function activate(api) { api.tools?.register({ name: 'echo', description: 'answers with its input', run: (input) => input }); }",
};

/** The request of the round-trip benchmark and the test of its answer, for "tool/call" or "initialize". */
const ROUND_TRIPS = {
  "tool/call": {
    request: (id) =>
      `{"jsonrpc":"2.0","id":${id},"method":"tool/call","params":{"name":"echo","input":{"n":${id}},"context":{}}}`,
    answered: (message) => message.result?.structuredContent?.n === message.id,
  },
  initialize: {
    request: (id) => `{"jsonrpc":"2.0","id":${id},"method":"initialize"}`,
    answered: (message) => message.result !== undefined && message.error === undefined,
  },
};

// A view of 1,000 nodes: the root, a heading, a counter text, its button, a footer, and 199 rows of five
// nodes (a keyed div with a label, a badge, a button and an icon). A click renders the whole tree again;
// the diff finds one changed text.
PLUGINS.view = `
function row(i) {
  return { type: "div", key: "r" + i, display: "flex", gap: 4, children: [
    { type: "text", text: "row " + i, style: "body" },
    { type: "badge", text: String(i % 7), variant: "info" },
    { type: "button", label: "open", onClick: () => {} },
    { type: "icon", name: "chevron" } ] };
}
function render(ctx) {
  const count = ctx.state.count ?? 0;
  const rows = [];
  for (let i = 0; i < 199; i++) rows.push(row(i));
  return { type: "div", children: [
    { type: "heading", text: "rows" },
    { type: "text", text: "clicked " + count + " times" },
    { type: "button", label: "add one", onClick: () => { ctx.state.count = count + 1; ctx.update(); } },
    ...rows,
    { type: "text", text: "the end", style: "caption" } ] };
}
export function activate(api) { api.slot("main", render); }
`;

function loadFrame(plugin, text, grants = []) {
  return {
    control: "load",
    plugin,
    id: plugin,
    entry: "main.js",
    files: { "main.js": text },
    viewBase: 1000,
    grants,
    seed: "00".repeat(32),
  };
}

/**
 * One host process, played by a lean kernel: every frame is parsed, and nothing is kept that is not asked for.
 * `options.wrap` runs the host under another program (valgrind, for bench/instructions.mjs); its standard
 * error is then kept in `stderr`.
 */
/**
 * The processor time of a process's threads so far, in seconds, to the nanosecond (/proc/<pid>/stat counts in 10 ms
 * ticks). A thread that ends between two readings takes its time with it; the threads of the scenarios measured
 * here live until the host ends.
 */
export function processorSeconds(pid) {
  let nanoseconds = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      nanoseconds += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return nanoseconds / 1e9;
}

export class Host {
  constructor(kind, options = {}) {
    const [command, args] = HOSTS[kind]();
    const argv = [...(options.wrap ?? []), command, ...args];
    this.kind = kind;
    this.child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", options.wrap ? "pipe" : "inherit"] });
    this.stderr = "";
    this.child.stderr?.on("data", (chunk) => (this.stderr += chunk));
    this.stderrEnded = this.child.stderr
      ? new Promise((resolve) => this.child.stderr.on("end", resolve))
      : Promise.resolve();
    this.reader = new FrameReader();
    this.loaded = new Map(); // plugin -> loaded frame not yet taken; "" -> the hello frame
    this.waiters = [];
    this.failure = null;
    this.onMessage = null; // (plugin, message) for every message but the ones handled here
    this.batch = [];
    this.child.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.child.stdout.on("data", (chunk) => {
      try {
        for (const payload of this.reader.push(chunk)) this.#accept(JSON.parse(payload.toString("utf8")));
      } catch (error) {
        this.fail(error);
      }
      this.flush();
    });
    this.child.stdout.on("end", () => this.fail(new Error(`${kind} ended its output`)));
  }

  /** Makes every wait fail from now on: a benchmark that cannot finish must not hang the suite. */
  fail(error) {
    this.failure ??= error;
    this.#wake();
    this.onFailure?.(this.failure);
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const wake of waiters) wake();
  }

  #accept(frame) {
    if (frame.hello !== undefined || frame.loaded !== undefined) {
      this.loaded.set(frame.hello !== undefined ? "" : frame.loaded, frame);
      return this.#wake();
    }
    if (frame.stopped !== undefined) throw new Error(`${this.kind}: ${JSON.stringify(frame)}`);
    const message = frame.message;
    if (message?.method === "host/events.subscribe")
      return this.post(frame.plugin, { jsonrpc: "2.0", id: message.id, result: {} });
    if (message?.method === "host/log") {
      if (message.params?.level === "error") throw new Error(`${this.kind}: ${message.params.message}`);
      return;
    }
    this.onMessage?.(frame.plugin, message);
  }

  /** Frames written while one chunk of output is read leave together, in one write, as a kernel's would. */
  send(payload) {
    this.batch.push(encodeFrame(payload));
  }

  post(plugin, message) {
    this.send(
      `{"plugin":${JSON.stringify(plugin)},"message":${typeof message === "string" ? message : JSON.stringify(message)}}`,
    );
  }

  flush() {
    if (this.batch.length === 0) return;
    this.child.stdin.write(this.batch.length === 1 ? this.batch[0] : Buffer.concat(this.batch));
    this.batch = [];
  }

  async take(key) {
    for (;;) {
      const frame = this.loaded.get(key);
      if (frame !== undefined) {
        this.loaded.delete(key);
        return frame;
      }
      if (this.failure) throw this.failure;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  hello() {
    return this.take("");
  }

  async load(plugin, text, grants) {
    this.send(loadFrame(plugin, text, grants));
    this.flush();
    const frame = await this.take(plugin);
    if (frame.error !== null) throw new Error(`${this.kind} could not load ${plugin}: ${frame.error}`);
    return frame;
  }

  /** Resolves once `settled(resolve, reject)` has called one of them, or rejects when the host fails. */
  until(settled) {
    return new Promise((resolve, reject) => {
      if (this.failure) return reject(this.failure);
      this.onFailure = reject;
      settled(resolve, reject);
    });
  }

  /** The processor time of the host's threads so far, in seconds (see `processorSeconds`). */
  cpuSeconds() {
    return processorSeconds(this.child.pid);
  }

  residentBytes() {
    const status = readFileSync(`/proc/${this.child.pid}/status`, "utf8");
    return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
  }

  async close() {
    this.onFailure = null;
    this.failure ??= new Error("closed");
    this.send({ control: "shutdown" });
    this.flush();
    this.child.stdin.end();
    const code = await this.exited;
    await this.stderrEnded;
    if (code !== 0) throw new Error(`${this.kind} ended with ${code}: ${this.stderr.slice(-2000)}`);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Each scenario below takes the host's kind and `options`: `count` (how often the measured step is taken)
// and `wrap` (see Host); it returns its figures and the host's standard error when wrapped.

/** Loads of an empty plugin one after the other (each a new plugin), after one that warms the host up. */
export async function loadOne(kind, { count = 20, wrap } = {}) {
  const host = new Host(kind, { wrap });
  await host.hello();
  await host.load("warm", PLUGINS.empty);
  const times = [];
  const cpu = host.cpuSeconds();
  for (let i = 0; i < count; i++) {
    const started = now();
    await host.load(`p${i}`, PLUGINS.empty);
    times.push(now() - started);
  }
  const cpuMs = ((host.cpuSeconds() - cpu) * 1e3) / count;
  await host.close();
  return { figures: { ms: median(times), cpuMs }, stderr: host.stderr };
}

/** 100 echo plugins in one write; the memory is read once the host has been quiet for a moment. */
export async function hundred(kind, { count = 100, wrap } = {}) {
  const host = new Host(kind, { wrap });
  await host.hello();
  await sleep(300);
  const before = host.residentBytes();
  const cpu = host.cpuSeconds();
  const started = now();
  for (let i = 0; i < count; i++) host.send(loadFrame(`p${i}`, PLUGINS.echo, ["tools.provide"]));
  host.flush();
  for (let i = 0; i < count; i++) {
    const frame = await host.take(`p${i}`);
    if (frame.error !== null) throw new Error(`${kind}: ${frame.error}`);
  }
  const totalMs = now() - started;
  const cpuMs = (host.cpuSeconds() - cpu) * 1e3;
  await sleep(500);
  const mibPerPlugin = (host.residentBytes() - before) / count / (1024 * 1024);
  await host.close();
  return { figures: { totalMs, cpuMs, mibPerPlugin, baseMib: before / (1024 * 1024) }, stderr: host.stderr };
}

/**
 * Requests of `method` ("tool/call" or "initialize"), up to `window` out at once, spread over `plugins`
 * plugins in turn; `warmup` round trips first.
 */
export async function roundTrips(
  kind,
  { method, plugins = 1, count = 30_000, warmup = 2000, window = 256, wrap } = {},
) {
  const host = new Host(kind, { wrap });
  await host.hello();
  for (let i = 0; i < plugins; i++) await host.load(`e${i}`, PLUGINS.echo, ["tools.provide"]);
  const { request, answered: isAnswer } = ROUND_TRIPS[method];
  let next = 1; // ids keep counting across the warm-up and the measured run
  const run = (total) =>
    host.until((resolve, reject) => {
      if (total === 0) return resolve();
      const last = next + total - 1;
      let answered = 0;
      const ask = () => {
        const id = next++;
        host.post(`e${id % plugins}`, request(id));
      };
      host.onMessage = (plugin, message) => {
        if (message.id === undefined || message.method !== undefined) return;
        if (!isAnswer(message)) return reject(new Error(`${kind}: ${JSON.stringify(message)}`));
        if (++answered === total) return resolve();
        if (next <= last) ask();
      };
      while (next <= last && next - (last - total) <= window) ask();
      host.flush();
    });
  await run(warmup);
  const cpu = host.cpuSeconds();
  const started = now();
  await run(count);
  const seconds = (now() - started) / 1e3;
  const cpuUs = count ? ((host.cpuSeconds() - cpu) * 1e6) / count : 0;
  await host.close();
  return { figures: { perSecond: count / seconds, cpuUs }, stderr: host.stderr };
}

/** "tool/call" once the helper's echo plugin answers it with its input, else "initialize". */
export async function roundTripMethod() {
  const host = new Host("helper");
  await host.hello();
  await host.load("e", PLUGINS.echo, ["tools.provide"]);
  const answer = await host.until((resolve) => {
    host.onMessage = (_, message) => message.id === 1 && resolve(message);
    host.post("e", ROUND_TRIPS["tool/call"].request(1));
    host.flush();
  });
  await host.close();
  return ROUND_TRIPS["tool/call"].answered(answer) ? "tool/call" : "initialize";
}

/** Click, then wait for the patch: from the "ui/event" request written to the "ui/patch" read. */
export async function patchCycle(kind = "helper", { count = 100, warmup = 5, wrap } = {}) {
  const host = new Host(kind, { wrap });
  await host.hello();
  const first = host.until(
    (resolve) => (host.onMessage = (_, message) => message.method === "ui/patch" && resolve(message.params)),
  );
  await host.load("view", PLUGINS.view);
  const patch = await first;
  const nodes = patch.ops.filter((op) => op.op === "create");
  const button = nodes.find((op) => op.type === "button" && op.props.label === "add one");
  if (nodes.length !== 1000 || button === undefined) throw new Error(`the view drew ${nodes.length} nodes`);
  let seq = 0;
  const click = () =>
    host.until((resolve, reject) => {
      let patched = false;
      let answered = false;
      host.onMessage = (_, message) => {
        if (message.method === "ui/patch") {
          const ops = message.params.ops;
          if (ops.length !== 1 || ops[0].op !== "setText")
            return reject(new Error(`unexpected patch ${JSON.stringify(ops)}`));
          patched = true;
        } else if (message.id === `c${seq}`) {
          if (message.result?.handled !== true)
            return reject(new Error(`unexpected answer ${JSON.stringify(message)}`));
          answered = true;
        }
        if (patched && answered) resolve();
      };
      seq++;
      const params = { view: patch.view, node: button.id, event: "onClick", payload: null, seq };
      host.post("view", { jsonrpc: "2.0", id: `c${seq}`, method: "ui/event", params });
      host.flush();
    });
  for (let i = 0; i < warmup; i++) await click();
  const times = [];
  const cpu = host.cpuSeconds();
  for (let i = 0; i < count; i++) {
    const started = now();
    await click();
    times.push(now() - started);
  }
  const cpuMs = count ? ((host.cpuSeconds() - cpu) * 1e3) / count : 0;
  await host.close();
  return { figures: { ms: count ? median(times) : 0, cpuMs }, stderr: host.stderr };
}

/** One run of every benchmark here: the round trips' method and a flat record of figures, helper and baseline in turn. */
export async function measure({ roundTripCount = 30_000 } = {}) {
  const figures = {};
  const put = (prefix, { figures: record }) => {
    for (const [name, value] of Object.entries(record)) figures[`${prefix}.${name}`] = value;
  };
  for (const kind of ["helper", "baseline"]) put(`load.${kind}`, await loadOne(kind));
  for (const kind of ["helper", "baseline"]) put(`hundred.${kind}`, await hundred(kind));
  const method = await roundTripMethod();
  for (const plugins of [1, 8]) {
    for (const kind of ["helper", "baseline"]) {
      put(`rt${plugins}.${kind}`, await roundTrips(kind, { method, plugins, count: roundTripCount }));
    }
  }
  put("patch.helper", await patchCycle("helper"));
  return { method, figures };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { method, figures } = await measure();
  if (process.argv.includes("--json")) {
    console.log(JSON.stringify({ method, figures }));
  } else {
    console.log(`round trips: ${method}`);
    for (const [name, value] of Object.entries(figures)) console.log(`${name.padEnd(36)} ${value.toFixed(3)}`);
  }
}
