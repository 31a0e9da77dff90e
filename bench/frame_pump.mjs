// End-to-end frame pump, measured from outside: many small message frames through the dispatcher to a
// plugin the helper does not know (dropped after classification), or to a loaded plugin that ignores
// them. Prints frames per second of wall time, from the first byte written to the helper's exit.
//   node bench/frame_pump.mjs [count] [--loaded]
import { Kernel, encodeFrame } from "../tests/driver/kernel.mjs";

const count = Number(process.argv.find((a) => /^\d+$/.test(a)) ?? 1_000_000);
const loaded = process.argv.includes("--loaded");

const kernel = await Kernel.start(["--group", "official"]);
await kernel.frame();
const plugin = loaded ? "sink" : "nobody";
if (loaded) {
  const answer = await kernel.load({ plugin, files: { "main.js": "export function activate() {}" } });
  if (answer.error) throw new Error(answer.error);
}
const frame = encodeFrame(
  `{"plugin":"${plugin}","message":{"jsonrpc":"2.0","method":"ignored/notice","params":{"n":1}}}`,
);
const batch = Buffer.concat(Array.from({ length: 1000 }, () => frame));
const started = process.hrtime.bigint();
for (let sent = 0; sent < count; sent += 1000) {
  if (!kernel.child.stdin.write(batch)) await new Promise((resolve) => kernel.child.stdin.once("drain", resolve));
}
kernel.shutdown();
await kernel.exit(600_000);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(
  `${count} frames to ${loaded ? "a loaded plugin" : "an unknown plugin"}: ${(count / seconds).toFixed(0)} frames/s (${seconds.toFixed(2)} s)`,
);
