// Kernel request to plugin answer, round trips per second, through the whole helper beside the same work through a
// Node.js worker thread, measured side by side in one run. The request is "initialize", whose handler answers {} at
// once. Both sides get the request as JSON text, parse it, answer with JSON text, and the kernel side parses every
// answer and matches it by id.
//
//   node bench/rpc_round_trip.mjs [count]        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
//
// Two ways of driving each: "pipelined" keeps up to 256 requests out at once (throughput), "one at a time" waits for
// each answer before the next request (latency through the threads and pipes). Requests made while one batch of
// answers is read leave together, in one write to the helper's pipe or one message to the worker.
import { Worker } from "node:worker_threads";
import { Kernel, encodeFrame } from "../tests/driver/kernel.mjs";
import { pipeline } from "./pipe.mjs";

const count = Number(process.argv[2] ?? 200_000);
const WINDOW = 256;

async function helperRoundTrips(total, window) {
  const kernel = await Kernel.start(["--group", "official"]);
  await kernel.frame();
  const loaded = await kernel.load({ plugin: "p", files: { "main.js": "export function activate() {}" } });
  if (loaded.error) throw new Error(loaded.error);
  const subscribe = await kernel.method("p", "host/events.subscribe");
  kernel.answer("p", subscribe.id, {});

  // Read frames straight off the pipe: the driver's own reader keeps every frame, which would measure the driver.
  kernel.child.stdout.removeAllListeners("data");
  let pending = Buffer.alloc(0);
  let expected = 1;
  let run;
  // Requests made while one chunk of answers is read leave together, in one write, as a kernel would write them.
  let batch = [];
  kernel.child.stdout.on("data", (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let at = 0;
    while (pending.length - at >= 4) {
      const size = pending.readUInt32LE(at);
      if (pending.length - at - 4 < size) break;
      const frame = JSON.parse(pending.toString("utf8", at + 4, at + 4 + size));
      at += 4 + size;
      const message = frame.message;
      if (message?.id === undefined || message.method !== undefined) continue;
      if (message.id !== expected++ || message.result === undefined)
        throw new Error(`unexpected answer ${JSON.stringify(frame)}`);
      run.answered();
    }
    pending = pending.subarray(at);
    flush();
  });
  const flush = () => {
    if (batch.length) kernel.child.stdin.write(Buffer.concat(batch));
    batch = [];
  };
  const write = (id) =>
    batch.push(encodeFrame(`{"plugin":"p","message":{"jsonrpc":"2.0","id":${id},"method":"initialize"}}`));
  run = pipeline(total, window, write);
  flush();
  const seconds = await run.finished;
  kernel.shutdown();
  await kernel.exit();
  return seconds;
}

// The worker gets the requests of one batch in one message and answers them in one, as the pipes coalesce frames
// for the helper; each request is still parsed, dispatched and answered on its own.
const WORKER = `
const { parentPort } = require("node:worker_threads");
const handlers = new Map([["initialize", () => ({})]]);
parentPort.on("message", (texts) => {
  const answers = [];
  for (const text of texts) {
    const message = JSON.parse(text);
    const result = handlers.get(message.method)(message.params ?? {}, message.id);
    answers.push(JSON.stringify({ jsonrpc: "2.0", id: message.id, result }));
  }
  parentPort.postMessage(answers);
});`;

async function workerRoundTrips(total, window) {
  const worker = new Worker(WORKER, { eval: true });
  let expected = 1;
  let run;
  let batch = [];
  const flush = () => {
    if (batch.length) worker.postMessage(batch);
    batch = [];
  };
  worker.on("message", (answers) => {
    for (const text of answers) {
      const message = JSON.parse(text);
      if (message.id !== expected++ || message.result === undefined) throw new Error(`unexpected answer ${text}`);
      run.answered();
    }
    flush();
  });
  const write = (id) => batch.push(JSON.stringify({ jsonrpc: "2.0", id, method: "initialize" }));
  run = pipeline(total, window, write);
  flush();
  const seconds = await run.finished;
  await worker.terminate();
  return seconds;
}

const rate = (n, seconds) => `${Math.round(n / seconds).toLocaleString("en")}/s`;
for (const [mode, window, n] of [
  ["pipelined", WINDOW, count],
  ["one at a time", 1, Math.max(1, Math.floor(count / 10))],
]) {
  // Warm both up once, then measure.
  await helperRoundTrips(Math.min(n, 2000), window);
  await workerRoundTrips(Math.min(n, 2000), window);
  const helper = await helperRoundTrips(n, window);
  const worker = await workerRoundTrips(n, window);
  console.log(
    `${mode}, ${n} round trips: helper ${rate(n, helper)}, node worker thread ${rate(n, worker)}` +
      ` (helper / worker: ${(worker / helper).toFixed(2)}x)`,
  );
}
