// "tool/call" of a tool that answers with its input, round trips per second from one plugin, pipelined (up to 256
// requests out), beside the "initialize" round trip that the glue answers itself, measured the same way in the same
// run: what running a plugin's tool adds to a JSON-RPC round trip through the helper. The two alternate, each in a
// fresh helper, and each figure is the better of its rounds. Beside the rates, the helper's processor time per round
// trip (all its threads), which a loaded machine disturbs less.
//
//   node bench/tool_calls.mjs [count]        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { roundTrips } from "./hosts.mjs";

const count = Number(process.argv[2] ?? 50_000);
const ROUNDS = 2;

const best = { initialize: { perSecond: 0, cpuUs: Infinity }, "tool/call": { perSecond: 0, cpuUs: Infinity } };
for (let round = 0; round < ROUNDS; round++) {
  for (const method of ["initialize", "tool/call"]) {
    const { figures } = await roundTrips("helper", { method, count });
    best[method].perSecond = Math.max(best[method].perSecond, figures.perSecond);
    best[method].cpuUs = Math.min(best[method].cpuUs, figures.cpuUs);
  }
}
const tool = best["tool/call"];
const initialize = best.initialize;
const rate = (value) => `${Math.round(value).toLocaleString("en")}/s`;
console.log(
  `pipelined, ${count} round trips: "tool/call" ${rate(tool.perSecond)}, "initialize" ${rate(initialize.perSecond)}` +
    ` (tool/call / initialize: ${(tool.perSecond / initialize.perSecond).toFixed(2)})`,
);
console.log(
  `helper processor time per round trip: "tool/call" ${tool.cpuUs.toFixed(1)} µs, "initialize" ${initialize.cpuUs.toFixed(1)} µs`,
);
