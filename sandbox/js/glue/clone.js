// structuredClone: a deep copy in which cycles and shared parts survive, because each source object is copied once
// and its copy is entered in the memory before its members are copied.

import { domError, fatal } from "./errors.js";
import { TYPED_ARRAY_TYPES } from "./bytes.js";
import {
  Array,
  ArrayBuffer,
  ArrayIsArray,
  BigInt,
  BigIntPrototypeValueOf,
  Boolean,
  BooleanPrototypeValueOf,
  DataView,
  DataViewPrototypeGetBuffer,
  DataViewPrototypeGetByteOffset,
  Date,
  DatePrototypeGetTime,
  Error,
  EvalError,
  Map,
  MapPrototypeForEach,
  MapPrototypeSet,
  Number,
  NumberPrototypeValueOf,
  Object,
  ObjectDefineProperty,
  ObjectGetPrototypeOf,
  ObjectKeys,
  ObjectPrototype,
  Promise,
  RangeError,
  ReferenceError,
  RegExp,
  RegExpPrototypeGetFlags,
  RegExpPrototypeGetSource,
  SafeMap,
  Set,
  SetPrototypeAdd,
  SetPrototypeForEach,
  String,
  StringPrototypeValueOf,
  SyntaxError,
  TypedArrayPrototypeGetBuffer,
  TypedArrayPrototypeGetByteOffset,
  TypedArrayPrototypeGetLength,
  TypedArrayPrototypeGetSymbolToStringTag,
  URIError,
  WeakMap,
  WeakRef,
  WeakSet,
  ArrayBufferPrototypeGetByteLength,
  ArrayBufferPrototypeGetDetached,
  ArrayBufferPrototypeGetMaxByteLength,
  ArrayBufferPrototypeGetResizable,
  ArrayBufferPrototypeSlice,
  ArrayBufferPrototypeTransfer,
  ArrayPrototypeIncludes,
  ArrayPrototypePush,
  DataViewPrototypeGetByteLength,
  ObjectGetOwnPropertyDescriptor,
  ObjectPrototypeToString,
  SymbolIterator,
  TypeError,
  TypedArrayPrototypeAt,
  TypedArrayPrototypeSet,
  Uint8Array,
  hasOwn,
} from "./intrinsics.js";

const ERROR_TYPES = new SafeMap(
  [Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError].map((type) => [type.name, type]),
);
const UNCLONABLE = [Promise, WeakMap, WeakSet, ...(WeakRef !== undefined ? [WeakRef] : [])];

const TYPED_ARRAYS = new SafeMap(TYPED_ARRAY_TYPES.map((type) => [type.name, type]));

function refuse(description) {
  return domError("DataCloneError", `${description} cannot be cloned`);
}

/** Sets an own member of a copy; also one named "__proto__", which must not become the prototype. */
function put(target, key, value) {
  if (key === "__proto__") {
    ObjectDefineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
  } else {
    target[key] = value;
  }
}

function copyOf(value, memory) {
  if (value === null || typeof value !== "object") {
    if (typeof value === "symbol") throw refuse("a symbol");
    if (typeof value === "function") throw refuse("a function");
    return value;
  }
  const seen = memory.get(value);
  if (seen !== undefined) return seen;
  // Plain objects and arrays are nearly everything a plugin clones; they skip the tests of the rarer kinds.
  const prototype = ObjectGetPrototypeOf(value);
  if (prototype === ObjectPrototype) return copyMembers(value, {}, memory);
  if (ArrayIsArray(value)) return copyArray(value, memory);

  if (value instanceof Date) return remember(value, new Date(DatePrototypeGetTime(value)), memory);
  if (value instanceof RegExp) {
    return remember(value, new RegExp(RegExpPrototypeGetSource(value), RegExpPrototypeGetFlags(value)), memory);
  }
  if (value instanceof ArrayBuffer) return remember(value, copyBuffer(value), memory);
  if (value instanceof DataView) {
    inBounds(() => DataViewPrototypeGetByteLength(value), "a DataView");
    const buffer = copyOf(DataViewPrototypeGetBuffer(value), memory);
    const offset = DataViewPrototypeGetByteOffset(value);
    return remember(value, new DataView(buffer, offset, DataViewPrototypeGetByteLength(value)), memory);
  }
  const tag = TypedArrayPrototypeGetSymbolToStringTag(value);
  if (tag !== undefined) {
    inBounds(() => TypedArrayPrototypeAt(value, 0), `a ${tag}`);
    const buffer = copyOf(TypedArrayPrototypeGetBuffer(value), memory);
    const type = TYPED_ARRAYS.get(tag);
    const offset = TypedArrayPrototypeGetByteOffset(value);
    return remember(value, new type(buffer, offset, TypedArrayPrototypeGetLength(value)), memory);
  }
  if (value instanceof Map) {
    const copy = new Map();
    memory.set(value, copy);
    MapPrototypeForEach(value, (member, key) => MapPrototypeSet(copy, copyOf(key, memory), copyOf(member, memory)));
    return copy;
  }
  if (value instanceof Set) {
    const copy = new Set();
    memory.set(value, copy);
    SetPrototypeForEach(value, (member) => SetPrototypeAdd(copy, copyOf(member, memory)));
    return copy;
  }
  if (value instanceof Error) return copyError(value, memory);
  if (value instanceof Boolean) return remember(value, new Boolean(BooleanPrototypeValueOf(value)), memory);
  if (value instanceof Number) return remember(value, new Number(NumberPrototypeValueOf(value)), memory);
  if (value instanceof String) return remember(value, new String(StringPrototypeValueOf(value)), memory);
  if (value instanceof BigInt) return remember(value, Object(BigIntPrototypeValueOf(value)), memory);
  for (let i = 0; i < UNCLONABLE.length; i++) {
    if (value instanceof UNCLONABLE[i]) throw refuse(ObjectPrototypeToString(value));
  }
  // Any other object, a class instance included, comes back as a plain object with its own fields.
  return copyMembers(value, {}, memory);
}

/** Copies the own enumerable string-keyed members into `copy`, entered in the memory first. */
function copyMembers(value, copy, memory) {
  memory.set(value, copy);
  const keys = ObjectKeys(value);
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    const member = value[key];
    // Strings, numbers and booleans are most members; they are themselves, without a call.
    const copied =
      typeof member === "object" || typeof member === "function" || typeof member === "symbol"
        ? copyOf(member, memory)
        : member;
    if (key === "__proto__") put(copy, key, copied);
    else copy[key] = copied;
  }
  return copy;
}

/** An array of the same length; holes stay holes, and members that are not indices are copied too. */
function copyArray(value, memory) {
  const length = value.length;
  const copy = new Array(length);
  memory.set(value, copy);
  const keys = ObjectKeys(value);
  // Indices come first in ascending order, so a full count ending at the last index means no holes and no extras.
  if (keys.length === length && (length === 0 || keys[length - 1] === String(length - 1))) {
    for (let i = 0; i < length; i++) {
      const member = value[i];
      copy[i] =
        typeof member === "object" || typeof member === "function" || typeof member === "symbol"
          ? copyOf(member, memory)
          : member;
    }
  } else {
    for (let i = 0; i < keys.length; i++) put(copy, keys[i], copyOf(value[keys[i]], memory));
  }
  return copy;
}

/** A copy of an ArrayBuffer's bytes that keeps its resizability and its maximum length; a detached one is refused. */
function copyBuffer(buffer) {
  if (ArrayBufferPrototypeGetDetached(buffer)) throw refuse("a detached ArrayBuffer");
  if (!ArrayBufferPrototypeGetResizable(buffer)) return ArrayBufferPrototypeSlice(buffer, 0);
  const copy = new ArrayBuffer(ArrayBufferPrototypeGetByteLength(buffer), {
    maxByteLength: ArrayBufferPrototypeGetMaxByteLength(buffer),
  });
  TypedArrayPrototypeSet(new Uint8Array(copy), new Uint8Array(buffer));
  return copy;
}

/**
 * Refuses a view whose buffer was detached or shrunk below it: `read` throws for such a view, which would otherwise
 * read as empty and be cloned as an empty view.
 */
function inBounds(read, description) {
  try {
    read();
  } catch (error) {
    if (fatal(error)) throw error;
    throw refuse(`${description} outside its buffer`);
  }
}

function remember(value, copy, memory) {
  memory.set(value, copy);
  return copy;
}

function copyError(value, memory) {
  const type = ERROR_TYPES.get(value.name) ?? Error;
  // Only an own message is kept: an error made without one must not gain an empty one.
  const message = ObjectGetOwnPropertyDescriptor(value, "message");
  const copy = message !== undefined && hasOwn(message, "value") ? new type(`${message.value}`) : new type();
  memory.set(value, copy);
  if (typeof value.stack === "string") {
    ObjectDefineProperty(copy, "stack", { value: value.stack, writable: true, configurable: true });
  }
  if (hasOwn(value, "cause")) {
    ObjectDefineProperty(copy, "cause", { value: copyOf(value.cause, memory), writable: true, configurable: true });
  }
  return copy;
}

/** The ArrayBuffers the `transfer` option lists, each once and none detached. */
function transferList(options) {
  if (options === undefined || options === null) return [];
  if (typeof options !== "object" && typeof options !== "function") {
    throw new TypeError("structuredClone takes an options object");
  }
  const list = options.transfer;
  if (list === undefined) return [];
  if (list === null || typeof list !== "object" || typeof list[SymbolIterator] !== "function") {
    throw new TypeError("the transfer option of structuredClone is a list");
  }
  const buffers = [];
  // The plugin's own list, iterated as the web iterates a sequence.
  for (const item of list) {
    if (!(item instanceof ArrayBuffer)) {
      const what = item !== null && typeof item === "object" ? ObjectPrototypeToString(item) : typeof item;
      throw domError("DataCloneError", `${what} cannot be transferred; structuredClone transfers ArrayBuffers`);
    }
    if (ArrayPrototypeIncludes(buffers, item)) {
      throw domError("DataCloneError", "an ArrayBuffer listed twice cannot be transferred");
    }
    if (ArrayBufferPrototypeGetDetached(item)) throw domError("DataCloneError", "a detached ArrayBuffer cannot be transferred");
    ArrayPrototypePush(buffers, item);
  }
  return buffers;
}

/**
 * structuredClone(value, { transfer }): a deep copy; a value that cannot be cloned throws a "DataCloneError". The
 * ArrayBuffers listed in `transfer` are moved: the copy has their bytes, and they are detached once the copy is made
 * (not when the copy fails).
 */
export function structuredClone(value, options = undefined) {
  if (arguments.length === 0) throw new TypeError("structuredClone takes one argument");
  const transferred = transferList(options);
  const memory = new SafeMap();
  for (let i = 0; i < transferred.length; i++) memory.set(transferred[i], copyBuffer(transferred[i]));
  const copy = copyOf(value, memory);
  for (let i = 0; i < transferred.length; i++) ArrayBufferPrototypeTransfer(transferred[i]);
  return copy;
}
