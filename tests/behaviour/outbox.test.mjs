// What a plugin sends, through the real program: a message too large for a frame fails inside that plugin and the
// helper goes on writing; a plugin that floods a kernel which does not read is stopped by its memory ceiling while
// another plugin goes on; lone surrogates, which JSON escapes, pass in both directions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

/** The resident memory of a process once it has grown and then held still for two seconds (within a megabyte). */
async function settledResidentMemory(pid) {
  const read = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;
  const start = read();
  let last = start;
  let still = 0;
  for (let waited = 0; waited < 120_000; waited += 250) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    const now = read();
    still = Math.abs(now - last) < 1024 * 1024 && now > start + 16 * 1024 * 1024 ? still + 250 : 0;
    last = now;
    if (still >= 2000) return now;
  }
  throw new Error(`the helper's memory did not settle: ${last} bytes`);
}

const runOnEvent = (body) => `
export function activate(api) {
  api.on("run", () => { ${body} });
}
`;

test("a plugin that logs while the kernel does not read is stopped by its memory ceiling; another goes on", async () => {
  await kernel.load({
    plugin: "flood",
    limits: { memoryMb: 32, busyMs: 10000 },
    files: {
      "main.js": runOnEvent(`
        const line = "x".repeat(65536);
        setInterval(() => { for (let i = 0; i < 256; i++) console.log(line); }, 0);`),
    },
  });
  await kernel.load({ plugin: "calm", files: { "main.js": "export function activate() {}" } });
  await kernel.drain();
  kernel.child.stdout.pause();
  kernel.notify("flood", "host/event", { event: "run" });
  // While the kernel does not read, the helper holds what the plugin sends: it grows until the plugin is stopped, then
  // holds still, well below what an unbounded queue would reach.
  const resident = await settledResidentMemory(kernel.child.pid);
  kernel.child.stdout.resume();
  assert.ok(resident < 512 * 1024 * 1024, `the helper grew to ${resident} bytes`);
  const stopped = await kernel.stopped("flood", 60_000);
  assert.equal(stopped.reason, "memory");
  assert.equal(stopped.message, "flood used more than its 32 MiB of memory");
  assert.deepEqual((await kernel.request("calm", "initialize", {}, 60_000)).result, {});
  await kernel.drain();
  kernel.unload("calm");
});

test("lone surrogates, as JSON escapes them, reach the plugin and leave it", async () => {
  await kernel.load({
    plugin: "surrogates",
    files: {
      "main.js": `
        export function activate(api) {
          api.on("echo", (event) => console.log(JSON.stringify([event.text, event.text.length])));
          console.log("\\ud800 alone");
        }`,
    },
  });
  assert.equal((await kernel.log("surrogates", (entry) => entry.level === "info")).message, "\ud800 alone");
  kernel.sendText(
    '{"plugin":"surrogates","message":{"jsonrpc":"2.0","method":"host/event","params":{"event":"echo","text":"a\\udc00"}}}',
  );
  const echoed = await kernel.log("surrogates", (entry) => entry.message.startsWith("["));
  assert.deepEqual(JSON.parse(echoed.message), ["a\udc00", 2]);
  assert.equal(kernel.stderr.includes("frame that cannot be read"), false);
  assert.equal(kernel.stderr.includes("not JSON"), false);
  kernel.unload("surrogates");
});

test("a load frame with a lone surrogate escape in its key, id, entry, a file name or a file text is served", async () => {
  const main = "export function activate(api) { console.log(api.id, 'TEXT'); }";
  // [the plugin key, what is put in the frame's text, what the plugin logs or the load's error]
  const rows = [
    ["a\ud800", (text) => text, null],
    ["sur-id", (text) => text.replace('"id":"sur-id"', '"id":"i\\udc00"'), "i\udc00 TEXT"],
    ["sur-text", (text) => text.replace("TEXT", "\\ud800"), "sur-text \ud800"],
    ["sur-name", (text) => text.replace('"other.js"', '"o\\ud800.js"'), "sur-name TEXT"],
    [
      "sur-entry",
      (text) => text.replace('"entry":"main.js"', '"entry":"m\\ud800.js"'),
      "the plugin has no file m\ud800.js",
    ],
  ];
  for (const [plugin, edit, expected] of rows) {
    const frame = JSON.stringify({
      control: "load",
      plugin,
      id: plugin,
      entry: "main.js",
      files: { "main.js": main, "other.js": "" },
      viewBase: 1000,
      grants: [],
      seed: "00".repeat(32),
    });
    kernel.sendText(edit(frame));
    const loaded = await kernel.take((f) => f.loaded === plugin, 10_000, `the loaded frame of ${plugin}`);
    if (plugin === "sur-entry") {
      assert.equal(loaded.error, expected);
      continue;
    }
    assert.equal(loaded.error, null);
    const logged = await kernel.log(plugin, (entry) => entry.level === "info");
    assert.equal(logged.message, expected ?? "a\ud800 TEXT");
    kernel.unload(plugin);
  }
  assert.equal(kernel.stderr.includes("control frame"), false);
});

test("a log line whose frame would pass 64 MiB fails inside the plugin, and every plugin's frames still flow", async () => {
  const loaded = await kernel.load({
    plugin: "big-log",
    files: {
      "main.js": runOnEvent(`
        try { console.log("\\x01".repeat(11 * 1024 * 1024)); }
        catch (error) { console.log("refused", error.name, error.message); }`),
    },
  });
  assert.equal(loaded.error, null);
  await kernel.load({ plugin: "quiet", files: { "main.js": "export function activate() {}" } });
  kernel.notify("big-log", "host/event", { event: "run" });
  const refused = await kernel.log("big-log", (entry) => entry.message.startsWith("refused"), 60_000);
  assert.match(refused.message, /^refused RangeError the message makes a frame of \d+ bytes, over the 64 MiB limit$/);
  assert.deepEqual((await kernel.request("quiet", "initialize", {})).result, {});
  assert.deepEqual((await kernel.request("big-log", "initialize", {})).result, {});
  kernel.unload("big-log");
  kernel.unload("quiet");
});
