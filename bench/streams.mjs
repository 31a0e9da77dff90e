// Streams and fetch through the whole helper, the kernel played by this script off the pipes:
//   - in: the kernel feeds a 64 MiB body in 64 KiB base64 chunks, keeping at most 1 MiB unacknowledged as a kernel
//     does; the plugin reads it with `bytes()` and, separately, chunk by chunk with `for await`;
//   - out: the plugin writes 64 MiB to a child's input in 64 KiB chunks, each write awaited before the next; the kernel
//     takes each at once;
//   - fetch: one plugin awaits `net.fetch` after `net.fetch`, each answered at once (no body), for whole round trips.
// Rates are of the payload, in MB/s (10^6 bytes), timed by the kernel side from the first chunk to the plugin's report;
// beside each, the helper's processor time (all its threads) per MB, which a loaded machine disturbs less.
//
//   node bench/streams.mjs [--json]        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { FrameReader, Kernel, encodeFrame } from "../tests/driver/kernel.mjs";
import { processorSeconds } from "./hosts.mjs";

const CHUNK = 64 * 1024;
const TOTAL = 64 * 1024 * 1024;
const CHUNKS = TOTAL / CHUNK;
const WINDOW = 1024 * 1024;
const FETCHES = 5000;

const PLUGIN = `
export function activate(api) {
  api.on("in", async (e) => {
    const r = await api.net.fetch("https://bench.test/in");
    let n = 0;
    if (e.mode === "bytes") n = (await r.bytes()).length;
    else for await (const chunk of r.body) n += chunk.length;
    console.log("done " + n);
  });
  api.on("out", async () => {
    const child = await api.process.spawn("sink");
    const chunk = new Uint8Array(${CHUNK}).fill(7);
    for (let i = 0; i < ${CHUNKS}; i++) await child.stdin.write(chunk);
    console.log("done " + ${TOTAL});
  });
  api.on("fetch", async (e) => {
    for (let i = 0; i < e.count; i++) await api.net.fetch("https://bench.test/f");
    console.log("done " + e.count);
  });
}`;

/** A kernel that reads the plugin's messages straight off the pipe and hands each to `onMessage`. */
async function start() {
  const kernel = await Kernel.started(["--group", "official"]);
  const loaded = await kernel.load({
    plugin: "p",
    grants: ["net", "process"],
    limits: { memoryMb: 1024, busyMs: 60000 },
    files: { "main.js": PLUGIN },
  });
  if (loaded.error) throw new Error(loaded.error);
  const subscribe = await kernel.method("p", "host/events.subscribe");
  kernel.answer("p", subscribe.id, {});
  kernel.child.stdout.removeAllListeners("data");
  const reader = new FrameReader();
  const state = { onMessage: () => {} };
  kernel.child.stdout.on("data", (chunk) => {
    for (const payload of reader.push(chunk)) {
      const frame = JSON.parse(payload.toString("utf8"));
      if (frame.message !== undefined) state.onMessage(frame.message);
    }
  });
  const post = (message) => kernel.sendBytes(encodeFrame(`{"plugin":"p","message":${JSON.stringify(message)}}`));
  return { kernel, state, post };
}

/** Waits for the plugin's "done <n>" log line; a log at level "error" fails the run. */
function done(state, handle) {
  return new Promise((resolve, reject) => {
    state.onMessage = (message) => {
      if (message.method === "host/log") {
        if (message.params.level === "error") reject(new Error(message.params.message));
        else if (message.params.message.startsWith("done ")) resolve(Number(message.params.message.slice(5)));
        return;
      }
      handle(message);
    };
  });
}

/** The payload's rate over the wall time, and the helper's processor time per MB. */
function rates(seconds, cpuSeconds) {
  return { mbPerSecond: TOTAL / 1e6 / seconds, cpuMsPerMb: (cpuSeconds * 1e3) / (TOTAL / 1e6) };
}

async function streamIn(mode) {
  const { kernel, state, post } = await start();
  const chunkFrame = encodeFrame(
    `{"plugin":"p","message":{"jsonrpc":"2.0","method":"stream/data","params":{"stream":"in","data":"${Buffer.alloc(CHUNK, 7).toString("base64")}"}}}`,
  );
  let sent = 0;
  let unacknowledged = 0;
  let started;
  let cpu;
  const feed = () => {
    const frames = [];
    while (sent < CHUNKS && unacknowledged + CHUNK <= WINDOW) {
      frames.push(chunkFrame);
      sent++;
      unacknowledged += CHUNK;
    }
    if (sent === CHUNKS && frames.length > 0) {
      frames.push(
        encodeFrame(`{"plugin":"p","message":{"jsonrpc":"2.0","method":"stream/end","params":{"stream":"in"}}}`),
      );
    }
    if (frames.length) kernel.sendBytes(Buffer.concat(frames));
  };
  const finished = done(state, (message) => {
    if (message.method === "host/net.fetch") {
      post({ jsonrpc: "2.0", id: message.id, result: { status: 200, stream: "in" } });
      started = process.hrtime.bigint();
      cpu = processorSeconds(kernel.child.pid);
      feed();
    } else if (message.method === "host/stream.ack") {
      unacknowledged -= message.params.bytes;
      feed();
    }
  });
  post({ jsonrpc: "2.0", method: "host/event", params: { event: "in", mode } });
  const bytes = await finished;
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpuSeconds = processorSeconds(kernel.child.pid) - cpu;
  if (bytes !== TOTAL) throw new Error(`the plugin read ${bytes} bytes`);
  await kernel.end();
  return rates(seconds, cpuSeconds);
}

async function streamOut() {
  const { kernel, state, post } = await start();
  let started;
  let cpu;
  let written = 0;
  const finished = done(state, (message) => {
    if (message.method === "host/process.spawn") {
      started = process.hrtime.bigint();
      cpu = processorSeconds(kernel.child.pid);
      post({ jsonrpc: "2.0", id: message.id, result: { pid: 1, stdin: "sink" } });
    } else if (message.method === "host/stream.write") {
      const data = message.params.data;
      written += (data.length / 4) * 3 - (data.endsWith("==") ? 2 : data.endsWith("=") ? 1 : 0);
      post({ jsonrpc: "2.0", id: message.id, result: {} });
    }
  });
  post({ jsonrpc: "2.0", method: "host/event", params: { event: "out" } });
  await finished;
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpuSeconds = processorSeconds(kernel.child.pid) - cpu;
  if (written !== TOTAL) throw new Error(`the kernel took ${written} bytes`);
  await kernel.end();
  return rates(seconds, cpuSeconds);
}

async function fetches(count) {
  const { kernel, state, post } = await start();
  const finished = done(state, (message) => {
    if (message.method === "host/net.fetch")
      post({ jsonrpc: "2.0", id: message.id, result: { status: 200, headers: {} } });
  });
  const started = process.hrtime.bigint();
  post({ jsonrpc: "2.0", method: "host/event", params: { event: "fetch", count } });
  await finished;
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  await kernel.end();
  return count / seconds;
}

const inBytes = await streamIn("bytes");
const inIterated = await streamIn("for await");
const out = await streamOut();
const figures = {
  "in.bytes": inBytes.mbPerSecond,
  "in.bytes.cpuMsPerMb": inBytes.cpuMsPerMb,
  "in.forAwait": inIterated.mbPerSecond,
  "in.forAwait.cpuMsPerMb": inIterated.cpuMsPerMb,
  out: out.mbPerSecond,
  "out.cpuMsPerMb": out.cpuMsPerMb,
  fetchPerSecond: await fetches(FETCHES),
};
if (process.argv.includes("--json")) {
  console.log(JSON.stringify({ figures }));
} else {
  const line = (what, rate, cpu) =>
    console.log(
      `${what.padEnd(52)} ${rate.toFixed(0).padStart(6)} MB/s, ${cpu.toFixed(2)} ms of processor time per MB`,
    );
  line("streaming in, 64 MiB in 64 KiB chunks, bytes()", inBytes.mbPerSecond, inBytes.cpuMsPerMb);
  line("streaming in, 64 MiB in 64 KiB chunks, for await", inIterated.mbPerSecond, inIterated.cpuMsPerMb);
  line("streaming out, 64 KiB writes awaited one by one", out.mbPerSecond, out.cpuMsPerMb);
  console.log(
    `${"fetch answered at once, one plugin".padEnd(52)} ${figures.fetchPerSecond.toFixed(0).padStart(6)} round trips/s`,
  );
}
