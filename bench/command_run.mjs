// "command/run" requests answered per second by one plugin, pipelined (up to 256 out): the glue looks the command up,
// starts its `run` with the API object without waiting for it, and answers {}. Beside the rate, the helper's processor
// time (all its threads) per request.
//
//   node bench/command_run.mjs [count]        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { processorSeconds } from "./hosts.mjs";
import { pipeline, rate, rawPipe, startWith, stop } from "./pipe.mjs";

const count = Number(process.argv[2] ?? 100_000);
const WINDOW = 256;

const PLUGIN = `
let runs = 0;
export function activate(api) {
  api.command({ id: "bench.count", title: "Count", run: () => { runs++; } });
}`;

async function commandRuns(total, window) {
  const kernel = await startWith({ p: PLUGIN });
  let run;
  const pipe = rawPipe(kernel, (plugin, message) => {
    if (message.method !== undefined) return;
    if (message.result === undefined) throw new Error(`unexpected answer ${JSON.stringify(message)}`);
    run.answered();
  });
  const request = (id) => `{"jsonrpc":"2.0","id":${id},"method":"command/run","params":{"id":"bench.count"}}`;
  const cpu = processorSeconds(kernel.child.pid);
  run = pipeline(total, window, (id) => pipe.send("p", request(id)));
  pipe.flush();
  const seconds = await run.finished;
  const cpuSeconds = processorSeconds(kernel.child.pid) - cpu;
  await stop(kernel);
  return { seconds, cpuSeconds };
}

await commandRuns(Math.min(count, 2000), WINDOW);
const { seconds, cpuSeconds } = await commandRuns(count, WINDOW);
console.log(
  `pipelined, ${count} requests: "command/run" answered ${rate(count, seconds)};` +
    ` helper processor time ${((cpuSeconds * 1e6) / count).toFixed(1)} us per request`,
);
