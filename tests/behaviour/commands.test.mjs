// Commands, slash commands, palette modes, tool renderers with their tool views, mentions, settings and context keys,
// through the real program: registrations and the lists they announce, the kernel's requests into the plugin, the
// mirrors the kernel pushes back, and a kernel that pushes nonsense. Each test loads its own scene plugin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const load = (setup = "", spec = {}) => Scene.load(kernel, `commands-${++count}`, setup, spec);
const sent = (step, method) => step.rest.filter((m) => m.method === method).map((m) => m.params);
const failureOf = (code) =>
  `try { ${code}; return "no throw"; } catch (e) { return e.constructor.name + ": " + e.message; }`;

test("commands: the manifest's ids only, ran false and true, failures reported after the answer", async () => {
  const s = await load(
    `S.ran = [];
     S.go = api.command({ id: "p.go", title: "Go", run: (a) => S.ran.push(a === api) });
     api.command({ id: "p.fail", run: async () => { throw new Error("boom"); } });`,
    { declared: { commands: ["p.go", "p.fail"] } },
  );
  assert.deepEqual(sent(s.first, "ui/commands"), [
    {
      commands: [
        { id: "p.go", title: "Go" },
        { id: "p.fail", title: "p.fail" },
      ],
    },
  ]);
  const refused = await s.run(`return [
    (() => { ${failureOf(`api.command({ id: "p.other", run() {} })`)} })(),
    (() => { ${failureOf(`api.command({ id: 5, run() {} })`)} })(),
    (() => { ${failureOf(`api.command({ id: "p.go" })`)} })()]`);
  assert.deepEqual(refused.result, [
    "TypeError: the command p.other is not in the manifest: declare it in contributes.commands",
    "TypeError: a command needs an id and a run function",
    "TypeError: a command needs an id and a run function",
  ]);
  assert.deepEqual(sent(refused, "ui/commands"), []);

  assert.deepEqual((await kernel.request(s.plugin, "ui/run_command", { id: "p.none" })).result, { ran: false });
  assert.deepEqual((await kernel.request(s.plugin, "ui/run_command", { id: "p.go" })).result, { ran: true });
  assert.deepEqual((await kernel.request(s.plugin, "ui/run_command", { id: "p.fail" })).result, { ran: true });
  assert.match((await kernel.log(s.plugin)).message, /^the command p\.fail failed: Error: boom/);
  assert.deepEqual((await kernel.request(s.plugin, "command/run", { id: "p.none" })).result, {});
  assert.deepEqual((await kernel.request(s.plugin, "command/run", { id: "p.go" })).result, {});
  assert.deepEqual((await kernel.request(s.plugin, "command/run")).result, {});
  assert.deepEqual((await s.run(`return S.ran`)).result, [true, true]);

  // A remover takes out only the definition it registered, once.
  const replaced = await s.run(`
    api.command({ id: "p.go", run() {} });
    S.go.remove();
    const after = api.command({ id: "p.go", title: "Again", run() {} });
    after.remove(); after.remove();`);
  assert.deepEqual(sent(replaced, "ui/commands"), [{ commands: [{ id: "p.fail", title: "p.fail" }] }]);

  const open = await load(`api.command({ id: "anything", run() {} });`);
  assert.deepEqual(sent(open.first, "ui/commands"), [{ commands: [{ id: "anything", title: "anything" }] }]);
});

test("slash commands: nothing is action none, values and failures are answered, the mirror is copied", async () => {
  const s = await load(`
    S.h = api.slash({ name: "quiet", run: () => undefined });
    api.slash({ name: "echo", description: "says it back", inputHint: "text",
      run: async (input, context, a) => ({ action: "insert", text: input, context, same: a === api }) });
    api.slash({ name: "bad", run: () => { throw new Error("no luck"); } });`);
  assert.deepEqual(sent(s.first, "ui/slash"), [
    {
      commands: [
        { name: "quiet", description: "", inputHint: null },
        { name: "echo", description: "says it back", inputHint: "text" },
        { name: "bad", description: "", inputHint: null },
      ],
    },
  ]);
  for (const method of ["ui/run_slash", "slash/run"]) {
    assert.deepEqual((await kernel.request(s.plugin, method, { name: "none" })).result, { action: "none" });
    assert.deepEqual((await kernel.request(s.plugin, method, { name: "quiet", input: "x" })).result, {
      action: "none",
    });
    assert.deepEqual(
      (await kernel.request(s.plugin, method, { name: "echo", input: "hi", context: { chat: "c" } })).result,
      { action: "insert", text: "hi", context: { chat: "c" }, same: true },
    );
    assert.deepEqual((await kernel.request(s.plugin, method, { name: "echo" })).result, {
      action: "insert",
      text: "",
      context: {},
      same: true,
    });
    assert.deepEqual((await kernel.request(s.plugin, method, { name: "bad" })).error, {
      code: -32603,
      message: "no luck",
    });
  }

  const own = await s.run(`return api.slashCommands()`);
  assert.deepEqual(
    own.result.map((c) => [c.name, c.plugin, c.description, c.inputHint]),
    [
      ["quiet", s.plugin, "", null],
      ["echo", s.plugin, "says it back", "text"],
      ["bad", s.plugin, "", null],
    ],
  );
  const others = [{ name: "other", plugin: "q", description: "", inputHint: null, extra: { deep: [1] } }];
  kernel.notify(s.plugin, "ui/slash_registry", { commands: others });
  const mirrored = await s.run(
    `const a = api.slashCommands(); a[0].extra.deep.push(2); a.push(1); return api.slashCommands()`,
  );
  assert.deepEqual(mirrored.result, others);
  kernel.notify(s.plugin, "ui/slash_registry", { commands: "nonsense" });
  assert.deepEqual((await s.run(`return api.slashCommands()`)).result, []);

  const ran = await s.run(`api.runSlash("other"); api.runSlash("echo", "x", { a: 1 });`);
  assert.deepEqual(sent(ran, "host/slash.run"), [
    { name: "other", input: "", context: {} },
    { name: "echo", input: "x", context: { a: 1 } },
  ]);
});

test("palette: providers checked, search gives a list or none, run is awaited, an unknown id fails", async () => {
  const s = await load(`
    S.runs = [];
    api.palette.provider({ id: "files", prefix: ">", search: async (q) => [{ label: q }], run: async (item) => { await null; S.runs.push(item); } });
    api.palette.provider({ id: "odd", title: "Odd", search: () => "not a list", run() {} });`);
  assert.deepEqual(sent(s.first, "ui/palette"), [
    {
      providers: [
        { id: "files", prefix: ">", title: null },
        { id: "odd", prefix: null, title: "Odd" },
      ],
    },
  ]);
  const refused = await s.run(`return (() => { ${failureOf(`api.palette.provider({ id: "x", search() {} })`)} })()`);
  assert.equal(refused.result, "TypeError: a palette provider needs an id, search(query) and run(item)");

  assert.deepEqual((await kernel.request(s.plugin, "ui/palette_search", { id: "files", query: "ab" })).result, {
    items: [{ label: "ab" }],
  });
  assert.deepEqual((await kernel.request(s.plugin, "ui/palette_search", { id: "files" })).result, {
    items: [{ label: "" }],
  });
  assert.deepEqual((await kernel.request(s.plugin, "ui/palette_search", { id: "odd", query: "z" })).result, {
    items: [],
  });
  assert.deepEqual((await kernel.request(s.plugin, "ui/palette_run", { id: "files", item: { n: 1 } })).result, {});
  assert.deepEqual((await s.run(`return S.runs`)).result, [{ n: 1 }]);
  assert.deepEqual((await kernel.request(s.plugin, "ui/palette_run", { id: "gone", item: 1 })).error, {
    code: -32603,
    message: `${s.plugin} has no palette provider gone`,
  });
});

test("tool renderers: the first match draws, a key keeps its view id until released, tool views patch like views", async () => {
  const s = await load(`
    S.calls = 0;
    api.toolRenderer({ kind: "edit", render: (call) => { S.calls++; return h("div", null, "edit " + call.input,
      h("button", { onClick: () => { S.clicked = call.id; } })); } });
    api.toolRenderer({ name: "write", render: () => "by name" });`);
  assert.deepEqual(sent(s.first, "ui/tool_renderers"), [
    {
      renderers: [
        { name: null, kind: "edit" },
        { name: "write", kind: null },
      ],
    },
  ]);
  const call = { id: "c1", name: "write", kind: "edit", input: "a" };
  const first = await kernel.request(s.plugin, "ui/tool_render", { key: "k1", call });
  const view = first.result.view;
  assert.ok(view > 1000);
  const drawn = await s.barrier();
  assert.equal(drawn.patches.length, 1);
  assert.equal(drawn.patches[0].view, view);
  assert.equal(s.model.tree(view).children[0].props.text, "edit a");

  // The same key: the same view, the new call, one text changed.
  assert.deepEqual(
    (await kernel.request(s.plugin, "ui/tool_render", { key: "k1", call: { ...call, input: "b" } })).result,
    { view },
  );
  const again = await s.barrier();
  assert.deepEqual(
    again.patches[0].ops.map((o) => o.op),
    ["setText"],
  );

  // Handlers of a tool view are dispatched; host events do not redraw it; a resync sends it whole.
  const button = s.model.nodeAt(view, [1]);
  assert.deepEqual((await s.event({ view, node: button, event: "onClick" })).answer.result, { handled: true });
  const quiet = await s.run(`return [S.clicked, S.calls]`);
  assert.deepEqual(quiet.result, ["c1", 2]);
  assert.equal(quiet.patches.length, 0);
  kernel.notify(s.plugin, "ui/resync", { view });
  const resynced = await s.barrier();
  assert.equal(resynced.patches[0].reset, true);

  const other = await kernel.request(s.plugin, "ui/tool_render", { key: "k2", call: { id: "c2", name: "write" } });
  assert.notEqual(other.result.view, view);
  assert.deepEqual((await kernel.request(s.plugin, "ui/tool_render", { key: "k3", call: { name: "read" } })).result, {
    view: null,
  });
  kernel.notify(s.plugin, "ui/tool_release", { key: "k1" });
  const renewed = await kernel.request(s.plugin, "ui/tool_render", { key: "k1", call });
  assert.ok(renewed.result.view > other.result.view);
  await s.barrier();
  assert.deepEqual((await s.event({ view, node: button, event: "onClick" })).answer.result, { handled: false });
});

test("tool renderer lists: our own before any push, the kernel's after; renderTool matches either", async () => {
  const s = await load(`api.toolRenderer({ name: "grep", render: () => "g" });`);
  const own = await s.run(
    `return [api.toolRenderers(), api.renderTool({ id: 7, name: "grep" }), api.renderTool({ name: "ls" })]`,
  );
  assert.deepEqual(own.result, [
    [{ plugin: s.plugin, name: "grep", kind: null }],
    { type: "tool_view", call: { id: 7, name: "grep" }, id: "7" },
    null,
  ]);
  const pushed = [{ plugin: "q", name: null, kind: "shell" }];
  kernel.notify(s.plugin, "ui/tool_renderer_registry", { renderers: pushed });
  const mirrored = await s.run(
    `api.toolRenderers()[0].kind = "x"; return [api.toolRenderers(), api.renderTool({ id: "c", kind: "shell" }), api.renderTool({ name: "grep" })]`,
  );
  assert.deepEqual(mirrored.result, [pushed, { type: "tool_view", call: { id: "c", kind: "shell" }, id: "c" }, null]);
  for (const renderers of [undefined, { not: "a list" }, [null, 3, "x"]]) {
    kernel.notify(s.plugin, "ui/tool_renderer_registry", renderers === undefined ? {} : { renderers });
    const after = await s.run(`return api.renderTool({ kind: "shell" })`);
    assert.equal(after.result, null);
    assert.deepEqual(after.errors, []);
  }
});

test("mentions: normalised, refused whole for one bad token, frozen in their lists", async () => {
  const s = await load(
    `api.mentions.set([{ token: "docs", label: "Docs", prompt: "see {part}", detail: "", keywords: "a b", extra: 1 }, { token: 42 }]);`,
  );
  const stored = [
    { id: "docs", token: "docs", label: "Docs", keywords: "a b", prompt: "see {part}" },
    { id: "42", token: "42", label: "42", prompt: "" },
  ];
  assert.deepEqual(sent(s.first, "ui/mentions"), [{ mentions: stored }]);
  for (const bad of [
    `[{ token: "ok" }, { token: "two words" }]`,
    `{ token: "" }`,
    `[{ token: "tab\\there" }]`,
    `[{ label: "no token" }]`,
    `[null]`,
  ]) {
    const refused = await s.run(`return (() => { ${failureOf(`api.mentions.set(${bad})`)} })()`);
    assert.equal(refused.result, "TypeError: a mention needs a token without spaces", bad);
    assert.deepEqual(sent(refused, "ui/mentions"), []);
  }
  const listed = await s.run(`const l = api.mentions.list(); return [l, Object.isFrozen(l[0])]`);
  assert.deepEqual(listed.result, [stored.map((m) => ({ ...m, plugin: s.plugin })), true]);

  const single = await s.run(`api.mentions.set({ token: "one", id: 1 }); api.mentions.set({ token: "one", id: 1 });`);
  assert.deepEqual(sent(single, "ui/mentions"), [{ mentions: [{ id: "1", token: "one", label: "one", prompt: "" }] }]);
  assert.deepEqual(sent(await s.run(`api.mentions.set()`), "ui/mentions"), [{ mentions: [] }]);

  const pushed = [{ plugin: "q", id: "m", token: "m", label: "M", prompt: "" }];
  kernel.notify(s.plugin, "ui/mention_registry", { mentions: pushed });
  const mirrored = await s.run(
    `const l = api.mentions.list(); l.push(1); return [api.mentions.list(), Object.isFrozen(l[0]), l[0] === api.mentions.list()[0]]`,
  );
  assert.deepEqual(mirrored.result, [pushed, true, true]);
  kernel.notify(s.plugin, "ui/mention_registry", { mentions: 7 });
  assert.deepEqual((await s.run(`return api.mentions.list()`)).result, []);
});

test("settings: copies for every reader and listener, writes through the kernel, changes redraw every view", async () => {
  const s = await load(
    `
    S.heard = [];
    S.views = 0;
    api.slot("main", () => { S.views++; return "v"; }, { on: ["nothing"] });
    const f = (all) => { all.theme = "changed by f"; S.heard.push(["f", all]); };
    S.offF = api.settings.onChange(f);
    api.settings.onChange(f);
    api.settings.onChange(() => { throw new Error("listener broke"); });
    api.settings.onChange((all) => S.heard.push(["g", all]));`,
    { declared: { settings: { theme: "dark", size: { n: 1 } } } },
  );
  const read = await s.run(`const all = api.settings.get(); all.theme = "x"; api.settings.get("size").n = 9;
    return [api.settings.get(), api.settings.get("missing"), api.settings.get("toString"), api.settings.get("size")]`);
  assert.deepEqual(read.result, [{ theme: "dark", size: { n: 1 } }, null, null, { n: 1 }]);

  const viewsBefore = (await s.run(`return S.views`)).result;
  kernel.notify(s.plugin, "settings/changed", { values: { theme: "light" } });
  const changed = await s.run(`return [S.heard, S.views, api.settings.get()]`);
  assert.deepEqual(changed.result, [
    [
      ["f", { theme: "changed by f" }],
      ["f", { theme: "changed by f" }],
      ["g", { theme: "light" }],
    ],
    viewsBefore + 1,
    { theme: "light" },
  ]);
  assert.equal(changed.errors.length, 1);
  assert.match(changed.errors[0], /^a settings listener failed: Error: listener broke/);

  await s.run(`S.offF(); S.heard.length = 0;`);
  for (const values of [[1, 2], null, "text"]) {
    kernel.notify(s.plugin, "settings/changed", { values });
    assert.deepEqual((await s.run(`return api.settings.get()`)).result, {});
  }
  assert.deepEqual((await s.run(`return S.heard.map((h) => h[0])`)).result, ["f", "g", "f", "g", "f", "g"]);

  const wrote = await s.run(`
    S.got = [];
    S.heard.length = 0;
    api.settings.set("theme", undefined).then((v) => S.got.push(v));
    api.settings.set(7, { deep: true }).then((v) => S.got.push(v));
    api.settings.secret("token").then((v) => S.got.push(v));
    api.settings.secret("none").then((v) => S.got.push(v));
    api.settings.set("locked", 1).catch((e) => S.got.push(e.name + ": " + e.message));
    api.context.set("mode", undefined);
    api.context.set(3, "x");`);
  const requests = wrote.rest.filter((m) => m.id !== undefined);
  assert.deepEqual(
    requests.map((m) => [m.method, m.params]),
    [
      ["host/own_settings.set", { key: "theme", value: null }],
      ["host/own_settings.set", { key: "7", value: { deep: true } }],
      ["host/own_settings.secret", { key: "token" }],
      ["host/own_settings.secret", { key: "none" }],
      ["host/own_settings.set", { key: "locked", value: 1 }],
      ["kernel/context.set", { key: "mode", value: null }],
      ["kernel/context.set", { key: "3", value: "x" }],
    ],
  );
  const [setTheme, setSeven, secret, noSecret, locked] = requests;
  kernel.answer(s.plugin, setTheme.id, { values: { theme: "blue" } });
  kernel.answer(s.plugin, setSeven.id, {});
  kernel.answer(s.plugin, secret.id, { value: "s3cret" });
  kernel.answer(s.plugin, noSecret.id, {});
  kernel.answerError(s.plugin, locked.id, {
    code: -32000,
    message: "refused",
    data: { code: "PermissionNotGranted", message: "the user's alone", permission: "p" },
  });
  const answered = await s.run(`return [S.got, api.settings.get(), S.heard.length]`);
  assert.deepEqual(answered.result, [
    ["blue", null, "s3cret", null, "PermissionNotGranted: the user's alone"],
    { theme: "blue" },
    0,
  ]);
});

test("a reload empties the registrations and announces them again; the mirrors stay", async () => {
  const s = await load(
    `api.command({ id: "a", run() {} }); api.slash({ name: "s", run() {} }); api.mentions.set({ token: "t" });`,
  );
  kernel.notify(s.plugin, "ui/slash_registry", { commands: [{ name: "mirrored" }] });
  await s.barrier();
  await kernel.load({
    plugin: s.plugin,
    files: {
      "main.js": `export function activate(api) {
    api.on("run", () => console.log("result " + JSON.stringify([api.slashCommands(), api.mentions.list()]))); }`,
    },
  });
  // The release waits for the new load's subscription, which the first barrier answers.
  const released = [...(await s.barrier()).rest, ...(await s.barrier()).rest];
  assert.deepEqual(
    released.filter((m) => m.method !== undefined && m.id === undefined).map((m) => [m.method, m.params]),
    [
      ["ui/views", { views: [] }],
      ["ui/commands", { commands: [] }],
      ["ui/slash", { commands: [] }],
      ["ui/tool_renderers", { renderers: [] }],
      ["ui/mentions", { mentions: [] }],
      ["ui/palette", { providers: [] }],
      ["host/tools.changed", {}],
    ],
  );
  assert.deepEqual((await s.run(``)).result, [[{ name: "mirrored" }], []]);
});
