// Retained trees and view patches. For each view the runtime keeps a mirror of the nodes the kernel
// holds; each render is diffed against it in one pass over the render's own objects, and the
// difference leaves as the params of one "ui/patch". Handlers never leave the runtime: the patch says
// `true` where a function stands, and the kernel's events name the node and the handler's path.
//
// The order of the operations is what the kernel relies on when it applies a patch:
// - a node's "create" comes before anything that names it, and a new node's whole subtree before the
//   node itself is inserted or made root;
// - a parent's own "setProps"/"setText" comes before the operations on its children;
// - among one parent's children: updates of kept children (in their new order), then removals, then
//   inserts and moves from the last child to the first.
//
// Every built-in used here was captured before the plugin ran (intrinsics.js), and lists grow by index: a plugin that
// replaces Array.prototype.push or join changes its own code, not the patches.
import {
  Array,
  ArrayIsArray,
  ArrayPrototype,
  ArrayPrototypeFill,
  ArrayPrototypeIndexOf,
  ArrayPrototypeJoin,
  ArrayPrototypePop,
  ArrayPrototypeReverse,
  ArrayPrototypeSlice,
  Error,
  NumberIsFinite,
  ObjectCreate,
  ObjectFreeze,
  ObjectKeys,
  ObjectPrototype,
  SafeMap,
  String,
  TypeError,
  hasOwn,
  defineMember,
} from "./intrinsics.js";
import { CHILDREN, NO_CHILDREN, errorText, flatten, keyOf } from "./elements.js";
import { layoutDiv } from "./layout.js";
import { native, plainJson, stringify } from "./natives.js";
import { self } from "./state.js";
import { fatal, member } from "./errors.js";
import { guard, report } from "./log.js";

/** The most a single view may draw. */
export const LIMITS = ObjectFreeze({ nodes: 50000, commands: 20000 });
const MAX_NODES = LIMITS.nodes;

/** A view over one of the limits; told apart from other failures because it is not logged. */
export class LimitError extends Error {
  constructor(message) {
    super(message);
    this.name = "LimitError";
  }
}

/** The retained state of a view that the kernel knows nothing of yet. */
export function newRetained() {
  return { root: null, nextId: 1, handlers: new SafeMap() };
}

// The `seq` of the last UI event dispatched in this context, sent as `seen` with every patch.
let lastSeq = 0;

/** A child as an element: hand-written layout containers become divs, text becomes text nodes. */
export function asElement(child) {
  if (child !== null && typeof child === "object") {
    const type = child.type;
    if (typeof type === "string") return type === "column" || type === "row" ? layoutDiv(type, child) : child;
  }
  if (typeof child === "string" || typeof child === "number") return { type: "text", text: String(child) };
  return { type: "empty", text: self.plugin + ": a node without a type" };
}

/** The children in a child prop as a flat list, without a copy when the list is flat already. */
export function childList(value) {
  if (value === null || value === undefined) return NO_CHILDREN;
  if (!ArrayIsArray(value)) return flatten(value);
  for (let i = 0; i < value.length; i++) {
    const child = value[i];
    if (child === null || child === undefined || child === true || child === false || ArrayIsArray(child)) {
      return flatten(value);
    }
  }
  return value;
}

/**
 * Diffs the element (or null) against the view's retained state and returns the "ui/patch" params as
 * JSON text, or "" when nothing changed. A failure shows as one "empty" node and the kernel starts over.
 */
export function patchView(view, viewId, element) {
  let reset = false;
  if (view.retained === null || view.retained === undefined) {
    view.retained = newRetained();
    reset = true;
  }
  try {
    return attempt(view.retained, viewId, element, reset);
  } catch (error) {
    if (fatal(error)) throw error;
    if (!(error instanceof LimitError)) report("drawing view " + viewId, error);
    // What the kernel holds is no longer known: start over from nothing.
    view.retained = newRetained();
    const notice = { type: "empty", text: self.plugin + ": " + errorText(error) };
    return attempt(view.retained, viewId, notice, true);
  }
}

// The render in progress. One diff runs at a time on the plugin's thread and nothing it calls can start
// another, so its working state lives here instead of in a record handed down every call.
let diffed = null; // the retained state being diffed, for its node ids
// The operations so far, each as its JSON text: writing each op as it is made costs a fraction of
// building op objects and writing the whole list at the end, which walks every object's members again.
let ops = null;
let handlers = null;
let nodeCount = 0;
let commandCount = 0;
// The first op whose text could not be written (a prop holding a BigInt). The patch fails with it once
// the tree is walked, as it would if the list were written in one piece at the end: a limit met later
// in the walk still wins.
let unwritable = null;
// The objects on the way down to the value being made a wire value, to refuse one that contains itself.
const above = [];
// Whether the natives may run the props loop (natives.js: `plainJson`), asked once per render; and the
// list they hand their results back in.
let nativeProps = false;
const scratch = [];

function attempt(retained, viewId, element, reset) {
  diffed = retained;
  ops = [];
  handlers = new SafeMap();
  nodeCount = 0;
  commandCount = 0;
  unwritable = null;
  above.length = 0;
  nativeProps = plainJson();
  try {
    return diffRoot(retained, viewId, element, reset);
  } finally {
    diffed = ops = handlers = unwritable = null;
    scratch.length = 0;
  }
}

// The envelope is written around the op texts; its two numbers are written as JSON writes them.
function patchText(viewId, reset) {
  const head = '{"view":' + number(viewId) + ',"ops":[' + ArrayPrototypeJoin(ops, ",");
  return head + (reset ? '],"reset":true,"seen":' : '],"seen":') + number(lastSeq) + "}";
}

function number(value) {
  return NumberIsFinite(value) ? "" + value : "null";
}

// The JSON text of a value inside an op; a failure is kept for the end of the walk (see `unwritable`).
function json(value) {
  try {
    return stringify(value);
  } catch (error) {
    if (fatal(error)) throw error;
    if (unwritable === null) unwritable = error;
    return "null";
  }
}

function removeOp(id) {
  return '{"op":"remove","id":' + id + "}";
}

function rootOp(id) {
  return '{"op":"root","id":' + id + "}";
}

// The text of an insert or move, from its start up to the child's id (the same for every child of a
// parent); `before` is the node the child goes in front of, null at the end.
function placementHead(kind, parent) {
  return '{"op":"' + kind + '","parent":' + parent + ',"id":';
}

function placement(head, id, before) {
  return before === null ? head + id + "}" : head + id + ',"before":' + before.id + "}";
}

// The start of each "create" text, per node type, so that a type's name is written once.
const createHeads = new SafeMap();

// `text` is the props' JSON text when the natives wrote it.
function createOp(id, type, props, text) {
  let head = createHeads.get(type);
  if (head === undefined) {
    head = ',"type":' + stringify(type) + ',"props":';
    // Types are few; a plugin that makes up endless ones only misses the cache.
    if (createHeads.size < 256) createHeads.set(type, head);
  }
  return '{"op":"create","id":' + id + head + (typeof text === "string" ? text : json(props)) + "}";
}

// Enters the handlers a native props loop met, listed in `scratch` from `base` (see view_natives.cpp).
function enterHandlers(id, base) {
  const count = scratch[base];
  for (let i = base + 1; i < base + 1 + 2 * count; i += 2) handlers.set(id + ":" + scratch[i], scratch[i + 1]);
}

function diffRoot(retained, viewId, element, reset) {
  const root = retained.root;
  if (element === null || element === undefined) {
    if (root !== null) ops[ops.length] = removeOp(root.id);
    if (root !== null || reset) ops[ops.length] = rootOp(null);
    retained.root = null;
  } else {
    const next = asElement(element);
    if (root !== null && root.type === next.type && root.key === keyOf(next)) {
      update(root, next);
    } else {
      const node = create(next);
      ops[ops.length] = rootOp(node.id);
      if (root !== null) ops[ops.length] = removeOp(root.id);
      retained.root = node;
    }
  }
  // Only the latest render's handlers can be dispatched.
  retained.handlers = handlers;
  if (unwritable !== null) throw unwritable;
  if (ops.length === 0 && !reset) return "";
  return patchText(viewId, reset);
}

function tooManyNodes() {
  throw new LimitError("a view may draw at most " + LIMITS.nodes + " nodes");
}

function countCommands(element) {
  if (!ArrayIsArray(element.commands)) return;
  commandCount += element.commands.length;
  if (commandCount > LIMITS.commands) {
    throw new LimitError("a view may hold at most " + LIMITS.commands + " canvas commands");
  }
}

/** A new node for an element that has no counterpart; emits its whole subtree. */
function create(element) {
  const id = diffed.nextId++;
  const type = element.type;
  const childProp = CHILDREN[type];
  let props = ObjectCreate(null);
  let sigs = null;
  let n = 0;
  // Most nodes' props are simple, and the natives run their loop (null: they did not, and the glue does).
  const text = nativeProps
    ? native.viewCreate(element, childProp, props, scratch, ObjectPrototype, ArrayPrototype)
    : null;
  if (text !== null) {
    n = scratch[0];
    sigs = scratch[1];
    if (scratch[2] !== 0) enterHandlers(id, 2);
  } else {
    if (nativeProps) props = ObjectCreate(null);
    const names = ObjectKeys(element);
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      if (name === "type" || name === "key" || name === childProp) continue;
      const value = element[name];
      if (absent(value)) continue;
      if (typeof value === "function") {
        handlers.set(id + ":" + name, value);
        props[name] = true;
      } else if (typeof value === "object") {
        const wire = wireValue(id, name, value);
        const sig = stringify(wire);
        if (sig === undefined) continue; // a toJSON that gives nothing: absent, as a symbol is
        if (sigs === null) sigs = ObjectCreate(null);
        sigs[name] = sig;
        props[name] = wire;
      } else {
        props[name] = value;
      }
      n++;
    }
  }
  if (++nodeCount > MAX_NODES) tooManyNodes();
  if (type === "canvas") countCommands(element);
  ops[ops.length] = createOp(id, type, props, text);
  const key = keyOf(element);
  let children = NO_CHILDREN;
  if (childProp !== undefined) {
    const list = childList(element[childProp]);
    if (list.length) {
      children = new Array(list.length);
      const insert = placementHead("insert", id);
      for (let i = 0; i < list.length; i++) {
        const child = create(asElement(list[i]));
        ops[ops.length] = insert + child.id + "}";
        children[i] = child;
      }
    }
  }
  return { id, type, key, props, sigs, n, children };
}

/**
 * The prop as the kernel sees it: the same object unless a function sits somewhere inside, in which
 * case only the objects on the way to it are copied and the function becomes `true`. Each function
 * is entered under its path, e.g. "items.3.onClick".
 */
function wireValue(id, path, value) {
  // Most object props hold only primitives: such a value is its own wire value, and it cannot be on
  // the way to itself, as everything on the way down holds an object.
  if (ArrayIsArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const member = value[i];
      if (member !== null && (typeof member === "object" || typeof member === "function")) {
        return wireCopy(id, path, value);
      }
    }
  } else {
    const names = ObjectKeys(value);
    for (let i = 0; i < names.length; i++) {
      const member = value[names[i]];
      if (member !== null && (typeof member === "object" || typeof member === "function")) {
        return wireCopy(id, path, value);
      }
    }
  }
  return value;
}

function wireCopy(id, path, value) {
  if (ArrayPrototypeIndexOf(above, value) !== -1) throw new TypeError("the prop " + path + " contains itself");
  above[above.length] = value;
  let copy = null;
  if (ArrayIsArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const member = value[i];
      const wire = isPrimitive(member) ? member : memberWire(id, path + "." + i, member);
      if (wire !== member && copy === null) copy = ArrayPrototypeSlice(value, 0, i);
      if (copy !== null) copy[copy.length] = wire;
    }
  } else {
    const names = ObjectKeys(value);
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      const member = value[name];
      const wire = isPrimitive(member) ? member : memberWire(id, path + "." + name, member);
      if (wire !== member && copy === null) {
        copy = {};
        for (let j = 0; j < i; j++) defineMember(copy, names[j], value[names[j]]);
      }
      if (copy !== null) defineMember(copy, name, wire);
    }
  }
  ArrayPrototypePop(above);
  return copy === null ? value : copy;
}

// Null counts as a primitive here: only objects and functions need a path.
function isPrimitive(value) {
  const type = typeof value;
  return value === null || (type !== "object" && type !== "function");
}

function memberWire(id, path, member) {
  if (typeof member === "function") {
    handlers.set(id + ":" + path, member);
    return true;
  }
  if (member !== null && typeof member === "object") return wireValue(id, path, member);
  return member;
}

/** Brings a kept node up to date with the element and emits what changed, then its children. */
function update(node, element) {
  const id = node.id;
  const childProp = CHILDREN[node.type];
  // Most kept nodes keep their props, which the natives tell without the glue's loop.
  if (nativeProps && native.viewSame(element, childProp, node.props, node.sigs, node.n, scratch)) {
    enterHandlers(id, 0);
    if (++nodeCount > MAX_NODES) tooManyNodes();
    if (node.type === "canvas") countCommands(element);
    if (childProp !== undefined) reconcile(node, element[childProp]);
    return;
  }
  const props = node.props;
  let sigs = node.sigs;
  let changed = null;
  let changes = 0;
  let lastChanged = "";
  let added = false;
  let seen = 0;
  let dropped = null; // held props whose value's toJSON now gives nothing
  const names = ObjectKeys(element);
  const count = names.length;
  for (let i = 0; i < count; i++) {
    const name = names[i];
    const old = props[name];
    let value;
    if (old === undefined) {
      // Not a prop last time: `type`, `key` and the child prop never are; anything else is a new prop.
      if (name === "type" || name === "key" || name === childProp) continue;
      value = element[name];
      if (absent(value)) continue;
    } else {
      value = element[name];
      // Most props keep their value. An object prop (one with a stored text) may have changed inside
      // even when it is the same object, and is compared by its text below.
      if (value === old && (sigs === null || sigs[name] === undefined)) {
        seen++;
        continue;
      }
      if (absent(value)) continue;
    }
    seen++;
    if (typeof value === "function") {
      handlers.set(id + ":" + name, value);
      if (old === true) continue;
      value = true;
    } else if (typeof value === "object") {
      const wire = wireValue(id, name, value);
      const sig = stringify(wire);
      if (sig === undefined) {
        // A toJSON that gives nothing leaves the prop out of the JSON: absent, as a symbol is.
        // Held before and not seen now, it makes `seen` differ from `node.n`, so the unset is written.
        seen--;
        if (old !== undefined) dropped = dropProp(node, name, dropped);
        continue;
      }
      if (sigs === null) sigs = node.sigs = ObjectCreate(null);
      else if (sigs[name] === sig) continue;
      sigs[name] = sig;
      value = wire;
    } else if (value !== value && old !== old) {
      continue; // NaN stays NaN
    }
    if (old === undefined) added = true;
    else if (sigs !== null && typeof value !== "object" && sigs[name] !== undefined) delete sigs[name];
    props[name] = value;
    if (changed === null) changed = ObjectCreate(null);
    changed[name] = value;
    changes++;
    lastChanged = name;
  }
  let unset = null;
  if (added || seen !== node.n) {
    unset = removedProps(node, element, dropped);
    node.n = seen;
  }
  if (++nodeCount > MAX_NODES) tooManyNodes();
  if (node.type === "canvas") countCommands(element);
  if (changes === 1 && unset === null && lastChanged === "text" && typeof changed.text === "string") {
    ops[ops.length] = '{"op":"setText","id":' + id + ',"text":' + stringify(changed.text) + "}";
  } else if (changes > 0 || unset !== null) {
    const head = '{"op":"setProps","id":' + id + ',"props":' + (changed === null ? "{}" : json(changed));
    ops[ops.length] = unset === null ? head + "}" : head + ',"unset":' + stringify(unset) + "}";
  }
  if (childProp !== undefined) reconcile(node, element[childProp]);
}

// Whether a prop's value leaves the prop out: JSON leaves a symbol out of a record as it does undefined,
// so the node holds neither, and the kernel is never sent an "unset" for a prop it did not get.
function absent(value) {
  return value === null || value === undefined || typeof value === "symbol";
}

// The props the node holds that the element no longer has, after those already `dropped`; looked for
// only when the set may differ.
function removedProps(node, element, dropped) {
  let unset = dropped;
  const names = ObjectKeys(node.props);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    if (hasOwn(element, name) && !absent(element[name])) continue;
    unset = dropProp(node, name, unset);
  }
  return unset;
}

// Takes the prop out of the node and adds its name to the list of names to unset (made when null).
function dropProp(node, name, unset) {
  delete node.props[name];
  if (node.sigs !== null) delete node.sigs[name];
  if (unset === null) unset = [];
  unset[unset.length] = name;
  return unset;
}

/**
 * Whether the children, as the element holds them, are the old ones in the same places: as many, and
 * each an element of the old node's type and key. A hand-written "column" or "row" never is, as no node
 * has those types; nor is a list with holes or nesting to flatten, for which the full path gives the
 * same result.
 */
function keptInPlace(old, children) {
  if (children === null || children === undefined) return old.length === 0;
  if (!ArrayIsArray(children) || children.length !== old.length) return false;
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    const node = old[i];
    // Any value but null and undefined has members to ask for; only an element has a node's type.
    if (child === null || child === undefined || child.type !== node.type || typeof child === "function") return false;
    const key = child.key;
    if (key === node.key) {
      // Neither has a key given: a string `id` would key the element after all.
      if (key === undefined) {
        const id = child.id;
        if (id !== undefined && typeof id === "string") return false;
      }
    } else if (keyOf(child) !== node.key) return false;
  }
  return true;
}

/** Matches the new children to the kept ones, then places every child with one pass from the end. */
function reconcile(parent, held) {
  const old = parent.children;
  if (keptInPlace(old, held)) {
    for (let i = 0; i < old.length; i++) update(old[i], held[i]);
    return;
  }
  const list = childList(held);
  const count = list.length;
  const elements = new Array(count);
  for (let i = 0; i < count; i++) elements[i] = asElement(list[i]);
  // `kept[j]` is true while the old child j is kept and not yet placed; `from[i]` is the old child that
  // the new child i keeps, or -1.
  const kept = ArrayPrototypeFill(new Array(old.length), false);
  const from = match(old, elements, kept);
  // After the removals the kernel holds the kept children in their old order.
  const order = [];
  for (let j = 0; j < old.length; j++) {
    if (kept[j]) order[order.length] = j;
    else ops[ops.length] = removeOp(old[j].id);
  }
  // Each child goes right before `at`, the child after it (null for the last one). The children placed
  // so far follow all the others, in their new order, with `at` at their head; so a kept child already
  // stands right before `at` exactly when it is the last of the kept children not yet placed, and only
  // the others move. E.g. a, b, c becoming c, b, a: c is not last, so it moves to the end; b is now last,
  // but not before c, so it moves before c; a is left alone before b.
  let last = order.length - 1;
  let at = null;
  const placed = [];
  let insert = null;
  let move = null;
  for (let i = count - 1; i >= 0; i--) {
    const j = from[i];
    let node;
    if (j === -1) {
      node = create(elements[i]);
      if (insert === null) insert = placementHead("insert", parent.id);
      ops[ops.length] = placement(insert, node.id, at);
    } else {
      node = old[j];
      while (!kept[order[last]]) last--;
      if (order[last] !== j) {
        if (move === null) move = placementHead("move", parent.id);
        ops[ops.length] = placement(move, node.id, at);
      }
      kept[j] = false;
    }
    placed[placed.length] = node;
    at = node;
  }
  // Written front to back, so that the list stays a dense array the next render reads quickly.
  parent.children = count ? ArrayPrototypeReverse(placed) : NO_CHILDREN;
}

// Keyed children find their old node by key and type; unkeyed ones take the next old node of their
// type. Each match is updated at once, in the new order; its old index is marked in `kept`.
function match(old, elements, kept) {
  let keyed = null;
  let unkeyed = null;
  // From the end, so that of old children sharing a key the first is the one left indexed.
  for (let j = old.length - 1; j >= 0; j--) {
    const node = old[j];
    if (node.key !== undefined) {
      if (keyed === null) keyed = new SafeMap();
      keyed.set(node.key, j);
    } else {
      if (unkeyed === null) unkeyed = new SafeMap();
      const queue = unkeyed.get(node.type);
      if (queue === undefined) unkeyed.set(node.type, { indices: [j], head: 0 });
      else queue.indices[queue.indices.length] = j;
    }
  }
  const from = new Array(elements.length);
  for (let i = 0; i < elements.length; i++) {
    const element = elements[i];
    const key = keyOf(element);
    let j = -1;
    if (key !== undefined) {
      if (keyed !== null) {
        const candidate = keyed.get(key);
        if (candidate !== undefined && !kept[candidate] && old[candidate].type === element.type) j = candidate;
      }
    } else if (unkeyed !== null) {
      // The queue was filled from the end: its next node is the last entry not yet taken.
      const queue = unkeyed.get(element.type);
      if (queue !== undefined && queue.head < queue.indices.length) {
        j = queue.indices[queue.indices.length - 1 - queue.head++];
      }
    }
    if (j !== -1) {
      kept[j] = true;
      update(old[j], element);
    }
    from[i] = j;
  }
  return from;
}

/**
 * Runs the handler a UI event names, found in the handler map of the view `findView` gives; true when
 * one ran. The event's `seq` counts as seen whether or not a handler is left.
 */
export function dispatch(p, findView) {
  const seq = member(p, "seq");
  if (typeof seq === "number" && seq > lastSeq) lastSeq = seq;
  const view = findView(member(p, "view"));
  if (view === undefined || view === null || !view.retained) return false;
  const event = member(p, "event");
  const handler = view.retained.handlers.get(member(p, "node") + ":" + event);
  if (handler === undefined) return false;
  const payload = member(p, "payload");
  guard("the " + event + " handler", handler, undefined, [payload === null ? undefined : payload]);
  return true;
}
