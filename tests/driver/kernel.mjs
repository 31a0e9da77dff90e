// The kernel test driver: plays the kernel against the real tandril-plugin-host program.
// It starts the program, writes length-prefixed JSON frames to its standard input, reads frames from
// its standard output with time-outs, and keeps what it has seen so tests can ask for it in order.
//
//   const k = await Kernel.start(["--group", "official"]);
//   await k.frame();                        // {"hello": {...}}
//   await k.load({ plugin: "p", files: { "main.js": "..." }, entry: "main.js" });
//   const answer = await k.request("p", "tool/call", { name: "x" });
//   await k.end();                          // {code, stderr}
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const FRAME_LIMIT = 64 * 1024 * 1024;
const DEFAULT_TIMEOUT_MS = 10_000;
// The waits below catch a program that hangs, not one that is slow: the thread sanitizer's build, whose instrumented
// code runs several times slower, stretches every one of them by $TANDRIL_TEST_SLOWDOWN (tests/CMakeLists.txt).
const SLOWDOWN = Number(process.env.TANDRIL_TEST_SLOWDOWN) || 1;

/** The program under test: $TANDRIL_HOST, or build/tandril-plugin-host beside the sources. */
export function hostPath() {
  if (process.env.TANDRIL_HOST) return process.env.TANDRIL_HOST;
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
  return path.join(root, "build", "tandril-plugin-host");
}

/** The program's version, which its hello frame reports: package.json's. */
export const VERSION = JSON.parse(
  readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../package.json"), "utf8"),
).version;

/** Encodes one payload (an object, a JSON text or bytes) as a frame. */
export function encodeFrame(payload) {
  const body = Buffer.isBuffer(payload)
    ? payload
    : Buffer.from(typeof payload === "string" ? payload : JSON.stringify(payload), "utf8");
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32LE(body.length, 0);
  return Buffer.concat([prefix, body]);
}

/** Splits a byte stream into frame payloads (Buffers). */
export class FrameReader {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }
  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
    const payloads = [];
    let buffer = Buffer.concat(this.chunks, this.length);
    while (buffer.length >= 4) {
      const size = buffer.readUInt32LE(0);
      if (size > FRAME_LIMIT) throw new Error(`the host wrote a frame of ${size} bytes`);
      if (buffer.length < 4 + size) break;
      payloads.push(buffer.subarray(4, 4 + size));
      buffer = buffer.subarray(4 + size);
    }
    this.chunks = buffer.length ? [buffer] : [];
    this.length = buffer.length;
    return payloads;
  }
}

function withTimeout(promise, unscaledMs, what) {
  const ms = unscaledMs * SLOWDOWN;
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/**
 * A plugin folder's files as a load frame's `files`: relative path to text, sub-folders included; `accept`
 * (relative path, whether it is a folder) chooses which are read.
 */
export function readPluginFiles(root, prefix = "", accept = () => true) {
  const files = {};
  for (const name of readdirSync(path.join(root, prefix)).sort()) {
    const relative = prefix ? `${prefix}/${name}` : name;
    const folder = statSync(path.join(root, relative)).isDirectory();
    if (!accept(relative, folder)) continue;
    if (folder) Object.assign(files, readPluginFiles(root, relative, accept));
    else files[relative] = readFileSync(path.join(root, relative), "utf8");
  }
  return files;
}

/** Fills a load frame's defaults so tests name only what matters to them. */
export function loadFrame(spec) {
  return {
    control: "load",
    id: spec.plugin,
    entry: "main.js",
    files: {},
    viewBase: 1000,
    grants: [],
    seed: "00".repeat(32),
    ...spec,
  };
}

export class Kernel {
  /**
   * Starts the program with `args`; `options.env` adds to the environment, `options.host` names another
   * program. With `options.onFrame`, every frame goes to that function instead of being kept: for a
   * long-lived kernel (the dev kernel) that must not hold every frame it has ever seen.
   */
  static async start(args = ["--group", "official"], options = {}) {
    const kernel = new Kernel(args, options);
    await kernel.started;
    return kernel;
  }

  /** Starts the program and takes its hello frame: a kernel ready for loads. */
  static async started(args = ["--group", "official"], options = {}) {
    const kernel = await Kernel.start(args, options);
    await kernel.frame();
    return kernel;
  }

  constructor(args, options) {
    this.child = spawn(options.host ?? hostPath(), args, {
      env: { ...process.env, ...(options.env ?? {}) },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.frames = []; // parsed frames not yet taken by frame()
    this.seen = []; // every parsed frame, in order
    this.payloads = []; // the text of every frame, in order
    this.waiters = [];
    this.stderr = "";
    this.nextId = 1;
    this.logEntries = new Map(); // plugin -> "host/log" params
    this.reader = new FrameReader();
    this.onFrame = options.onFrame;
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => resolve({ code, signal }));
    });
    this.started = new Promise((resolve, reject) => {
      this.child.on("spawn", resolve);
      this.child.on("error", reject);
    });
    this.child.stdin.on("error", () => {}); // the program may end before we stop writing
    this.child.stderr.on("data", (chunk) => (this.stderr += chunk.toString("utf8")));
    this.child.stdout.on("data", (chunk) => {
      for (const payload of this.reader.push(chunk)) {
        const text = payload.toString("utf8");
        this.payloads.push(text);
        this.#accept(JSON.parse(text));
      }
    });
    this.child.stdout.on("end", () => this.#wake());
  }

  #accept(frame) {
    if (this.onFrame) return this.onFrame(frame);
    this.seen.push(frame);
    if (frame.plugin !== undefined && frame.message?.method === "host/log") {
      const list = this.logEntries.get(frame.plugin) ?? [];
      list.push(frame.message.params);
      this.logEntries.set(frame.plugin, list);
    }
    this.frames.push(frame);
    this.#wake();
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const wake of waiters) wake();
  }

  /** Resolves with the first kept frame that `match` accepts, removing it; waits up to `timeoutMs`. */
  take(match, timeoutMs = DEFAULT_TIMEOUT_MS, what = "a frame") {
    const attempt = () => {
      const index = this.frames.findIndex(match);
      if (index >= 0) return this.frames.splice(index, 1)[0];
      if (this.child.stdout.readableEnded) throw new Error(`the host ended before ${what}; stderr: ${this.stderr}`);
      return undefined;
    };
    const wait = async () => {
      for (;;) {
        const found = attempt();
        if (found !== undefined) return found;
        await new Promise((resolve) => this.waiters.push(resolve));
      }
    };
    return withTimeout(wait(), timeoutMs, what);
  }

  /** The next frame of any kind. */
  frame(timeoutMs) {
    return this.take(() => true, timeoutMs, "the next frame");
  }

  /** Waits until no frame arrives for `quietMs` and returns (and removes) every kept frame. */
  async drain(quietMs = 100) {
    let count;
    do {
      count = this.seen.length;
      await new Promise((resolve) => setTimeout(resolve, quietMs));
    } while (this.seen.length !== count);
    return this.frames.splice(0);
  }

  send(object) {
    this.sendBytes(encodeFrame(object));
  }

  sendText(text) {
    this.sendBytes(encodeFrame(text));
  }

  sendBytes(bytes) {
    this.child.stdin.write(bytes);
  }

  /** Sends a load frame with defaults filled and resolves with its loaded frame. */
  async load(spec, timeoutMs) {
    const frame = loadFrame(spec);
    this.send(frame);
    return this.take((f) => f.loaded === frame.plugin, timeoutMs, `the loaded frame of ${frame.plugin}`);
  }

  unload(plugin, reloading = false) {
    this.send({ control: "unload", plugin, reloading });
  }

  appState(state) {
    this.send({ control: "app_state", state });
  }

  shutdown() {
    this.send({ control: "shutdown" });
  }

  /** The next stopped frame for `plugin`. */
  stopped(plugin, timeoutMs) {
    return this.take((f) => f.stopped === plugin, timeoutMs, `the stopped frame of ${plugin}`);
  }

  /** The next JSON-RPC message from `plugin` that `predicate` accepts (default: any but "host/log"). */
  async message(plugin, predicate, timeoutMs) {
    const accept = predicate ?? ((m) => m.method !== "host/log");
    const frame = await this.take(
      (f) => f.plugin === plugin && f.message !== undefined && accept(f.message),
      timeoutMs,
      `a message from ${plugin}`,
    );
    return frame.message;
  }

  /** The next message from `plugin` with the given method. */
  method(plugin, name, timeoutMs) {
    return this.message(plugin, (m) => m.method === name, timeoutMs);
  }

  /** Sends a message (an object or an exact JSON text) to `plugin`. */
  post(plugin, message) {
    const text = typeof message === "string" ? message : JSON.stringify(message);
    this.sendText(`{"plugin":${JSON.stringify(plugin)},"message":${text}}`);
  }

  /** Sends a kernel->plugin request and resolves with the plugin's answer (result or error message). */
  async request(plugin, method, params, timeoutMs) {
    const id = `k${this.nextId++}`;
    const message = { jsonrpc: "2.0", id, method };
    if (params !== undefined) message.params = params;
    this.post(plugin, message);
    return this.message(plugin, (m) => m.id === id && m.method === undefined, timeoutMs);
  }

  notify(plugin, method, params) {
    const message = { jsonrpc: "2.0", method };
    if (params !== undefined) message.params = params;
    this.post(plugin, message);
  }

  answer(plugin, id, result) {
    this.post(plugin, { jsonrpc: "2.0", id, result });
  }

  answerError(plugin, id, error) {
    this.post(plugin, { jsonrpc: "2.0", id, error });
  }

  /** The "host/log" params the plugin has sent so far. */
  logs(plugin) {
    return this.logEntries.get(plugin) ?? [];
  }

  /** Waits for a "host/log" entry from `plugin` that `predicate` accepts. */
  async log(plugin, predicate = () => true, timeoutMs) {
    const message = await this.message(plugin, (m) => m.method === "host/log" && predicate(m.params), timeoutMs);
    return message.params;
  }

  /** Closes standard input and resolves with the exit status and standard error. */
  async end(timeoutMs = DEFAULT_TIMEOUT_MS) {
    this.child.stdin.end();
    return this.exit(timeoutMs);
  }

  /** Ends the program and fails unless it exited with status 0. */
  async endCleanly(timeoutMs) {
    const { code, stderr } = await this.end(timeoutMs);
    if (code !== 0) throw new Error(`the host exited with ${code}: ${stderr}`);
  }

  /** Resolves when the program exits on its own. */
  async exit(timeoutMs = DEFAULT_TIMEOUT_MS) {
    const { code, signal } = await withTimeout(this.exited, timeoutMs, "the host to exit");
    await new Promise((resolve) =>
      this.child.stderr.readableEnded ? resolve() : this.child.stderr.on("end", resolve),
    );
    return { code, signal, stderr: this.stderr };
  }

  kill() {
    this.child.kill("SIGKILL");
  }
}
