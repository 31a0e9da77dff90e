// The API object handed to `activate`: its members, app state and its patch rules, host-event listeners,
// the raw `host` facade, the user-interface and kernel requests, `paths` and `sleep`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const load = (setup = "", spec = {}) => Scene.load(kernel, `api-${++count}`, setup, spec);
const sent = (step, method) => step.rest.filter((m) => m.method === method);

test("the API object lists its members in order; paths is frozen", async () => {
  const scene = await load("", { dataDir: "/data/p" });
  assert.deepEqual((await scene.run(`return Object.keys(api)`)).result, [
    "plugin",
    "id",
    "ui",
    "host",
    "app",
    "notify",
    "focus",
    "openUrl",
    "pickFolder",
    "sleep",
    "pickImages",
    "attachImage",
    "attachImageData",
    "imageData",
    "forgetImage",
    "slashCommands",
    "runSlash",
    "toolRenderers",
    "renderTool",
    "slot",
    "onUnload",
    "on",
    "command",
    "settings",
    "context",
    "palette",
    "slash",
    "toolRenderer",
    "tools",
    "hooks",
    "agents",
    "models",
    "subagents",
    "mentions",
    "paths",
    "services",
    "fs",
    "net",
    "process",
    "env",
  ]);
  assert.deepEqual(
    (
      await scene.run(
        `"use strict"; let threw = false; try { api.paths.data = "x"; } catch { threw = true; } return [api.plugin, api.id, api.paths, threw, api.ui.h === h]`,
      )
    ).result,
    [scene.plugin, scene.plugin, { data: "/data/p" }, true, true],
  );
  const bare = await load();
  assert.deepEqual((await bare.run(`return api.paths`)).result, { data: null });
});

test("app state: select, route, share and unknown keys, locally and as sent", async () => {
  const scene = await load(`S.heard = []; api.app.onChange((s) => S.heard.push(s));`, {
    appState: { workspaceId: "w", route: "home", shared: { a: 1, b: 2 }, other: true },
  });
  const select = await scene.run(`api.app.select("c1"); return [api.app.state(), S.heard.length]`);
  assert.deepEqual(select.result, [{ route: "chat", shared: { a: 1, b: 2 }, other: true, chatId: "c1" }, 1]);
  const [selectPatch] = sent(select, "ui/app_update");
  assert.deepEqual(selectPatch.params, { patch: { chatId: "c1", route: "chat" } });
  assert.equal(Object.hasOwn(selectPatch.params.patch, "workspaceId"), false);

  const routed = await scene.run(`api.app.update({ route: 7, chatId: 3 }); return api.app.state()`);
  assert.deepEqual(routed.result, { route: "chat", shared: { a: 1, b: 2 }, other: true });
  assert.deepEqual(sent(routed, "ui/app_update")[0].params, { patch: { route: 7, chatId: 3 } });

  const shared = await scene.run(
    `api.app.share("a", undefined); api.app.share("c", [1]); return api.app.state().shared`,
  );
  assert.deepEqual(shared.result, { b: 2, c: [1] });
  assert.deepEqual(
    sent(shared, "ui/app_update").map((m) => m.params),
    [{ patch: { shared: {} } }, { patch: { shared: { c: [1] } } }],
  );

  const ignored = await scene.run(
    `const before = S.heard.length; api.app.update({ other: false, shared: 5 }); return [S.heard.length - before, api.app.state().other]`,
  );
  assert.deepEqual(ignored.result, [0, true]);

  // Each reader gets its own copy.
  assert.equal((await scene.run(`api.app.state().route = "x"; return api.app.state().route`)).result, "chat");
});

test("app listeners: held once, removable, failures reported; the kernel's same text calls nobody", async () => {
  const scene = await load(`
    S.calls = [];
    S.f = () => S.calls.push("f");
    S.offF = api.app.onChange(S.f);
    api.app.onChange(S.f);
    api.app.onChange(() => { throw new Error("bad listener"); });
    api.app.onChange(() => S.calls.push("g"));`);
  const first = await scene.run(`api.app.route("a"); return S.calls`);
  assert.deepEqual(first.result, ["f", "g"]);
  assert.equal(first.errors.length, 1);
  assert.match(first.errors[0], /^an app state listener failed: Error: bad listener/);
  const removed = await scene.run(`S.offF(); S.offF(); S.calls.length = 0; api.app.route("b"); return S.calls`);
  assert.deepEqual(removed.result, ["g"]);
  kernel.appState({ route: "b" });
  await scene.barrier();
  assert.deepEqual((await scene.run(`return S.calls`)).result, ["g"]);
  kernel.appState({ route: "c" });
  await scene.barrier();
  assert.deepEqual((await scene.run(`return S.calls`)).result, ["g", "g"]);
});

test("host-event listeners: by name and on every event, each entry on its own", async () => {
  const scene = await load(`
    S.heard = [];
    const f = (e) => S.heard.push("f:" + e.event);
    api.on("agent", f);
    S.off = api.on("agent", f);
    api.on("*", (e) => S.heard.push("*:" + e.event));
    api.on("agent", () => { throw new Error("listener broke"); });`);
  kernel.notify(scene.plugin, "host/event", { event: "agent", delta: 1 });
  const agent = await scene.barrier();
  assert.equal(agent.errors.length, 1);
  assert.match(agent.errors[0], /^a listener failed: Error: listener broke/);
  assert.deepEqual((await scene.run(`const copy = S.heard.slice(); S.heard.length = 0; return copy`)).result, [
    "f:agent",
    "f:agent",
    "*:agent",
  ]);
  kernel.notify(scene.plugin, "host/event", { event: "other" });
  await scene.run(`S.off(); S.off();`);
  kernel.notify(scene.plugin, "host/event", { event: "agent" });
  await scene.barrier();
  assert.deepEqual((await scene.run(`return S.heard`)).result, ["*:run", "*:other", "*:run", "f:agent", "*:agent"]);
});

test("the host facade sends its methods in snake case with params as given", async () => {
  const scene = await load();
  const step = await scene.run(`
    api.host.chats.cancelTask({ id: "t" });
    api.host.updates.applyPlugins();
    api.host.workspaces.setColor({ color: "red" });
    api.host.call("host/x.y", null);
    api.host.kernel("open_thing", { a: 1 });
    api.host.ui.notify("hi", "info");
    api.host.ui.context();`);
  const requests = step.rest.filter((m) => m.id !== undefined && m.method !== undefined);
  assert.deepEqual(
    requests.map((m) => [m.method, m.params]),
    [
      ["host/chats.cancel_task", { id: "t" }],
      ["host/updates.apply_plugins", {}],
      ["host/workspaces.set_color", { color: "red" }],
      ["host/x.y", {}],
      ["kernel/open_thing", { a: 1 }],
      ["host/ui.notify", { message: "hi", level: "info" }],
      ["host/ui.context", {}],
    ],
  );
  const groups = await scene.run(`return Object.keys(api.host)`);
  assert.deepEqual(groups.result, [
    "call",
    "kernel",
    "ui",
    "workspaces",
    "chats",
    "inputs",
    "agents",
    "fs",
    "git",
    "tools",
    "storage",
    "settings",
    "updates",
    "plugins",
    "security",
  ]);
});

test("user-interface notices, kernel requests and their answers, sleep", async () => {
  const scene = await load();
  const notices = await scene.run(`api.notify("saved", "info"); api.focus(12);`);
  assert.deepEqual(
    sent(notices, "ui/request").map((m) => m.params),
    [
      { kind: "notify", params: { message: "saved", level: "info" } },
      { kind: "focus", params: { id: 12 } },
    ],
  );
  const asked = await scene.run(`
    S.answers = [];
    const keep = (p) => p.then((v) => S.answers.push(v), (e) => S.answers.push(e.name + ": " + e.message));
    keep(api.openUrl());
    keep(api.openUrl(42));
    keep(api.pickFolder());
    keep(api.pickImages());
    keep(api.attachImage("/a.png"));
    keep(api.attachImageData([1, 2], "b.png"));
    keep(api.imageData("i1"));
    keep(api.forgetImage("i1"));`);
  const requests = asked.rest.filter((m) => m.id !== undefined);
  assert.deepEqual(
    requests.map((m) => [m.method, m.params]),
    [
      ["kernel/open_url", { url: "" }],
      ["kernel/open_url", { url: "42" }],
      ["kernel/pick_folder", {}],
      ["kernel/pick_images", {}],
      ["kernel/attach_image", { path: "/a.png" }],
      ["kernel/attach_image", { data: [1, 2], name: "b.png" }],
      ["kernel/image_data", { id: "i1" }],
      ["kernel/forget_image", { id: "i1" }],
    ],
  );
  kernel.answer(scene.plugin, requests[0].id, { opened: false, reason: "no recent input" });
  kernel.answerError(scene.plugin, requests[2].id, {
    code: -32000,
    message: "m",
    data: { code: "NeedsReview", message: "review it" },
  });
  await scene.barrier();
  assert.deepEqual((await scene.run(`return S.answers`)).result, [
    { opened: false, reason: "no recent input" },
    "NeedsReview: review it",
  ]);
  const slept = await scene.run(
    `S.t = Date.now(); api.sleep(20).then((v) => console.log("result " + JSON.stringify([v === undefined, Date.now() - S.t >= 15])));`,
  );
  assert.deepEqual(slept.results, []);
  const woke = await kernel.log(scene.plugin, (l) => l.message.startsWith("result "));
  assert.equal(woke.message, "result [true,true]");
});
