// The hostile-plugin corpus (tests/hostile/): each file is a plugin written to hurt the helper, and its
// first line says what must become of it: "busy" or "memory" (stopped with that reason), "load error
// /pattern/" (its load fails with a matching error and nothing stops), or "contained" (it loads and
// runs on). Through all of them one helper goes on, and a witness plugin loaded first still answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { Kernel } from "../driver/kernel.mjs";

const corpus = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "hostile");
const cases = readdirSync(corpus)
  .filter((name) => name.endsWith(".js"))
  .sort()
  .map((name) => {
    const source = readFileSync(path.join(corpus, name), "utf8");
    const [, expect, pattern] = source.match(/^\/\/ expect: (busy|memory|contained|load error) ?(?:\/(.*)\/)?\n/);
    return { name, source, expect, pattern: pattern && new RegExp(pattern) };
  });

let kernel;
before(async () => {
  kernel = await Kernel.started();
  const witness = `export function activate(api) { api.command({ id: "w.ping", run: () => {} }); }`;
  const loaded = await kernel.load({
    plugin: "witness",
    files: { "main.js": witness },
    declared: { commands: ["w.ping"] },
  });
  assert.equal(loaded.error, null);
});
after(() => kernel.endCleanly());

const stoppedFrames = (plugin) => kernel.seen.filter((f) => f.stopped === plugin);

test("every hostile plugin is stopped or contained, and the helper and another plugin go on", async (t) => {
  for (const { name, source, expect, pattern } of cases) {
    await t.test(name, async () => {
      const plugin = `hostile-${name.replace(/\.js$/, "")}`;
      // Each ceiling is far from the other's reach, so that a slow machine cannot change which is met first.
      const limits = expect === "memory" ? { memoryMb: 32, busyMs: 20_000 } : { memoryMb: 256, busyMs: 200 };
      const loaded = await kernel.load({ plugin, limits, files: { "main.js": source } }, 30_000);
      if (expect === "busy" || expect === "memory") {
        assert.equal((await kernel.stopped(plugin, 30_000)).reason, expect);
      } else if (expect === "load error") {
        assert.match(loaded.error ?? "", pattern);
      } else {
        assert.equal(loaded.error, null);
      }
      assert.deepEqual((await kernel.request("witness", "command/run", { id: "w.ping" })).result, {});
      if (expect !== "busy" && expect !== "memory") assert.deepEqual(stoppedFrames(plugin), []);
    });
  }
});
