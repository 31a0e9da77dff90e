// Refills tests/fixtures/intl-node.json, the Intl calls the behaviour test checks, with the values Node.js prints for
// them. A new row is written as its expression alone, `["new Intl.ListFormat('en').format(['a', 'b'])"]`; this script
// adds the value. With --check it also runs every row in the helper (build/tandril-plugin-host, or $TANDRIL_HOST) and
// lists the rows where the two differ: Node.js carries a newer ICU than ours, and a row whose value changed between
// the two versions belongs out of the table, not in it with our value.
//
//   node scripts/intl-fixture.mjs [--check]
import { readFileSync, writeFileSync } from "node:fs";

const file = new URL("../tests/fixtures/intl-node.json", import.meta.url);
const rows = JSON.parse(readFileSync(file, "utf8"));

/** An expression's value as a string, or "<name>: <message>" of what it threw; the behaviour test reads the same. */
function valueOf(expression) {
  try {
    return String((0, eval)(expression));
  } catch (error) {
    return `${error.name}: ${error.message}`;
  }
}

const filled = rows.map(([expression]) => [expression, valueOf(expression)]);
writeFileSync(file, `[\n${filled.map((row) => `  ${JSON.stringify(row)}`).join(",\n")}\n]\n`);
console.log(`${filled.length} rows from Node.js ${process.versions.node} (ICU ${process.versions.icu})`);

if (process.argv.includes("--check")) {
  const { Kernel } = await import("../tests/driver/kernel.mjs");
  const { Scene } = await import("../tests/driver/scene.mjs");
  const kernel = await Kernel.started();
  const scene = await Scene.load(kernel, "intl-fixture", "");
  const step = await scene.run(`return ${JSON.stringify(filled.map((row) => row[0]))}.map((e) => {
    try { return String(eval(e)); } catch (x) { return x.name + ": " + x.message; } });`);
  await kernel.endCleanly();
  let differing = 0;
  filled.forEach(([expression, expected], i) => {
    if (step.result[i] === expected) return;
    differing++;
    console.log(`${expression}\n  node:   ${JSON.stringify(expected)}\n  helper: ${JSON.stringify(step.result[i])}`);
  });
  console.log(`${differing} of ${filled.length} rows differ`);
}
