// Views through the real program: the exact "ui/patch" params a render sends, UI events reaching their
// handlers, limits, resync and reload. Each test loads its own scene plugin (tests/driver/scene.mjs) whose
// code arrives as host events, and checks every patch against the kernel's model of the tree as well.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const V = 1001; // the first view of a load with the driver's viewBase 1000

/** Loads a scene whose one view draws `S.tree`, first set by `tree` (code giving an element). */
async function drawing(tree, options = "{}") {
  const name = `views-${++count}`;
  return Scene.load(kernel, name, `S.tree = ${tree}; S.view = api.slot("main", () => S.tree, ${options});`);
}

const create = (id, type, props = {}) => ({ op: "create", id, type, props });
const insert = (parent, id, before) =>
  before === undefined ? { op: "insert", parent, id } : { op: "insert", parent, id, before };
const move = (parent, id, before) =>
  before === undefined ? { op: "move", parent, id } : { op: "move", parent, id, before };
const remove = (id) => ({ op: "remove", id });
const root = (id) => ({ op: "root", id });
const setText = (id, text) => ({ op: "setText", id, text });
const setProps = (id, props, unset) =>
  unset === undefined ? { op: "setProps", id, props } : { op: "setProps", id, props, unset };

/** The one patch a step sent, as ops (asserting there was exactly one, for view V, without reset). */
function onlyOps(step, { reset = false, seen = 0, view = V } = {}) {
  assert.equal(step.patches.length, 1, `one patch expected, got ${JSON.stringify(step.patches)}`);
  const patch = step.patches[0];
  const expected = { view, ops: patch.ops, ...(reset ? { reset: true } : {}), seen };
  assert.deepEqual(patch, expected);
  assert.deepEqual(Object.keys(patch), Object.keys(expected), "members in order: view, ops, reset, seen");
  return patch.ops;
}

test("the first render of a div with two strings, then no change, a text, and props", async () => {
  const scene = await drawing(`h("div", null, "a", "b")`);
  assert.deepEqual(onlyOps(scene.first, { reset: true }), [
    create(1, "div"),
    create(2, "text", { text: "a" }),
    insert(1, 2),
    create(3, "text", { text: "b" }),
    insert(1, 3),
    root(1),
  ]);
  assert.deepEqual((await scene.run(`S.tree = h("div", null, "a", "b")`)).patches, []);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = h("div", null, "a", "c")`)), [setText(3, "c")]);
  assert.equal(scene.model.text(V), 'div\n  text text="a"\n  text text="c"');
});

test("setText against setProps, unset, and props that change kind", async () => {
  const scene = await drawing(`h("text", { color: "red", size: { w: 1 } }, "a")`);
  const steps = [
    [`h("text", { color: "red", size: { w: 1 } }, "b")`, [setText(1, "b")]],
    [`h("text", { color: "blue", size: { w: 1 } }, "c")`, [setProps(1, { color: "blue", text: "c" })]],
    [`h("text", { size: { w: 1 } }, "c")`, [setProps(1, {}, ["color"])]],
    [`h("text", { color: null, size: { w: 2 } }, "c")`, [setProps(1, { size: { w: 2 } })]],
    [`h("text", { color: "x", size: { w: 2 } }, "c")`, [setProps(1, { color: "x" })]],
    [`h("text", { color: null, size: { w: 2 } }, "c")`, [setProps(1, {}, ["color"])]],
    [`h("text", { size: 3 }, "c")`, [setProps(1, { size: 3 })]],
    [`h("text", { size: { w: 3 } }, "c")`, [setProps(1, { size: { w: 3 } })]],
    [`h("text", { size: { w: 3 } }, 5)`, [setText(1, "5")]],
    [`({ type: "text", text: 5, size: { w: 3 } })`, [setProps(1, { text: 5 })]],
  ];
  for (const [tree, ops] of steps) {
    assert.deepEqual(onlyOps(await scene.run(`S.tree = ${tree}`)), ops, tree);
  }
});

test("an object prop that becomes a number and back is compared by its JSON text again", async () => {
  const scene = await drawing(`h("div", { box: { a: [1, 2] } })`);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = h("div", { box: 3 })`)), [setProps(1, { box: 3 })]);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = h("div", { box: { a: [1, 2] } })`)), [
    setProps(1, { box: { a: [1, 2] } }),
  ]);
  assert.deepEqual((await scene.run(`S.tree = h("div", { box: { a: [1, 2] } })`)).patches, []);
});

test("a symbol prop is never sent, so it is never unset, and a real value later is set", async () => {
  // Held by a new node (the natives' loop) and by a kept one (the glue's loop and the natives' check).
  const scene = await drawing(`h("text", { tag: Symbol("a") }, "x")`);
  assert.deepEqual(onlyOps(scene.first, { reset: true }), [create(1, "text", { text: "x" }), root(1)]);
  const steps = [
    [`h("text", null, "x")`, []],
    [`h("text", { tag: Symbol("b") }, "y")`, [setText(1, "y")]],
    [`h("text", { tag: Symbol("c") }, "y")`, []],
    [`h("text", null, "y")`, []],
    [`h("text", { tag: "t" }, "y")`, [setProps(1, { tag: "t" })]],
    [`h("text", { tag: Symbol("d") }, "y")`, [setProps(1, {}, ["tag"])]],
    [`h("text", { tag: "u" }, "y")`, [setProps(1, { tag: "u" })]],
  ];
  for (const [tree, ops] of steps) {
    const step = await scene.run(`S.tree = ${tree}`);
    assert.deepEqual(ops.length ? onlyOps(step) : step.patches, ops, tree);
  }
  assert.equal(scene.model.text(V), 'text text="y" tag="u"');
});

test("an object prop whose toJSON gives nothing is left out like a symbol, so it is never unset", async () => {
  const scene = await drawing(
    `(S.Gone = class { constructor() { this.a = 1; } toJSON() {} }, h("text", { tag: new S.Gone() }, "x"))`,
  );
  assert.deepEqual(onlyOps(scene.first, { reset: true }), [create(1, "text", { text: "x" }), root(1)]);
  const steps = [
    [`h("text", null, "x")`, []],
    [`h("text", { tag: "t" }, "x")`, [setProps(1, { tag: "t" })]],
    [`h("text", { tag: new S.Gone() }, "x")`, [setProps(1, {}, ["tag"])]],
    [`h("text", { tag: "t" }, "x")`, [setProps(1, { tag: "t" })]],
  ];
  for (const [tree, ops] of steps) {
    const step = await scene.run(`S.tree = ${tree}`);
    assert.deepEqual(ops.length ? onlyOps(step) : step.patches, ops, tree);
  }
});

test("props are written as JSON.stringify writes them, to the byte: escapes, lone surrogates, numbers, skipped members", async () => {
  const props = String.raw`{ type: "text", s: "q\"\\\n\t\u0001\u001f\u007f\u2028é😀", lone: "a\ud800b\udc00", "2": 1e21, third: 1 / 3,
    big: 2 ** 31, neg: -0, nan: NaN, inf: -Infinity, flat: { b: 1, a: "x\n", u: undefined, y: Symbol("s"), "1": null },
    list: [1, undefined, Symbol("s"), "z", -0] }`;
  const scene = await drawing(props);
  const text = kernel.payloads.find(
    (payload) => payload.includes(`"plugin":"${scene.plugin}"`) && payload.includes('"op":"create"'),
  );
  const sent = text.slice(text.indexOf('"props":') + 8, text.indexOf(',{"op":"root"') - 1);
  const { type, ...expected } = (0, eval)(`(${props})`);
  assert.equal(sent, JSON.stringify(expected));
});

test("a handler replaced by another function sends nothing, and the new one is dispatched", async () => {
  const scene = await drawing(
    `h("button", { label: "go", onClick: () => console.log("result " + JSON.stringify("old")) })`,
  );
  assert.deepEqual(scene.first.patches[0].ops, [create(1, "button", { label: "go", onClick: true }), root(1)]);
  const step = await scene.run(
    `S.tree = h("button", { label: "go", onClick: (p) => console.log("result " + JSON.stringify(["new", p])) })`,
  );
  assert.deepEqual(step.patches, []);
  const clicked = await scene.event({ view: V, node: 1, event: "onClick", payload: { x: 1 }, seq: 1 });
  assert.deepEqual(clicked.answer.result, { handled: true });
  assert.deepEqual(clicked.results, [["new", { x: 1 }]]);
  // A UI event marks nothing dirty: the view is not rendered again.
  assert.deepEqual(clicked.patches, []);
});

test("keyed children: the exact moves, removals and inserts", async () => {
  const keyed = (...keys) => `h("div", null, ${keys.map((k) => `h("text", { key: "${k}" }, "${k}")`).join(", ")})`;
  // Node ids of a fresh div with children a, b, c: div 1, a 2, b 3, c 4.
  const cases = [
    ["swap", ["a", "b"], ["b", "a"], [move(1, 2)]],
    ["reverse", ["a", "b", "c"], ["c", "b", "a"], [move(1, 2), move(1, 3, 2)]],
    ["prepend", ["a", "b"], ["c", "a", "b"], [create(4, "text", { text: "c" }), insert(1, 4, 2)]],
    ["append", ["a", "b"], ["a", "b", "c"], [create(4, "text", { text: "c" }), insert(1, 4)]],
    ["remove the middle", ["a", "b", "c"], ["a", "c"], [remove(3)]],
    // Placement runs from the last child: moving the last to the front moves the others behind it.
    ["move to front", ["a", "b", "c"], ["c", "a", "b"], [move(1, 3), move(1, 2, 3)]],
    ["move to end", ["a", "b", "c"], ["b", "c", "a"], [move(1, 2)]],
    [
      "replace all",
      ["a", "b"],
      ["x", "y"],
      [
        remove(2),
        remove(3),
        create(4, "text", { text: "y" }),
        insert(1, 4),
        create(5, "text", { text: "x" }),
        insert(1, 5, 4),
      ],
    ],
  ];
  for (const [name, from, to, ops] of cases) {
    const scene = await drawing(keyed(...from));
    assert.deepEqual(onlyOps(await scene.run(`S.tree = ${keyed(...to)}`)), ops, name);
    assert.deepEqual(
      scene.model.tree(V).children.map((c) => c.props.text),
      to,
      name,
    );
  }
});

test("keys from ids: a string id keys the element, a number does not", async () => {
  const scene = await drawing(`h("div", null, h("text", { id: "x" }, "x"), h("text", { id: "y" }, "y"))`);
  assert.deepEqual(
    onlyOps(await scene.run(`S.tree = h("div", null, h("text", { id: "y" }, "y"), h("text", { id: "x" }, "x"))`)),
    [move(1, 2)],
  );
  const numbered = await drawing(`h("div", null, h("text", { id: 7 }, "x"), h("text", { id: 8 }, "y"))`);
  const step = await numbered.run(`S.tree = h("div", null, h("text", { id: 8 }, "y"), h("text", { id: 7 }, "x"))`);
  assert.deepEqual(onlyOps(step), [setProps(2, { id: 8, text: "y" }), setProps(3, { id: 7, text: "x" })]);
});

test("unkeyed children keep their nodes by type and place; a key moved to another type makes a new node", async () => {
  const scene = await drawing(`h("div", null, "a", "b", "c")`);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = h("div", null, "a", "b")`)), [remove(4)]);
  const typed = await drawing(`h("div", null, h("text", { key: "k" }, "t"), h("badge", null, "b"))`);
  assert.deepEqual(
    onlyOps(await typed.run(`S.tree = h("div", null, h("badge", { key: "k" }, "t"), h("badge", null, "b"))`)),
    [remove(2), create(4, "badge", { text: "t" }), insert(1, 4, 3)],
  );
  // Of two children with the same key, the second gets a node of its own.
  const twins = await drawing(`h("div", null, h("text", { key: "k" }, "1"))`);
  assert.deepEqual(
    onlyOps(await twins.run(`S.tree = h("div", null, h("text", { key: "k" }, "1"), h("text", { key: "k" }, "2"))`)),
    [create(3, "text", { text: "2" }), insert(1, 3)],
  );
});

test("a hand-written column child is drawn as a div", async () => {
  const scene = await drawing(`h("div", null, { type: "column", gap: "none", children: ["x"] })`);
  assert.deepEqual(onlyOps(scene.first, { reset: true }), [
    create(1, "div"),
    create(2, "div", { display: "flex", flexDirection: "column", padding: "small" }),
    create(3, "text", { text: "x", style: "body" }),
    insert(2, 3),
    insert(1, 2),
    root(1),
  ]);
  assert.deepEqual(
    (await scene.run(`S.tree = h("div", null, { type: "column", gap: "none", children: ["x"] })`)).patches,
    [],
  );
});

test("the root: a new type replaces it, nothing removes it, and something draws again", async () => {
  const scene = await drawing(`h("div", null, "a")`);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = h("text", null, "t")`)), [
    create(3, "text", { text: "t" }),
    root(3),
    remove(1),
  ]);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = undefined`)), [remove(3), root(null)]);
  assert.equal(scene.model.tree(V), null);
  assert.deepEqual((await scene.run(`S.tree = null`)).patches, []);
  assert.deepEqual(onlyOps(await scene.run(`S.tree = "hi"`)), [create(4, "text", { text: "hi" }), root(4)]);
});

test("render results: an array draws a div, a throw draws its message, a non-element an empty node", async () => {
  const scene = await drawing(`[h("text", null, "a"), h("text", null, "b")]`);
  assert.equal(scene.model.text(V), 'div\n  text text="a"\n  text text="b"');
  const thrown = await Scene.load(kernel, "views-throw", `api.slot("main", () => { throw new Error("boom"); });`);
  assert.deepEqual(thrown.first.patches[0].ops, [create(1, "empty", { text: "views-throw: boom" }), root(1)]);
  assert.equal(thrown.first.errors.length, 1);
  assert.match(thrown.first.errors[0], /^rendering view 1001 failed: Error: boom/);
  const odd = await drawing(`h("div", null, { text: "no type" }, () => 1, h("text", null, "ok"))`);
  const empty = `empty text="${odd.plugin}: a node without a type"`;
  assert.equal(odd.model.text(V), `div\n  ${empty}\n  ${empty}\n  text text="ok"`);
  const fnRoot = await drawing(`() => 1`);
  assert.equal(fnRoot.model.text(V), empty.replace(odd.plugin, fnRoot.plugin));
});

test("a handler inside a prop is dispatched by its path, and the patch shows true there", async () => {
  const scene = await drawing(
    `({ type: "list", items: [{ label: "0" }, { label: "1" }, { label: "2" }, { label: "3", onClick: (p) => console.log("result " + JSON.stringify(p)) }], keys: { escape: () => {} } })`,
  );
  assert.deepEqual(
    scene.first.patches[0].ops[0],
    create(1, "list", {
      items: [{ label: "0" }, { label: "1" }, { label: "2" }, { label: "3", onClick: true }],
      keys: { escape: true },
    }),
  );
  const clicked = await scene.event({ view: V, node: 1, event: "items.3.onClick", payload: "p", seq: 1 });
  assert.deepEqual(clicked.answer.result, { handled: true });
  assert.deepEqual(clicked.results, ["p"]);
  const wrong = await scene.event({ view: V, node: 1, event: "items.2.onClick", seq: 2 });
  assert.deepEqual(wrong.answer.result, { handled: false });
});

test("seen follows the highest seq dispatched, handled or not, and a stale seq does not lower it", async () => {
  const scene = await drawing(`h("text", null, "a")`);
  await scene.event({ view: V, node: 99, event: "onClick", seq: 7 });
  onlyOps(await scene.run(`S.tree = h("text", null, "b")`), { seen: 7 });
  kernel.notify(scene.plugin, "ui/event", { view: V, node: 1, event: "onClick", seq: 5 });
  onlyOps(await scene.run(`S.tree = h("text", null, "c")`), { seen: 7 });
  const gone = await scene.event({ view: 4242, node: 1, event: "onClick", seq: 9 });
  assert.deepEqual(gone.answer.result, { handled: false });
  onlyOps(await scene.run(`S.tree = h("text", null, "d")`), { seen: 9 });
});

test("a view of 50000 nodes draws; 50001 shows the limit, unlogged, and the view recovers", async () => {
  const nodes = (n) => `h("div", null, Array.from({ length: ${n - 1} }, (_, i) => h("text", null, "" + i)))`;
  const scene = await drawing(nodes(50000));
  assert.equal(scene.first.patches[0].ops.length, 50000 * 2);
  const over = await scene.run(`S.tree = ${nodes(50001)}`);
  assert.deepEqual(onlyOps(over, { reset: true }), [
    create(1, "empty", { text: `${scene.plugin}: a view may draw at most 50000 nodes` }),
    root(1),
  ]);
  assert.deepEqual(over.errors, []);
  const back = await scene.run(`S.tree = h("text", null, "small")`);
  assert.deepEqual(onlyOps(back), [create(2, "text", { text: "small" }), root(2), remove(1)]);
});

test("canvas commands: 20000 draw, 20001 show the limit", async () => {
  const canvas = (n) =>
    `h("div", null, h("canvas", { commands: Array(${n - 1}).fill(0) }), h("canvas", { commands: [1] }))`;
  const scene = await drawing(canvas(20000));
  assert.equal(scene.first.patches[0].ops[1].type, "canvas");
  const over = await scene.run(`S.tree = ${canvas(20001)}`);
  assert.deepEqual(onlyOps(over, { reset: true }), [
    create(1, "empty", { text: `${scene.plugin}: a view may hold at most 20000 canvas commands` }),
    root(1),
  ]);
});

test("a prop that cannot be written as JSON is logged and shown; the view recovers", async () => {
  const scene = await drawing(`h("text", null, "fine")`);
  const cyclic = await scene.run(`const box = {}; box.self = box; S.tree = h("text", { box }, "x")`);
  const ops = onlyOps(cyclic, { reset: true });
  assert.equal(ops.length, 2);
  assert.match(ops[0].props.text, new RegExp(`^${scene.plugin}: `));
  assert.equal(cyclic.errors.length, 1);
  assert.match(cyclic.errors[0], /^drawing view 1001 failed: TypeError: /);
  const big = await scene.run(`S.tree = h("text", { n: [10n] }, "x")`);
  assert.equal(onlyOps(big, { reset: true }).length, 2);
  assert.equal(big.errors.length, 1);
  const bigProp = await scene.run(`S.tree = h("text", { n: 10n }, "x")`);
  assert.match(onlyOps(bigProp, { reset: true })[0].props.text, /BigInt/);
  assert.equal(bigProp.errors.length, 1);
  // Such a prop fails the patch once the whole tree is walked, so a limit met further on still wins.
  const bigAndOver = await scene.run(
    `S.tree = h("div", null, h("text", { n: 10n }, "x"), h("canvas", { commands: Array(20001).fill(0) }))`,
  );
  assert.deepEqual(onlyOps(bigAndOver, { reset: true }), [
    create(1, "empty", { text: `${scene.plugin}: a view may hold at most 20000 canvas commands` }),
    root(1),
  ]);
  assert.deepEqual(bigAndOver.errors, []);
  const back = await scene.run(`S.tree = h("text", null, "fine")`);
  assert.equal(back.patches.length, 1);
  assert.equal(scene.model.text(V), 'text text="fine"');
});

test("after ui/resync the whole tree is sent again with reset and ids from 1", async () => {
  const scene = await drawing(`h("div", null, "a", "b")`);
  await scene.run(`S.tree = h("div", null, "b", "c", "d")`);
  kernel.notify(scene.plugin, "ui/resync", { view: V });
  const step = await scene.barrier();
  assert.deepEqual(onlyOps(step, { reset: true }), [
    create(1, "div"),
    create(2, "text", { text: "b" }),
    insert(1, 2),
    create(3, "text", { text: "c" }),
    insert(1, 3),
    create(4, "text", { text: "d" }),
    insert(1, 4),
    root(1),
  ]);
});

test("slots: keys, marking rules and the views list", async () => {
  const scene = await Scene.load(
    kernel,
    "views-marks",
    `S.log = (name) => () => { console.log("result " + JSON.stringify(name)); return null; };
     api.slot("main", S.log("plain"));
     api.slot("main", S.log("agent"), { on: ["agent"] });
     api.slot("main", S.log("star"), { on: ["*"], order: -1, title: "T" });
     api.slot("side", S.log("app"), { on: ["app_state"] });`,
  );
  assert.deepEqual(scene.first.results, ["plain", "agent", "star", "app"]);
  const views = scene.first.rest.find((m) => m.method === "ui/views");
  assert.deepEqual(
    views.params.views.map((v) => v.id),
    [1003, 1001, 1002, 1004],
  );
  kernel.notify(scene.plugin, "host/event", { event: "agent" });
  assert.deepEqual((await scene.barrier()).results, ["agent", "star"]);
  kernel.notify(scene.plugin, "host/event", { event: "other" });
  assert.deepEqual((await scene.barrier()).results, ["plain", "star"]);
  kernel.appState({ route: "chat" });
  assert.deepEqual((await scene.barrier()).results, ["plain", "star", "app"]);
  kernel.notify(scene.plugin, "host/event", { event: "plugin_changed", name: scene.plugin });
  assert.deepEqual((await scene.barrier()).results, ["plain", "agent", "star", "app"]);
  // Removing twice announces once; the list no longer names the view.
  const removed = await scene.run(`S.h = api.slot("gone", () => null); S.h.remove(); S.h.remove();`);
  const lists = removed.rest.filter((m) => m.method === "ui/views");
  assert.equal(lists.length, 1);
  assert.deepEqual(
    lists[0].params.views.map((v) => v.id),
    [1003, 1001, 1002, 1004],
  );
});

test("the render context: state kept across renders, app state parsed afresh, update marks the view", async () => {
  const scene = await Scene.load(
    kernel,
    "views-ctx",
    `api.slot("main", (ctx) => {
       ctx.state.n = (ctx.state.n ?? 0) + 1;
       ctx.app.route = "changed";
       S.update = ctx.update;
       return h("text", null, ctx.plugin + " " + ctx.state.n + " " + api.app.state().route);
     }, { on: ["nothing"] });`,
    { appState: { route: "home" } },
  );
  assert.equal(scene.model.text(V), 'text text="views-ctx 1 home"');
  assert.equal((await scene.run(`S.update()`)).patches.length, 1);
  assert.equal(scene.model.text(V), 'text text="views-ctx 2 home"');
});

test("a reload keeps view ids and state, sends only the difference after release, and new handlers", async () => {
  const name = "views-reload";
  const code = (label) => `
    import { h } from "tandril";
    export function activate(api) {
      api.slot("main", (ctx) => {
        ctx.state.n ??= 0;
        return h("div", null, h("text", null, "${label} " + ctx.state.n),
          h("button", { label: "+", onClick: () => { ctx.state.n += ${label === "old" ? 1 : 10}; ctx.update(); } }));
      });
      api.slot("main", () => h("text", null, "second"));
      ${label === "old" ? `api.slot("main", () => h("text", null, "dropped"), { key: "old" });` : `api.slot("main", () => h("text", null, "fresh"), { key: "new" });`}
    }`;
  const scene = new Scene(kernel, name);
  await kernel.load({ plugin: name, files: { "main.js": code("old") } });
  const first = scene.take();
  assert.deepEqual(
    first.patches.map((p) => p.view),
    [1001, 1002, 1003],
  );
  await scene.event({ view: 1001, node: 3, event: "onClick", seq: 1 });
  assert.equal(scene.model.text(1001), 'div\n  text text="old 1"\n  button label="+" onClick=true');

  await kernel.load({ plugin: name, files: { "main.js": code("new") } });
  // Nothing is drawn while the reload is in progress; answering the new load's subscription settles it.
  assert.deepEqual(scene.take().patches, []);
  const after = await scene.barrier();
  const byView = Object.fromEntries(after.patches.map((p) => [p.view, p]));
  assert.deepEqual(byView[1001], { view: 1001, ops: [setText(2, "new 1")], seen: 1 });
  assert.equal(byView[1002], undefined);
  assert.equal(byView[1004].reset, true);
  const views = after.rest.filter((m) => m.method === "ui/views").at(-1);
  assert.deepEqual(
    views.params.views.map((v) => v.id),
    [1001, 1002, 1004],
  );
  const clicked = await scene.event({ view: 1001, node: 3, event: "onClick", seq: 2 });
  assert.deepEqual(clicked.patches, [{ view: 1001, ops: [setText(2, "new 11")], seen: 2 }]);
});

test('keys: a keyless view and one keyed "#0" never collide, so a reload in another order keeps both ids', async () => {
  const name = "views-keys";
  const code = (order) => `
    import { h } from "tandril";
    export function activate(api) {
      const keyed = () => api.slot("main", () => h("text", null, "keyed"), { key: "#0" });
      const keyless = () => api.slot("main", () => h("text", null, "keyless"));
      ${order === "keyed first" ? "keyed(); keyless();" : "keyless(); keyed();"}
      api.slot("main", () => h("text", null, "second keyless"));
    }`;
  const scene = new Scene(kernel, name);
  await kernel.load({ plugin: name, files: { "main.js": code("keyed first") } });
  const first = scene.take();
  assert.deepEqual(
    first.patches.map((p) => [p.view, p.ops[0].props.text]),
    [
      [1001, "keyed"],
      [1002, "keyless"],
      [1003, "second keyless"],
    ],
  );
  await kernel.load({ plugin: name, files: { "main.js": code("keyless first") } });
  scene.take();
  const after = await scene.barrier();
  assert.deepEqual(after.patches, []);
  assert.deepEqual(
    after.rest
      .filter((m) => m.method === "ui/views")
      .at(-1)
      .params.views.map((v) => v.id),
    [1001, 1002, 1003],
  );
});

test('the settings view: slot "settings", following the app state, drawn with the API object', async () => {
  const name = "views-settings";
  const scene = new Scene(kernel, name);
  await kernel.load({
    plugin: name,
    files: {
      "main.js": `export function activate(api) {}`,
      "settings.js": `import { h } from "tandril";
        export function render(ctx, api) { return h("text", null, api.plugin + " " + (ctx.app.route ?? "none")); }`,
    },
    declared: { settingsView: "settings.js" },
  });
  const first = scene.take();
  const views = first.rest.find((m) => m.method === "ui/views");
  assert.deepEqual(views.params.views, [
    { id: 1001, slot: "settings", on: ["app_state"], order: 0, title: null, flyout: null },
  ]);
  assert.equal(scene.model.text(V), `text text="${name} none"`);
  kernel.appState({ route: "chat" });
  await scene.barrier();
  assert.equal(scene.model.text(V), `text text="${name} chat"`);
});

test("an element tree that contains itself shows an error node, and the view recovers", async () => {
  const scene = await drawing(`h("text", null, "fine")`);
  const cyclic = await scene.run(
    `const loop = { type: "div", children: [] }; loop.children.push(loop); S.tree = loop;`,
  );
  const ops = onlyOps(cyclic, { reset: true });
  assert.deepEqual(
    ops.map((op) => op.op),
    ["create", "root"],
  );
  assert.equal(ops[0].type, "empty");
  assert.equal(cyclic.errors.length, 1);
  assert.match(cyclic.errors[0], /^drawing view 1001 failed: /);
  await scene.run(`S.tree = h("text", null, "fine")`);
  assert.equal(scene.model.text(V), 'text text="fine"');
});
