// The glue's lifecycle through the real program: configuration, activation, disposers, the work of an unload and of a
// reload's release, and the errors a load reports for a plugin that does not fit the contract.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

/** Every message of `plugin` received so far, taken out of the driver's queue. */
function take(plugin) {
  const messages = [];
  for (let i = 0; i < kernel.frames.length;) {
    const frame = kernel.frames[i];
    if (frame.plugin === plugin && frame.message !== undefined) messages.push(kernel.frames.splice(i, 1)[0].message);
    else i++;
  }
  return messages;
}

/** Waits until the plugin has handled everything sent before, and takes its messages. */
async function settle(plugin) {
  await kernel.request(plugin, "initialize", {});
  await kernel.request(plugin, "initialize", {});
  return take(plugin).filter((m) => m.method !== undefined);
}

const results = (messages) =>
  messages
    .filter((m) => m.method === "host/log" && m.params.message.startsWith("result "))
    .map((m) => JSON.parse(m.params.message.slice(7)));
const errors = (messages) =>
  messages.filter((m) => m.method === "host/log" && m.params.level === "error").map((m) => m.params.message);
const main = (code) => ({ "main.js": `const say = (x) => console.log("result " + JSON.stringify(x));\n${code}` });

test("configuration: view ids start above the view base and never go down; the API object carries it", async () => {
  const plugin = "life-config";
  const loaded = await kernel.load({
    plugin,
    id: "the-id",
    viewBase: 41,
    dataDir: "/data/p",
    files: main(`export function activate(api) {
      say([api.plugin, api.id, api.paths.data, Object.isFrozen(api.paths), api.slot("main", () => null).id]);
    }`),
  });
  assert.equal(loaded.error, null);
  const first = take(plugin);
  assert.deepEqual(results(first), [[plugin, "the-id", "/data/p", true, 42]]);
  assert.deepEqual(
    first.find((m) => m.method === "ui/views").params.views.map((v) => v.id),
    [42],
  );

  await kernel.load({
    plugin,
    viewBase: 10,
    files: main(`export function activate(api) {
      say([api.paths.data, api.slot("main", () => null, { key: "new" }).id, api.slot("main", () => null).id]);
    }`),
  });
  assert.deepEqual(results(take(plugin)), [[null, 43, 42]]);
});

test("disposers run newest first with the unload's information; a failing one is logged, a removed one never runs", async () => {
  const plugin = "life-dispose";
  await kernel.load({
    plugin,
    files: main(`export function activate(api) {
      api.onUnload((info) => say(["a", info]));
      api.onUnload(() => { throw new Error("disposer broke"); });
      const remove = api.onUnload(() => say("removed"));
      remove();
      remove();
      api.onUnload(() => { say("c"); api.onUnload((info) => say(["registered while unloading", info])); });
      try { api.onUnload("not a function"); } catch (e) { say(e.name + ": " + e.message); }
      return (info) => say(["returned", info]);
    }`),
  });
  assert.deepEqual(results(take(plugin)), ["TypeError: onUnload takes a function"]);
  await kernel.load({ plugin, files: main(`export function activate(api) {}`) });
  const reload = take(plugin);
  assert.deepEqual(results(reload), [["returned", { reloading: true }], "c", ["a", { reloading: true }]]);
  assert.equal(errors(reload).length, 1);
  assert.match(errors(reload)[0], /^an unload handler failed: Error: disposer broke(\n|$)/);

  kernel.unload(plugin, false);
  assert.deepEqual(await kernel.log(plugin, (l) => l.message.startsWith("result ")), {
    level: "info",
    message: 'result ["registered while unloading",{"reloading":false}]',
  });
});

test("an asynchronous activate: its disposer is adopted when it resolves, or run at once after an unload", async () => {
  const plugin = "life-async";
  await kernel.load({
    plugin,
    files: main(`export async function activate(api) {
      await api.host.call("x/wait");
      return (info) => say(["late", info]);
    }`),
  });
  const wait = take(plugin).find((m) => m.method === "x/wait");
  await kernel.load({
    plugin,
    files: main(`export async function activate(api) {
      await null;
      return (info) => say(["adopted", info]);
    }`),
  });
  kernel.answer(plugin, wait.id, {});
  assert.deepEqual(results(await settle(plugin)), [["late", { reloading: true }]]);

  await kernel.load({ plugin, files: main(`export async function activate(api) { throw new Error("async broke"); }`) });
  const third = await settle(plugin);
  assert.deepEqual(results(third), [["adopted", { reloading: true }]]);
  assert.equal(errors(third).length, 1);
  assert.match(errors(third)[0], /^activate failed: Error: async broke(\n|$)/);
});

test("a reload: timers disarmed, a new subscription, and at release seven lists announced and every view drawn", async () => {
  const plugin = "life-release";
  const code = (label) =>
    main(`import { h } from "tandril";
      export function activate(api) {
        setTimeout(() => say("${label} timer"), 40);
        setInterval(() => say("${label} interval"), 15);
        api.slot("main", () => h("text", null, "${label}"));
        api.slot("main", () => h("text", null, "second ${label}"), { order: -1 });
      }`);
  await kernel.load({ plugin, files: code("old") });
  const first = take(plugin);
  assert.deepEqual(
    first.find((m) => m.method === "ui/views").params.views.map((v) => v.id),
    [1002, 1001],
  );
  const subscribe = first.find((m) => m.method === "host/events.subscribe");
  kernel.answer(plugin, subscribe.id, {});

  await kernel.load({ plugin, files: code("new") });
  const reloading = take(plugin);
  // Nothing is drawn or announced before the release; the new load asks for host events again.
  assert.deepEqual(
    reloading.filter((m) => m.method !== "host/log").map((m) => m.method),
    ["host/events.subscribe"],
  );
  // The old interval may have logged before the unload: the answer goes to the subscription, wherever it stands.
  kernel.answer(plugin, reloading.find((m) => m.method === "host/events.subscribe").id, {});
  const released = await settle(plugin);
  assert.deepEqual(
    released.filter((m) => m.method !== "ui/patch" && m.method !== "host/log").map((m) => m.method),
    ["ui/views", "ui/commands", "ui/slash", "ui/tool_renderers", "ui/mentions", "ui/palette", "host/tools.changed"],
  );
  assert.deepEqual(
    released.filter((m) => m.method === "ui/patch").map((m) => m.params.view),
    [1001, 1002],
  );

  await new Promise((resolve) => setTimeout(resolve, 120));
  const later = results(await settle(plugin));
  assert.equal(
    later.some((x) => x.startsWith("old")),
    false,
    JSON.stringify(later),
  );
  assert.ok(later.includes("new timer"));
});

test("loads that do not fit the contract report why", async () => {
  const cases = [
    [{ files: { "main.js": "export const x = 1;" } }, /plugin life-bad-0 has no activate export/],
    [
      {
        files: { "main.js": "export function activate() {}", "settings.js": "export const x = 1;" },
        declared: { settingsView: "settings.js" },
      },
      /^the settings view settings\.js: .*a settings view exports render\(ctx\)/,
    ],
  ];
  for (const [i, [spec, error]] of cases.entries()) {
    const loaded = await kernel.load({ plugin: `life-bad-${i}`, ...spec });
    assert.match(loaded.error ?? "", error);
  }
});

test("a settings view is drawn in the slot settings with the API object as its second argument", async () => {
  const plugin = "life-settings";
  const loaded = await kernel.load({
    plugin,
    files: {
      "main.js": "export function activate() {}",
      "settings.js": `import { h } from "tandril";
        export default (ctx, api) => h("text", null, api.plugin + " " + typeof ctx.update);`,
    },
    declared: { settingsView: "settings.js" },
  });
  assert.equal(loaded.error, null);
  const messages = take(plugin);
  const views = messages.find((m) => m.method === "ui/views").params.views;
  assert.deepEqual(views, [{ id: 1001, slot: "settings", on: ["app_state"], order: 0, title: null, flyout: null }]);
  const patch = messages.find((m) => m.method === "ui/patch").params;
  assert.equal(patch.ops[0].props.text, `${plugin} function`);
});

test("a reload is released once no request is out: one given up no longer counts, one unanswered holds it", async () => {
  const plugin = "life-settled";
  const code = (body) =>
    main(`import { h } from "tandril";
    export function activate(api) { api.slot("main", () => h("text", null, "x")); ${body} }`);
  await kernel.load({ plugin, files: code("") });
  const subscription = take(plugin).find((m) => m.method === "host/events.subscribe");
  kernel.answer(plugin, subscription.id, {});

  await kernel.load({
    plugin,
    files: code(`const c = new AbortController();
      api.host.call("x/given-up", {}, { signal: c.signal }).catch(() => {});
      c.abort();`),
  });
  kernel.answer(plugin, take(plugin).find((m) => m.method === "host/events.subscribe").id, {});
  assert.ok(
    (await settle(plugin)).some((m) => m.method === "ui/views"),
    "released at once",
  );

  await kernel.load({ plugin, files: code(`api.host.call("x/pending");`) });
  const reloading = take(plugin);
  kernel.answer(plugin, reloading.find((m) => m.method === "host/events.subscribe").id, {});
  assert.equal(
    (await settle(plugin)).some((m) => m.method === "ui/views"),
    false,
    "held while x/pending is out",
  );
  kernel.answer(plugin, reloading.find((m) => m.method === "x/pending").id, null);
  assert.ok(
    (await settle(plugin)).some((m) => m.method === "ui/views"),
    "released when it is answered",
  );
});

test("reloads free the code before them, except a load whose code is still reachable, which keeps its modules", async () => {
  const plugin = "life-versions";
  // The first load keeps a function of its own on globalThis; the next ones each carry 2 MiB of code,
  // which would take the plugin over its 24 MiB ceiling within a dozen reloads if old loads stayed.
  await kernel.load({
    plugin,
    limits: { memoryMb: 24, busyMs: 10000 },
    files: {
      ...main(`import { evaluations } from "./other.js";
        export function activate() {
          globalThis.kept = async () => [typeof import.meta, (await import("./other.js")).evaluations, evaluations];
        }`),
      "other.js":
        "globalThis.evaluations = (globalThis.evaluations ?? 0) + 1; export const evaluations = globalThis.evaluations;",
    },
  });
  const big = `export const text = "${"x".repeat(2 << 20)}";`;
  for (let round = 0; round < 20; round++) {
    const loaded = await kernel.load({
      plugin,
      limits: { memoryMb: 24, busyMs: 10000 },
      files: {
        ...main(`import { text } from "./big.js";
          export async function activate() { say([text.length, ...(await globalThis.kept())]); }`),
        "big.js": big,
        "other.js": `export const evaluations = -1;`,
      },
    });
    assert.equal(loaded.error, null);
    assert.deepEqual(results(await settle(plugin)), [[2 << 20, "object", 1, 1]]);
  }
  kernel.unload(plugin, false);
});
