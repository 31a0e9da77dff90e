// Writes the input files the code-mode benchmarks feed the helper: one run frame each.
//   node bench/codemode/frames.mjs <folder>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { encodeFrame } from "../../tests/driver/kernel.mjs";

const folder = process.argv[2];
if (!folder) throw new Error("usage: node bench/codemode/frames.mjs <folder>");
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, "one-plus-one.bin"), encodeFrame({ run: { code: "1 + 1", tools: [] } }));
