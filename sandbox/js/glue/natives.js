// The runtime binds its natives on the global object before the glue runs. They are copied here into one private
// table and the global names deleted, so the plugin's code, which runs later in the same context, cannot reach them.
// Every later use in the glue goes through `native`. The glue's own JSON functions live here too.

import {
  ArrayIsArray,
  ArrayPrototype,
  ArrayPrototypeIncludes,
  ArrayPrototypeJoin,
  ArrayPrototypePop,
  ArrayPrototypePush,
  BigIntPrototypeValueOf,
  BooleanPrototypeValueOf,
  Error,
  JSONParse,
  JSONStringify,
  NumberPrototypeValueOf,
  ObjectFreeze,
  ObjectGetPrototypeOf,
  ObjectKeys,
  ObjectPrototype,
  ReflectApply,
  String,
  StringPrototypeValueOf,
  TypeError,
  defineHidden,
  hasOwn,
} from "./intrinsics.js";
import { NATIVE_NAMES } from "./contract.js";

function takeNatives() {
  const table = {};
  const names = ObjectKeys(NATIVE_NAMES);
  for (let i = 0; i < names.length; i++) {
    const globalName = NATIVE_NAMES[names[i]];
    const fn = globalThis[globalName];
    // A glue evaluated without its natives is a broken build; fail the prelude loudly rather than limp on.
    if (typeof fn !== "function") throw new Error(`the runtime bound no native ${globalName}`);
    table[names[i]] = fn;
    delete globalThis[globalName];
  }
  return ObjectFreeze(table);
}

/** The natives, under their private names. */
export const native = takeNatives();

/**
 * A hook member of a value (`toJSON`, `then`) as the glue honours it: own, or inherited from a prototype other than
 * Object.prototype and Array.prototype. No built-in puts such a hook there, so one found there was added by the plugin
 * and must not change what the glue does with a plain record or list. Undefined when there is none.
 */
export function hook(value, name) {
  for (let holder = value; holder !== null; holder = ObjectGetPrototypeOf(holder)) {
    if (holder === ObjectPrototype || holder === ArrayPrototype) return undefined;
    if (hasOwn(holder, name)) return value[name];
  }
  return undefined;
}

/**
 * A kernel record or list the glue resolves a promise with, as it is: when its only `then` is one the plugin added to
 * Object.prototype or Array.prototype, it gets an own, hidden `then` of undefined, so that resolving with it does not
 * hand the promise to the plugin's `then`.
 */
export function resolvable(value) {
  if (value === null || typeof value !== "object") return value;
  if (!hasOwn(ObjectPrototype, "then") && !hasOwn(ArrayPrototype, "then")) return value;
  if (hook(value, "then") === undefined) {
    defineHidden(value, "then", undefined);
  }
  return value;
}

/**
 * The glue's own JSON.stringify: a plugin that replaces the global one cannot make the runtime send non-JSON, and a
 * `toJSON` it adds to Object.prototype or Array.prototype is ignored. Primitives, records and lists are written by the
 * native writer; anything it leaves (getters, class instances, an own `toJSON`...) by the engine's JSON.stringify
 * when no such addition was made.
 */
export function stringify(value) {
  const text = native.writeJson(value);
  if (text !== undefined) return text;
  if (plainJson()) return JSONStringify(value);
  return written({ "": value }, "", value, []);
}

/** Whether the engine's JSON.stringify is the glue's: no `toJSON` was added to Object.prototype or Array.prototype. */
export function plainJson() {
  return !hasOwn(ObjectPrototype, "toJSON") && !hasOwn(ArrayPrototype, "toJSON");
}

/** The glue's own JSON.parse. */
export const parse = JSONParse;

/** Reflect.apply as it was when the glue started; calls of plugin callbacks go through it. */
export const apply = ReflectApply;

export { hasOwn };

// JSON.stringify's serialisation, with `toJSON` looked up through `hook`; `above` holds the objects on the way down.
function written(holder, key, value, above) {
  if (value !== null && (typeof value === "object" || typeof value === "function" || typeof value === "bigint")) {
    const toJSON = hook(value, "toJSON");
    if (typeof toJSON === "function") value = ReflectApply(toJSON, value, [key]);
  }
  if (typeof value === "bigint") throw new TypeError("a BigInt cannot be written as JSON");
  if (typeof value === "function") return undefined;
  if (value === null || typeof value !== "object") return JSONStringify(value);
  const primitive = wrapped(value);
  if (primitive !== undefined) return written(holder, key, primitive, above);
  if (ArrayPrototypeIncludes(above, value)) throw new TypeError("a value that contains itself cannot be JSON");
  ArrayPrototypePush(above, value);
  const parts = [];
  let text;
  if (ArrayIsArray(value)) {
    for (let i = 0; i < value.length; i++) parts[i] = written(value, String(i), value[i], above) ?? "null";
    text = "[" + ArrayPrototypeJoin(parts, ",") + "]";
  } else {
    const keys = ObjectKeys(value);
    for (let i = 0; i < keys.length; i++) {
      const member = written(value, keys[i], value[keys[i]], above);
      if (member !== undefined) parts[parts.length] = JSONStringify(keys[i]) + ":" + member;
    }
    text = "{" + ArrayPrototypeJoin(parts, ",") + "}";
  }
  ArrayPrototypePop(above);
  return text;
}

// The primitive in a Number, String, Boolean or BigInt object, which JSON writes as that primitive; else undefined.
function wrapped(value) {
  const readers = [NumberPrototypeValueOf, StringPrototypeValueOf, BooleanPrototypeValueOf, BigIntPrototypeValueOf];
  for (let i = 0; i < readers.length; i++) {
    try {
      return readers[i](value);
    } catch (error) {
      if (!(error instanceof TypeError)) throw error;
    }
  }
  return undefined;
}
