// The property the kernel depends on: applying every "ui/patch" in order yields exactly the tree the
// latest render describes. Random element trees and random edits of them are rendered by the real
// program; the kernel's model (tests/driver/tree-model.mjs) applies each patch, refusing any operation
// out of order, and its tree is compared with what the element tree asks for. Handlers found in the
// tree are dispatched by their node and path and must reach the function that stands there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

const STEPS_PER_SEED = 150;
const SEEDS = [1, 2, 3];
const V = 1001;

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

// Markers in the JSON the test sends: {"$fn": tag} becomes a handler that reports its tag, {"$nan": 1} NaN.
const SETUP = `
  S.revive = (v) => {
    if (Array.isArray(v)) return v.map(S.revive);
    if (v !== null && typeof v === "object") {
      if ("$fn" in v) { const tag = v.$fn; return (p) => console.log("result " + JSON.stringify([tag, p ?? null])); }
      if ("$nan" in v) return NaN;
      const o = {};
      for (const k of Object.keys(v)) o[k] = S.revive(v[k]);
      return o;
    }
    return v;
  };
  S.view = api.slot("main", () => S.tree, { on: ["never"] });`;

/** A small seeded generator (mulberry32). */
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)], chance: (p) => next() < p };
}

const CONTAINERS = { div: "children", card: "children", scroller: "items" };
const LEAVES = ["text", "button", "badge", "canvas", "input"];
const KEYS = ["a", "b", "c", "d", "e"];
const PROP_NAMES = ["color", "size", "label", "box", "onClick", "items", "value"];

function makeGen(seed) {
  const r = random(seed);
  let tags = 0;
  const fn = () => ({ $fn: `f${++tags}` });
  const value = (depth = 0) => {
    switch (r.int(depth > 1 ? 7 : 10)) {
      case 0:
        return r.pick(["x", "y", "", "long text"]);
      case 1:
        return r.int(5);
      case 2:
        return r.chance(0.5);
      case 3:
        return null;
      case 4:
        return fn();
      case 5:
        return { $nan: 1 };
      case 6:
        return r.pick([0, -1, 2.5]);
      case 7:
        return { w: value(depth + 1), on: r.chance(0.3) ? fn() : r.int(3) };
      case 8:
        return Array.from({ length: r.int(4) }, () => value(depth + 1));
      default:
        return { deep: { list: [value(depth + 1), { onPick: fn() }] } };
    }
  };
  const element = (depth) => {
    const containerChance = depth < 3 ? 0.5 : 0.1;
    const type = r.chance(containerChance) ? r.pick(Object.keys(CONTAINERS)) : r.pick(LEAVES);
    const el = { type };
    const keying = r.next();
    if (keying < 0.35) el.key = r.pick(KEYS);
    else if (keying < 0.45) el.id = r.pick(KEYS);
    else if (keying < 0.5) el.id = r.int(3);
    for (const name of PROP_NAMES) if (r.chance(0.3)) el[name] = value();
    if (type === "text" || type === "badge") el.text = r.chance(0.8) ? r.pick(["one", "two", "three"]) : r.int(3);
    if (type === "canvas" && r.chance(0.5)) el.commands = Array.from({ length: r.int(4) }, () => ["line", r.int(9)]);
    const childProp = CONTAINERS[type];
    if (childProp !== undefined) el[childProp] = children(depth + 1);
    return el;
  };
  const child = (depth) => {
    const roll = r.next();
    if (roll < 0.7) return element(depth);
    if (roll < 0.8) return r.pick(["s", "t", 7, 0]);
    if (roll < 0.86) return r.pick([null, false, true, undefined]);
    if (roll < 0.95) return [child(depth), child(depth)];
    return { notAnElement: true };
  };
  const children = (depth) => {
    if (r.chance(0.1)) return child(depth); // a single child, not in a list
    return Array.from({ length: r.int(depth > 3 ? 2 : 6) }, () => child(depth));
  };
  // Random edits of an existing tree: the interesting renders are the ones close to the last one.
  const nodesOf = (tree) => {
    const out = [];
    const walk = (el) => {
      if (el === null || typeof el !== "object") return;
      if (Array.isArray(el)) return el.forEach(walk);
      out.push(el);
      const childProp = CONTAINERS[el.type];
      if (childProp !== undefined) walk(el[childProp]);
    };
    walk(tree);
    return out;
  };
  const edit = (tree) => {
    if (tree === null || r.chance(0.05)) return r.chance(0.2) ? null : element(0);
    const copy = structuredClone(tree);
    const nodes = nodesOf(copy);
    for (let n = 1 + r.int(3); n > 0; n--) {
      const el = r.pick(nodes);
      const childProp = CONTAINERS[el.type];
      const list = childProp !== undefined && Array.isArray(el[childProp]) ? el[childProp] : null;
      switch (r.int(9)) {
        case 0:
          el[r.pick(PROP_NAMES)] = value();
          break;
        case 1:
          delete el[r.pick(PROP_NAMES)];
          break;
        case 2:
          if (el.text !== undefined) el.text = r.pick(["one", "two", "changed"]);
          break;
        case 3:
          if (list) list.reverse();
          break;
        case 4:
          if (list && list.length) list.splice(r.int(list.length), 1);
          break;
        case 5:
          if (list) list.splice(r.int(list.length + 1), 0, child(2));
          break;
        case 6:
          if (list && list.length > 1) list.push(list.shift());
          break;
        case 7:
          el.key = r.chance(0.7) ? r.pick(KEYS) : undefined;
          break;
        default:
          if (list && list.length) list[r.int(list.length)] = child(2);
      }
    }
    return copy;
  };
  return { element, edit, r };
}

/** What the kernel should hold for a render's element, as JSON would carry it. */
function expected(plugin, root) {
  if (root === null || root === undefined) return null;
  const wire = (v) => {
    if (Array.isArray(v)) return v.map(wire);
    if (v !== null && typeof v === "object") {
      if ("$fn" in v) return true;
      if ("$nan" in v) return null;
      return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, wire(x)]));
    }
    return v;
  };
  const flat = (v, out = []) => {
    if (Array.isArray(v)) v.forEach((x) => flat(x, out));
    else if (v !== null && v !== undefined && v !== true && v !== false) out.push(v);
    return out;
  };
  const node = (child) => {
    if (child !== null && typeof child === "object" && "$nan" in child) child = NaN;
    if (typeof child === "string" || typeof child === "number")
      return { type: "text", props: { text: String(child) }, children: [] };
    if (child === null || typeof child !== "object" || typeof child.type !== "string") {
      return { type: "empty", props: { text: `${plugin}: a node without a type` }, children: [] };
    }
    const childProp = CONTAINERS[child.type];
    const props = {};
    for (const [name, value] of Object.entries(child)) {
      if (name === "type" || name === "key" || name === childProp || value === null || value === undefined) continue;
      props[name] = wire(value);
    }
    return { type: child.type, props, children: childProp === undefined ? [] : flat(child[childProp]).map(node) };
  };
  return JSON.parse(JSON.stringify(node(Array.isArray(root) ? { type: "div", children: root } : root)));
}

/** Pairs every handler tag in the element tree with its node in the model and its path in the props. */
function handlers(modelTree, expectedSource) {
  const found = [];
  const walkProps = (id, path, v) => {
    if (Array.isArray(v)) v.forEach((x, i) => walkProps(id, `${path}.${i}`, x));
    else if (v !== null && typeof v === "object") {
      if ("$fn" in v) found.push({ node: id, event: path, tag: v.$fn });
      else for (const [k, x] of Object.entries(v)) walkProps(id, `${path}.${k}`, x);
    }
  };
  const walk = (model, el) => {
    if (el === null || typeof el !== "object" || typeof el.type !== "string") return;
    const childProp = CONTAINERS[el.type];
    for (const [name, value] of Object.entries(el)) {
      if (name === "type" || name === "key" || name === childProp || value === null || value === undefined) continue;
      walkProps(model.id, name, value);
    }
    if (childProp === undefined) return;
    const kids = [];
    const flat = (v) =>
      Array.isArray(v) ? v.forEach(flat) : v !== null && v !== undefined && v !== true && v !== false && kids.push(v);
    flat(el[childProp]);
    kids.forEach((kid, i) => walk(model.children[i], kid));
  };
  if (modelTree !== null)
    walk(modelTree, Array.isArray(expectedSource) ? { type: "div", children: expectedSource } : expectedSource);
  return found;
}

for (const seed of SEEDS) {
  test(`random trees and edits, seed ${seed}: the patches rebuild exactly the rendered tree`, async () => {
    const scene = await Scene.load(kernel, `property-${seed}`, SETUP);
    const gen = makeGen(seed);
    let tree = null;
    let seq = 0;
    for (let step = 0; step < STEPS_PER_SEED; step++) {
      tree = step === 0 || gen.r.chance(0.03) ? gen.element(0) : gen.edit(tree);
      if (tree !== null && gen.r.chance(0.03)) tree = [tree, "tail"];
      const sent = await scene.run(`S.tree = S.revive(${JSON.stringify(tree ?? null)}); S.view.update();`);
      assert.deepEqual(sent.errors, [], `step ${step}`);
      const want = expected(scene.plugin, tree);
      assert.deepEqual(
        scene.model.tree(V),
        want,
        `step ${step}: the model differs from the render\n${JSON.stringify(tree)}`,
      );
      if (step % 10 === 9) {
        const found = handlers(scene.model.tree(V, { withIds: true }), tree);
        for (const { node, event, tag } of found.slice(0, 3)) {
          const clicked = await scene.event({ view: V, node, event, payload: step, seq: ++seq });
          assert.deepEqual(clicked.answer.result, { handled: true }, `${node} ${event}`);
          assert.deepEqual(clicked.results, [[tag, step]], `${node} ${event}`);
        }
      }
    }
  });
}
