// Runs one measuring expression inside a plugin of the built helper and then under this Node.js, so both
// rates come from one run. The expression must evaluate to a record of figures.
import { Kernel } from "../tests/driver/kernel.mjs";

/** The record `measure` gives in a plugin (`helper`) and under Node.js (`node`). */
export async function measureSideBySide(measure) {
  const kernel = await Kernel.started(["--group", "official"]);
  const loaded = await kernel.load({
    plugin: "bench",
    limits: { memoryMb: 1024, busyMs: 60000 },
    files: { "main.js": `export function activate() { console.log(JSON.stringify(${measure})); }` },
  });
  if (loaded.error) throw new Error(loaded.error);
  const entry = await kernel.log("bench", () => true, 120_000);
  if (entry.level !== "info") throw new Error(entry.message);
  const helper = JSON.parse(entry.message);
  await kernel.end();
  return { helper, node: (0, eval)(measure) };
}
