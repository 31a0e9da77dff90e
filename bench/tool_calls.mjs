// "tool/call" of a tool that answers with its input, round trips per second from one plugin, pipelined (up to 256
// requests out), beside the "initialize" round trip that the glue answers itself, measured the same way in the same
// run: what running a plugin's tool adds to a JSON-RPC round trip through the helper. The two alternate, each in a
// fresh helper, and each figure is the better of its rounds.
//
//   node bench/tool_calls.mjs [count]        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { roundTrips } from "./hosts.mjs";

const count = Number(process.argv[2] ?? 50_000);
const ROUNDS = 2;

const best = { initialize: 0, "tool/call": 0 };
for (let round = 0; round < ROUNDS; round++) {
  for (const method of ["initialize", "tool/call"]) {
    const { figures } = await roundTrips("helper", { method, count });
    best[method] = Math.max(best[method], figures.perSecond);
  }
}
const rate = (value) => `${Math.round(value).toLocaleString("en")}/s`;
console.log(
  `pipelined, ${count} round trips: "tool/call" ${rate(best["tool/call"])}, "initialize" ${rate(best.initialize)}` +
    ` (tool/call / initialize: ${(best["tool/call"] / best.initialize).toFixed(2)})`,
);
