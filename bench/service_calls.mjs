// Service calls between two plugins per second, pipelined, beside "initialize" round trips of one plugin measured in
// the same run. The consumer plugin keeps 256 calls of a provider's "echo" out; this script plays a kernel that relays
// at once: each "host/services.call" of the consumer goes to the provider as "services/call", and the provider's answer
// goes back as the answer to the consumer's request. A call thus crosses both plugins and the kernel twice, where an
// "initialize" round trip crosses one plugin once: the goal is at least half the "initialize" rate. Beside the rates,
// the helper's processor time (all its threads) per call and per round trip, which a loaded machine disturbs less.
//
//   node bench/service_calls.mjs [count]        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { fileURLToPath } from "node:url";
import { processorSeconds } from "./hosts.mjs";
import { pipeline, rate, rawPipe, startWith, stop } from "./pipe.mjs";

const count = Number(process.argv[2] ?? 50_000);
const WINDOW = 256;

const PROVIDER = `
export function activate(api) {
  const methods = { echo: { params: {}, result: {}, errors: [] } };
  api.services.provide({ name: "bench", version: "1.0.0", json: { methods, events: {} } }, { echo: (params) => params });
}`;

const CONSUMER = `
export function activate(api) {
  api.on("go", ({ count, window }) => {
    const bench = api.services.get("bench");
    let started = 0;
    let answered = 0;
    const next = () => {
      started++;
      bench.echo({ n: started }).then(done, (error) => console.error("the call failed: " + error.message));
    };
    const done = () => {
      answered++;
      if (answered === count) console.log("done");
      else if (started < count) next();
    };
    for (let i = 0; i < Math.min(window, count); i++) next();
  });
}`;

/**
 * `total` calls, `window` of them out at once: the wall and processor seconds, and the helper's standard error (where
 * `wrap`, a program the helper runs under, reports).
 */
export async function serviceCalls(total, window, { wrap } = {}) {
  const kernel = await startWith({ provider: PROVIDER, consumer: CONSUMER }, { wrap });
  const provide = await kernel.method("provider", "host/services.provide");
  kernel.answer("provider", provide.id, {});
  await kernel.request("provider", "initialize"); // the provider has its answer before any call comes
  let finish;
  const finished = new Promise((resolve, reject) => (finish = { resolve, reject }));
  const pipe = rawPipe(kernel, (plugin, message) => {
    if (plugin === "consumer" && message.method === "host/services.call") {
      const params = { ...message.params, caller: { plugin: "consumer", id: "consumer" } };
      pipe.send("provider", JSON.stringify({ jsonrpc: "2.0", id: message.id, method: "services/call", params }));
    } else if (plugin === "provider" && message.method === undefined) {
      const answer = message.error === undefined ? { result: message.result } : { error: message.error };
      pipe.send("consumer", JSON.stringify({ jsonrpc: "2.0", id: message.id, ...answer }));
    } else if (message.method === "host/log") {
      if (message.params.message === "done") finish.resolve();
      else finish.reject(new Error(`${plugin}: ${message.params.message}`));
    }
  });
  const started = process.hrtime.bigint();
  const cpu = processorSeconds(kernel.child.pid);
  if (total > 0) {
    pipe.send(
      "consumer",
      JSON.stringify({ jsonrpc: "2.0", method: "host/event", params: { event: "go", count: total, window } }),
    );
    pipe.flush();
    await finished;
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpuSeconds = processorSeconds(kernel.child.pid) - cpu;
  await stop(kernel);
  return { seconds, cpuSeconds, stderr: kernel.stderr };
}

async function initializeRoundTrips(total, window) {
  const kernel = await startWith({ p: "export function activate() {}" });
  let run;
  const pipe = rawPipe(kernel, (plugin, message) => {
    if (message.method === undefined && message.result !== undefined) run.answered();
  });
  const cpu = processorSeconds(kernel.child.pid);
  run = pipeline(total, window, (id) => pipe.send("p", `{"jsonrpc":"2.0","id":${id},"method":"initialize"}`));
  pipe.flush();
  const seconds = await run.finished;
  const cpuSeconds = processorSeconds(kernel.child.pid) - cpu;
  await stop(kernel);
  return { seconds, cpuSeconds };
}

async function main() {
  // Warm both up once, then measure them one after the other.
  await serviceCalls(Math.min(count, 2000), WINDOW);
  await initializeRoundTrips(Math.min(count, 2000), WINDOW);
  const services = await serviceCalls(count, WINDOW);
  const initialize = await initializeRoundTrips(count, WINDOW);
  const us = (run) => ((run.cpuSeconds * 1e6) / count).toFixed(1);
  console.log(
    `pipelined, ${count} calls: service calls between two plugins ${rate(count, services.seconds)},` +
      ` "initialize" round trips ${rate(count, initialize.seconds)}` +
      ` (service / initialize: ${(initialize.seconds / services.seconds).toFixed(2)}x)`,
  );
  console.log(`helper processor time: ${us(services)} us per service call, ${us(initialize)} us per "initialize"`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
