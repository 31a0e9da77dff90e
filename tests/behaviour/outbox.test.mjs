// What a plugin sends, through the real program: a message too large for a frame fails inside that plugin and the
// helper goes on writing; a plugin that floods a kernel which does not read is stopped by its memory ceiling while
// another plugin goes on; lone surrogates, which JSON escapes, pass in both directions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const runOnEvent = (body) => `
export function activate(api) {
  api.on("run", () => { ${body} });
}
`;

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
  const refused = await kernel.log("big-log", (entry) => entry.message.startsWith("refused"), 30_000);
  assert.match(refused.message, /^refused RangeError the message makes a frame of \d+ bytes, over the 64 MiB limit$/);
  assert.deepEqual((await kernel.request("quiet", "initialize", {})).result, {});
  assert.deepEqual((await kernel.request("big-log", "initialize", {})).result, {});
  kernel.unload("big-log");
  kernel.unload("quiet");
});

test("a plugin that logs while the kernel does not read is stopped by its memory ceiling; another goes on", async () => {
  await kernel.load({
    plugin: "flood",
    limits: { memoryMb: 32, busyMs: 10000 },
    files: {
      "main.js": runOnEvent(`
        const line = "x".repeat(4096);
        setInterval(() => { for (let i = 0; i < 256; i++) console.log(line); }, 0);`),
    },
  });
  await kernel.load({ plugin: "calm", files: { "main.js": "export function activate() {}" } });
  await kernel.drain();
  kernel.child.stdout.pause();
  kernel.notify("flood", "host/event", { event: "run" });
  // A megabyte a tick against a ceiling of 32: the queue passes it within a second.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  kernel.child.stdout.resume();
  const stopped = await kernel.stopped("flood", 30_000);
  assert.equal(stopped.reason, "memory");
  assert.equal(stopped.message, "flood used more than its 32 MiB of memory");
  assert.deepEqual((await kernel.request("calm", "initialize", {}, 30_000)).result, {});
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
  kernel.sendText('{"plugin":"surrogates","message":{"jsonrpc":"2.0","method":"host/event","params":{"event":"echo","text":"a\\udc00"}}}');
  const echoed = await kernel.log("surrogates", (entry) => entry.message.startsWith("["));
  assert.deepEqual(JSON.parse(echoed.message), ["a\udc00", 2]);
  assert.equal(kernel.stderr.includes("frame that cannot be read"), false);
  assert.equal(kernel.stderr.includes("not JSON"), false);
  kernel.unload("surrogates");
});
