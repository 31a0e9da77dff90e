// The element model: which types hold child nodes, which are text, how child lists are flattened and
// how an element is keyed. Everything else that makes or reads elements builds on these.

import {
  ArrayIsArray,
  ArrayPrototypePush,
  ObjectAssign,
  ObjectCreate,
  ObjectFreeze,
  ObjectKeys,
  String,
} from "./intrinsics.js";

// Older names of ArrayIsArray and ObjectKeys.
export { ArrayIsArray as isArray, ObjectKeys as ownKeys };

/** The node types whose children are nodes, and the prop that holds them. */
export const CHILDREN = ObjectFreeze(
  ObjectAssign(ObjectCreate(null), {
    div: "children",
    column: "children",
    row: "children",
    popover: "children",
    overlay: "children",
    split: "children",
    collapsible: "children",
    item: "children",
    card: "children",
    panel: "children",
    slot: "children",
    setting: "children",
    callout: "children",
    combobox: "children",
    scroller: "items",
  }),
);

/** The node types whose string children are their text. */
export const TEXTUAL = ObjectFreeze(
  ObjectAssign(ObjectCreate(null), { text: true, markdown: true, code: true, badge: true, empty: true }),
);

/** One list for every leaf, so that a tree of leaves allocates no child lists. */
export const NO_CHILDREN = ObjectFreeze([]);

/** A flat list of the children: booleans and nullish dropped, arrays spread at any depth. */
export function flatten(children) {
  const out = [];
  flattenInto(children, out);
  return out;
}

function flattenInto(value, out) {
  if (ArrayIsArray(value)) {
    for (let i = 0; i < value.length; i++) flattenInto(value[i], out);
  } else if (value !== null && value !== undefined && value !== true && value !== false) {
    ArrayPrototypePush(out, value);
  }
}

/** A copy of the object without its null and undefined members. */
export function clean(object) {
  const out = {};
  if (object === null || object === undefined) return out;
  const names = ObjectKeys(object);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    const value = object[name];
    if (value !== null && value !== undefined) out[name] = value;
  }
  return out;
}

/** Body text as the old containers draw it: a string or a number becomes a body text element. */
export function bodyText(value) {
  return { type: "text", text: String(value), style: "body" };
}

/** `flatten`, with strings and numbers turned into body text elements. */
export function legacyChildren(children) {
  const out = [];
  legacyInto(children, out);
  return out;
}

function legacyInto(value, out) {
  if (ArrayIsArray(value)) {
    for (let i = 0; i < value.length; i++) legacyInto(value[i], out);
  } else if (typeof value === "string" || typeof value === "number") {
    ArrayPrototypePush(out, bodyText(value));
  } else if (value !== null && value !== undefined && value !== true && value !== false) {
    ArrayPrototypePush(out, value);
  }
}

/** The key of an element: its `key`, else "#" and a string `id`, else none; always a string. */
export function keyOf(element) {
  const key = element.key;
  if (key !== null && key !== undefined) return typeof key === "string" ? key : String(key);
  const id = element.id;
  return typeof id === "string" ? "#" + id : undefined;
}

/** The text a failure shows: the error's message, or the thrown value itself when it has none. */
export function errorText(error) {
  if (error !== null && error !== undefined && error.message !== undefined) return String(error.message);
  return String(error);
}
