// Headers: an ordered map from lower-case header name to one string value, in the order of first insertion. Nothing
// is validated; a second value for a name is joined to the first with a comma and a space.

import {
  ArrayIsArray,
  ArrayPrototypePush,
  ObjectKeys,
  ReflectApply,
  SafeMap,
  String,
  StringPrototypeToLowerCase,
  SymbolIterator,
  TypeError,
  defineMember,
  hasOwn,
} from "./intrinsics.js";

function nameOf(name) {
  return StringPrototypeToLowerCase(String(name));
}

function append(map, name, value) {
  const old = map.get(name);
  map.set(name, old === undefined ? value : old + ", " + value);
}

/** The entries of a map as a list of [name, value] pairs, in order. */
function pairs(map) {
  const list = [];
  for (const entry of map.entries()) ArrayPrototypePush(list, entry);
  return list;
}

let mapOf;

/** Fills a map from what a plugin gave: a Headers, a list of name-value pairs, an iterable of them, or an object. */
function fill(map, init) {
  if (init === undefined || init === null) return;
  if (typeof init !== "object" && typeof init !== "function") {
    throw new TypeError("headers are a Headers, a list of name-value pairs or an object");
  }
  const other = mapOf(init);
  if (other !== null) {
    for (const entry of other.entries()) append(map, entry[0], entry[1]);
  } else if (ArrayIsArray(init)) {
    for (let i = 0; i < init.length; i++) append(map, nameOf(init[i][0]), String(init[i][1]));
  } else if (typeof init[SymbolIterator] === "function") {
    const iterator = ReflectApply(init[SymbolIterator], init, []);
    for (let step = iterator.next(); !step.done; step = iterator.next()) {
      append(map, nameOf(step.value[0]), String(step.value[1]));
    }
  } else {
    const names = ObjectKeys(init);
    for (let i = 0; i < names.length; i++) append(map, nameOf(names[i]), String(init[names[i]]));
  }
}

/** The iteration of a snapshot of the entries (or of their names or values). */
class HeadersIterator {
  #list;
  #at = 0;

  constructor(list) {
    this.#list = list;
  }

  next() {
    if (this.#at >= this.#list.length) return { value: undefined, done: true };
    return { value: this.#list[this.#at++], done: false };
  }

  [SymbolIterator]() {
    return this;
  }
}

export class Headers {
  #map = new SafeMap();

  constructor(init) {
    fill(this.#map, init);
  }

  /** Adds a value; a name that has one already gets ", " and the new value after it. */
  append(name, value) {
    append(this.#map, nameOf(name), String(value));
  }

  /** Replaces the value of a name. */
  set(name, value) {
    this.#map.set(nameOf(name), String(value));
  }

  /** The value of a name, or null. */
  get(name) {
    return this.#map.get(nameOf(name)) ?? null;
  }

  has(name) {
    return this.#map.has(nameOf(name));
  }

  delete(name) {
    this.#map.delete(nameOf(name));
  }

  /** The name-value pairs in insertion order. */
  entries() {
    return new HeadersIterator(pairs(this.#map));
  }

  keys() {
    const list = [];
    for (const name of this.#map.keys()) ArrayPrototypePush(list, name);
    return new HeadersIterator(list);
  }

  values() {
    const list = [];
    for (const value of this.#map.values()) ArrayPrototypePush(list, value);
    return new HeadersIterator(list);
  }

  /** Calls fn(value, name, headers) for each entry, in order. */
  forEach(fn, thisArg) {
    const list = pairs(this.#map);
    for (let i = 0; i < list.length; i++) ReflectApply(fn, thisArg, [list[i][1], list[i][0], this]);
  }

  /** A plain object of the names and values: what is sent to the kernel. */
  toJSON() {
    return headerRecord(this.#map);
  }

  [SymbolIterator]() {
    return this.entries();
  }

  static {
    mapOf = (value) => (value !== null && typeof value === "object" && #map in value ? value.#map : null);
  }
}

/** A plain object of a map's names and values; a name such as "__proto__" becomes an own member like any other. */
export function headerRecord(map) {
  const record = {};
  for (const entry of map.entries()) {
    defineMember(record, entry[0], entry[1]);
  }
  return record;
}

/** The map of a Headers made from what the plugin gave (see the constructor). */
export function headersMap(init) {
  const map = new SafeMap();
  fill(map, init);
  return map;
}

/** A Headers holding a map the glue made. */
export function headersFrom(map) {
  const headers = new Headers();
  const own = mapOf(headers);
  for (const entry of map.entries()) own.set(entry[0], entry[1]);
  return headers;
}

/**
 * The map of the kernel's answer headers: an object of names to values, or a list of name-value pairs. Entries of
 * another shape are skipped, so a malformed answer gives fewer headers, never an exception.
 */
export function kernelHeaders(value) {
  const map = new SafeMap();
  const take = (name, text) => {
    const kind = typeof text;
    if (typeof name === "string" && (kind === "string" || kind === "number" || kind === "boolean")) {
      append(map, nameOf(name), String(text));
    }
  };
  if (ArrayIsArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const pair = value[i];
      if (ArrayIsArray(pair)) take(pair[0], pair[1]);
    }
  } else if (value !== null && typeof value === "object") {
    const names = ObjectKeys(value);
    for (let i = 0; i < names.length; i++) {
      if (hasOwn(value, names[i])) take(names[i], value[names[i]]);
    }
  }
  return map;
}
