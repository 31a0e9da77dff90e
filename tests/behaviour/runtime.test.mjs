// The plugin runtime through the real program: the busy and memory stops with their frames and texts, top-level
// await, versioned module names across a reload, timers, the release deadline, unhandled rejections, the random
// source, and one plugin's fault leaving the others alone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const main = (code) => ({ "main.js": `const say = (x) => console.log("result " + JSON.stringify(x));\n${code}` });

/** The values a plugin said with `say`, waiting for `count` of them. */
async function said(plugin, count = 1) {
  const values = [];
  while (values.length < count) {
    const entry = await kernel.log(plugin, (p) => p.message.startsWith("result "));
    values.push(JSON.parse(entry.message.slice(7)));
  }
  return count === 1 ? values[0] : values;
}

test("a plugin that runs past its busy ceiling is stopped, though it catches", async () => {
  const loaded = await kernel.load({
    plugin: "busy",
    limits: { memoryMb: 256, busyMs: 50 },
    files: main(`export function activate() { for (;;) { try { for (;;) {} } catch (e) {} } }`),
  });
  const text = "busy ran JavaScript for more than 50 ms without a break";
  assert.equal(loaded.error, text);
  assert.deepEqual(await kernel.stopped("busy"), { stopped: "busy", reason: "busy", message: text });
});

test("a plugin over its memory ceiling is stopped wherever it allocates", async (t) => {
  const grow = `const keep = []; for (;;) { try { keep.push("x".repeat(1 << 20) + keep.length) } catch (e) {} }`;
  const cases = [
    ["activate", `export function activate() { ${grow} }`, true],
    ["a promise job", `export function activate() { Promise.resolve().then(() => { ${grow} }) }`, true],
    ["the module's top level", `${grow}\nexport function activate() {}`, true],
    ["a timer", `export function activate() { setTimeout(() => { ${grow} }, 0) }`, false],
    ["a 100 MiB string", `export function activate() { say("x".repeat(100 * 1024 * 1024).length) }`, true],
  ];
  for (const [name, code, failsTheLoad] of cases) {
    await t.test(name, async () => {
      const plugin = `memory-${name.replaceAll(" ", "-")}`;
      const loaded = await kernel.load({ plugin, limits: { memoryMb: 16, busyMs: 10000 }, files: main(code) });
      const text = `${plugin} used more than its 16 MiB of memory`;
      assert.equal(loaded.error, failsTheLoad ? text : null);
      assert.deepEqual(await kernel.stopped(plugin), { stopped: plugin, reason: "memory", message: text });
      assert.deepEqual(
        kernel.logs(plugin).filter((p) => p.message.includes("failed")),
        [],
        "the call that hit the ceiling is not logged",
      );
    });
  }
});

test("a plugin with a small memory ceiling collects its cyclic garbage before it reaches the ceiling", async () => {
  // Two hundred thousand pairs that point at each other: only the collector frees them, and they add up to
  // many times the ceiling.
  const code = `export function activate() {
    for (let i = 0; i < 200000; i++) { const a = { i }; const b = { a }; a.b = b; }
    say("done");
  }`;
  const loaded = await kernel.load({ plugin: "cycles", limits: { memoryMb: 2, busyMs: 10000 }, files: main(code) });
  assert.equal(loaded.error, null);
  assert.equal(await said("cycles"), "done");
});

test("a plugin's modules cannot wait at their top level", async () => {
  const loaded = await kernel.load({
    plugin: "tla",
    files: main(`await Promise.resolve(); export function activate() {}`),
  });
  assert.equal(loaded.error, "a plugin's modules cannot wait at their top level; wait inside activate instead");
});

test("every load evaluates the plugin's files under new versioned names", async () => {
  const files = {
    ...main(`import { where } from "./lib.js";
      export function activate() { say([/main\\.js\\?v=\\d+/.exec(new Error().stack)[0], where()]) }`),
    "lib.js": `export const where = () => /lib\\.js\\?v=\\d+/.exec(new Error().stack)[0];`,
  };
  assert.equal((await kernel.load({ plugin: "versions", files })).error, null);
  assert.deepEqual(await said("versions"), ["main.js?v=1", "lib.js?v=1"]);
  assert.equal((await kernel.load({ plugin: "versions", files })).error, null);
  assert.deepEqual(await said("versions"), ["main.js?v=2", "lib.js?v=2"]);
});

test("timers fire in deadline order, and one that fails is logged while the plugin goes on", async () => {
  await kernel.load({
    plugin: "timers",
    files: main(`export function activate() {
      const order = [];
      setTimeout(() => order.push("c"), 20);
      setTimeout(() => order.push("a"), 0);
      setTimeout(() => order.push("b"), 0);
      setTimeout(() => { throw new Error("boom") }, 5);
      setTimeout(() => say(order), 40);
    }`),
  });
  assert.deepEqual(await said("timers"), ["a", "b", "c"]);
  const failure = kernel.logs("timers").find((p) => p.message.includes("boom"));
  assert.ok(failure.message.startsWith("a timer failed: "), failure.message);
});

test("an unhandled rejection is logged once the jobs have run; one caught a moment later is not", async () => {
  await kernel.load({
    plugin: "rejections",
    files: main(`export function activate() {
      Promise.reject(new Error("caught")).catch(() => {});
      const late = Promise.reject("late"); Promise.resolve().then(() => late.catch(() => {}));
      Promise.reject("x");
      setTimeout(() => say("done"), 0);
    }`),
  });
  await said("rejections");
  const rejections = kernel.logs("rejections").filter((p) => p.message.startsWith("a promise failed"));
  assert.deepEqual(rejections, [{ level: "error", message: "a promise failed and nothing caught it: x" }]);
});

test("the random source is ChaCha20 of the seed: the all-zero seed gives the published keystream", async () => {
  const files = main(`export function activate() {
    say([Array.from(crypto.getRandomValues(new Uint8Array(8))), Array.from(crypto.getRandomValues(new Uint8Array(3)))]);
  }`);
  await kernel.load({ plugin: "random", seed: "00".repeat(32), files });
  // 76 b8 e0 ad a0 f1 3d 90, then 40 5d 6a (the next word; a partial word's rest is skipped).
  assert.deepEqual(await said("random"), [
    [0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90],
    [0x40, 0x5d, 0x6a],
  ]);
  await kernel.load({
    plugin: "bad-seed",
    seed: "zz".repeat(32),
    files: main(`export function activate() {
    try { crypto.getRandomValues(new Uint8Array(1)) } catch (e) { say(e.message) }
  }`),
  });
  assert.equal(await said("bad-seed"), "crypto has no random source");
  assert.ok(
    kernel.logs("bad-seed").some((p) => p.message === "bad-seed: crypto is unavailable: the random seed is not hex"),
  );
});

test("after a reload the lists wait for the release: at the deadline, or at once when settled", async () => {
  const plugin = "release";
  const files = main(`export function activate(api) { api.slot("main", () => null) }`);
  await kernel.load({ plugin, files });
  await kernel.method(plugin, "ui/views");
  const subscribes = [await kernel.method(plugin, "host/events.subscribe")];

  // The new code's subscription stays unanswered: nothing is settled, so the release waits for its second.
  const reloadedAt = Date.now();
  await kernel.load({ plugin, files });
  subscribes.push(await kernel.method(plugin, "host/events.subscribe"));
  await kernel.method(plugin, "ui/views", 5000);
  const waited = Date.now() - reloadedAt;
  assert.ok(waited >= 900 && waited < 5000, `released after ${waited} ms`);

  // Once every request is answered, the flush after the answer releases at once.
  for (const request of subscribes) kernel.answer(plugin, request.id, {});
  await kernel.load({ plugin, files });
  const last = await kernel.method(plugin, "host/events.subscribe");
  kernel.answer(plugin, last.id, {});
  const initialized = kernel.request(plugin, "initialize", {});
  const views = await kernel.method(plugin, "ui/views", 5000);
  const answer = await initialized;
  // Released by the flush that follows the answer, so before the next message is handled; a release at
  // the deadline, a second later, would come after it.
  assert.ok(kernel.seen.findIndex((f) => f.message === views) < kernel.seen.findIndex((f) => f.message === answer));
});

test("one plugin's stop leaves the others running", async () => {
  await kernel.load({
    plugin: "steady",
    files: main(`export function activate() { setInterval(() => {}, 5) }`),
  });
  const loaded = await kernel.load({
    plugin: "runaway",
    limits: { memoryMb: 16, busyMs: 30 },
    files: main(`export function activate() { setTimeout(() => { for (;;) {} }, 0) }`),
  });
  assert.equal(loaded.error, null);
  assert.equal((await kernel.stopped("runaway")).reason, "busy");
  const answer = await kernel.request("steady", "no/such_method", {});
  assert.equal(answer.error.code, -32601);
});
