// A `models.prompt` whose events stream through `onEvent`: the kernel answers the "host/models.prompt" request with
// 10,000 "models/event" notifications written at once and then the answer; the figure is events per second from that
// write to the plugin's report that its prompt resolved after counting every event (through the frames, the
// dispatcher, the plugin's thread, the glue and the listener), and the helper's processor time per event.
//
//   node bench/model_events.mjs [events]      (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { Host } from "./hosts.mjs";

const events = Number(process.argv[2] ?? 10_000);
const ROUNDS = 5;

const PLUGIN = `export function activate(api) {
  api.on("go", async () => {
    let heard = 0;
    const answer = await api.models.prompt({ agentId: "a", prompt: "p", onEvent: () => { heard++; } });
    api.host.call("bench/done", { heard, text: answer.text });
  });
}`;

const host = new Host("helper");
await host.hello();
await host.load("m", PLUGIN, ["models.use"]);

/**
 * One prompt of `total` events; resolves with the seconds from writing the events to the plugin's report, and the
 * helper's processor time meanwhile (all its threads).
 */
function stream(total) {
  return host.until((resolve, reject) => {
    let started;
    let cpu;
    host.onMessage = (_, message) => {
      if (message.method === "host/models.prompt") {
        const { promptId } = message.params;
        started = performance.now();
        cpu = host.cpuSeconds();
        for (let i = 0; i < total; i++) {
          host.post(
            "m",
            `{"jsonrpc":"2.0","method":"models/event","params":{"promptId":"${promptId}","event":{"event":"text_delta","text":"x","i":${i}}}}`,
          );
        }
        host.post("m", { jsonrpc: "2.0", id: message.id, result: { text: "done", usage: {}, status: "completed" } });
        host.flush();
      } else if (message.method === "bench/done") {
        const seconds = (performance.now() - started) / 1e3;
        const cpuSeconds = host.cpuSeconds() - cpu;
        host.post("m", { jsonrpc: "2.0", id: message.id, result: {} });
        host.flush();
        if (message.params.heard !== total)
          reject(new Error(`the plugin heard ${message.params.heard} of ${total} events`));
        else resolve({ seconds, cpuSeconds });
      }
    };
    host.post("m", { jsonrpc: "2.0", method: "host/event", params: { event: "go" } });
    host.flush();
  });
}

await stream(2000);
const rates = [];
const cpuUs = [];
for (let round = 0; round < ROUNDS; round++) {
  const { seconds, cpuSeconds } = await stream(events);
  rates.push(events / seconds);
  cpuUs.push((cpuSeconds * 1e6) / events);
}
const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
await host.close();
console.log(
  `models.prompt, ${events} events through onEvent: ${Math.round(median(rates)).toLocaleString("en")} events/s (median of ${ROUNDS})`,
);
console.log(`helper processor time per event: ${median(cpuUs).toFixed(2)} µs`);
