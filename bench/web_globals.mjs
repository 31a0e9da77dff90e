// Throughput of the glue's TextDecoder and structuredClone on 1 MiB inputs inside a plugin, beside the same code
// under Node.js (V8 and its native implementations) for scale.
//
//   node bench/web_globals.mjs        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { measureSideBySide } from "./side_by_side.mjs";

// Runs in both places: each case repeats its work until 300 ms have passed and gives MiB per second.
const MEASURE = `(() => {
  const MiB = 1024 * 1024;
  const rate = (bytes, work) => {
    work();
    let rounds = 0;
    const started = performance.now();
    let elapsed = 0;
    while (elapsed < 300) { work(); rounds++; elapsed = performance.now() - started; }
    return Math.round((bytes * rounds) / MiB / (elapsed / 1000));
  };
  const encoder = new TextEncoder();
  const ascii = encoder.encode("plain ascii text, ".repeat(MiB / 18 + 1)).subarray(0, MiB);
  const mixed = encoder.encode("é€😀 text ".repeat(MiB / 14 + 1)).subarray(0, MiB);
  const records = [];
  let jsonBytes = 0;
  for (let i = 0; jsonBytes < MiB; i++) {
    const record = { id: i, name: "record " + i, tags: ["a", "b", "c"], nested: { x: i / 3, ok: i % 2 === 0 } };
    jsonBytes += JSON.stringify(record).length + 1;
    records.push(record);
  }
  const bytes = new Uint8Array(MiB).fill(7);
  const decoder = new TextDecoder();
  const streamed = (input) => () => {
    for (let at = 0; at < input.length; at += 65536) decoder.decode(input.subarray(at, at + 65536), { stream: true });
    decoder.decode();
  };
  return {
    "TextDecoder, 1 MiB ASCII": rate(MiB, () => decoder.decode(ascii)),
    "TextDecoder, 1 MiB mixed UTF-8": rate(MiB, () => decoder.decode(mixed)),
    "TextDecoder, 1 MiB mixed UTF-8 in 64 KiB streaming chunks": rate(MiB, streamed(mixed)),
    "TextEncoder, 1 MiB mixed text": rate(MiB, () => encoder.encode("é€😀 text ".repeat(MiB / 14))),
    ["structuredClone, 1 MiB of JSON-like records (" + records.length + ")"]: rate(MiB, () => structuredClone(records)),
    "structuredClone, 1 MiB Uint8Array": rate(MiB, () => structuredClone(bytes)),
  };
})()`;

const { helper, node } = await measureSideBySide(MEASURE);
console.log("MiB/s            helper (QuickJS-ng + glue)   node (V8)");
for (const name of Object.keys(helper)) {
  console.log(`${name.padEnd(70)} ${String(helper[name]).padStart(8)} ${String(node[name]).padStart(10)}`);
}
