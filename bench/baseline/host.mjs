// A plugin host as a team would build it on Node.js, kept only as the yardstick for our own helper:
// the same frames on standard input and output (a 4-byte little-endian length, then JSON), one
// worker thread per plugin, the plugin's module evaluated in its worker, messages relayed both ways.
// It does what the benchmarks need and nothing more: load and unload plugins, relay JSON-RPC
// messages, answer "initialize" and "tool/call" for the tools a plugin registers. No sandbox, no
// busy ceiling, no views, no TypeScript.
//
//   node bench/baseline/host.mjs
//
// Performance choices a careful team would make, so that the comparison is fair: the frames of one
// read are parsed in one pass and handed to each worker as one batch; each worker writes whole frame
// payloads as text and hands them back in batches; frames that leave in one turn of the event loop
// are written in one write.
import { Worker } from "node:worker_threads";

const FRAME_LIMIT = 64 * 1024 * 1024;
const WORKER = new URL("./worker.mjs", import.meta.url);

const plugins = new Map(); // plugin key -> { worker, inbox: [] }
let outgoing = [];
let writeScheduled = false;

function queueFrame(text) {
  outgoing.push(text);
  if (!writeScheduled) {
    writeScheduled = true;
    setImmediate(writeFrames);
  }
}

function writeFrames() {
  writeScheduled = false;
  const parts = [];
  for (const text of outgoing) {
    const body = Buffer.from(text, "utf8");
    const prefix = Buffer.allocUnsafe(4);
    prefix.writeUInt32LE(body.length, 0);
    parts.push(prefix, body);
  }
  outgoing = [];
  process.stdout.write(Buffer.concat(parts));
}

function load(spec) {
  const key = spec.plugin;
  const old = plugins.get(key);
  if (old) old.worker.terminate();
  const memoryMb = spec.limits?.memoryMb ?? 256;
  const worker = new Worker(WORKER, {
    workerData: { plugin: key, id: spec.id, entry: spec.entry, files: spec.files, grants: spec.grants ?? [] },
    resourceLimits: { maxOldGenerationSizeMb: memoryMb },
  });
  const record = { worker, inbox: [] };
  plugins.set(key, record);
  worker.on("message", (texts) => {
    for (const text of texts) queueFrame(text);
  });
  worker.on("error", (error) => {
    if (plugins.get(key) !== record) return;
    plugins.delete(key);
    queueFrame(JSON.stringify({ stopped: key, reason: "crashed", message: `${key} crashed: ${error.message}` }));
  });
}

function route(frame) {
  if (typeof frame.control === "string") {
    switch (frame.control) {
      case "load":
        return load(frame);
      case "unload": {
        const record = plugins.get(frame.plugin);
        plugins.delete(frame.plugin);
        record?.worker.terminate();
        return;
      }
      case "shutdown":
        return shutdown();
      default:
        return;
    }
  }
  if (typeof frame.plugin === "string" && frame.message !== undefined) {
    plugins.get(frame.plugin)?.inbox.push(frame.message);
  }
}

// Hands each worker the messages of one read as one batch.
function deliver() {
  for (const record of plugins.values()) {
    if (record.inbox.length === 0) continue;
    record.worker.postMessage(record.inbox);
    record.inbox = [];
  }
}

let pending = Buffer.alloc(0);
let ending = false;

process.stdin.on("data", (chunk) => {
  pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
  let at = 0;
  while (!ending && pending.length - at >= 4) {
    const size = pending.readUInt32LE(at);
    if (size > FRAME_LIMIT) {
      process.stderr.write(`baseline host: a frame of ${size} bytes\n`);
      process.exit(74);
    }
    if (pending.length - at - 4 < size) break;
    const text = pending.toString("utf8", at + 4, at + 4 + size);
    at += 4 + size;
    try {
      route(JSON.parse(text));
    } catch (error) {
      process.stderr.write(`baseline host: ${error.message}\n`);
    }
  }
  pending = pending.subarray(at);
  deliver();
});
process.stdin.on("end", shutdown);

async function shutdown() {
  if (ending) return;
  ending = true;
  process.stdin.pause();
  const workers = [...plugins.values()].map((record) => record.worker);
  plugins.clear();
  await Promise.all(workers.map((worker) => worker.terminate()));
  if (writeScheduled) writeFrames();
  process.stdout.write("", () => process.exit(0));
}

queueFrame(JSON.stringify({ hello: { sandboxed: false, platform: "linux", version: "0.1.3" } }));
