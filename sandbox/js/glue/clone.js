// structuredClone: a deep copy in which cycles and shared parts survive, because each source object is copied once
// and its copy is entered in the memory before its members are copied. The natives walk records, arrays and
// primitives and keep the memory (clone_natives.cpp); every other kind is copied here.

import { domError, fatal } from "./errors.js";
import { TYPED_ARRAY_TYPES } from "./bytes.js";
import { native } from "./natives.js";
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
  defineHidden,
  defineMember,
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
    defineMember(target, key, value);
  } else {
    target[key] = value;
  }
}

/** A member's copy, through the clone under way: the memory of copies made so far is the native walk's. */
function copyOf(value) {
  return native.cloneMember(value);
}

/** Enters a copy in the memory of the clone under way, before its members are copied. */
function remember(value, copy) {
  native.cloneRemember(value, copy);
  return copy;
}

/**
 * The copy of what the native walk does not copy itself: records, arrays and primitives it copies, and it has
 * already asked its memory for this value.
 */
function copyOther(value) {
  if (value === null || typeof value !== "object") {
    if (typeof value === "symbol") throw refuse("a symbol");
    if (typeof value === "function") throw refuse("a function");
    return value;
  }
  // A proxy, or an object of another kind whose prototype was made Object.prototype.
  if (ObjectGetPrototypeOf(value) === ObjectPrototype) return copyMembers(value, {});
  if (ArrayIsArray(value)) return copyArray(value);

  if (value instanceof Date) return remember(value, new Date(DatePrototypeGetTime(value)));
  if (value instanceof RegExp) {
    return remember(value, new RegExp(RegExpPrototypeGetSource(value), RegExpPrototypeGetFlags(value)));
  }
  if (value instanceof ArrayBuffer) return remember(value, copyBuffer(value));
  if (value instanceof DataView) {
    inBounds(() => DataViewPrototypeGetByteLength(value), "a DataView");
    const buffer = copyOf(DataViewPrototypeGetBuffer(value));
    const offset = DataViewPrototypeGetByteOffset(value);
    return remember(value, new DataView(buffer, offset, DataViewPrototypeGetByteLength(value)));
  }
  const tag = TypedArrayPrototypeGetSymbolToStringTag(value);
  if (tag !== undefined) {
    inBounds(() => TypedArrayPrototypeAt(value, 0), `a ${tag}`);
    const buffer = copyOf(TypedArrayPrototypeGetBuffer(value));
    const type = TYPED_ARRAYS.get(tag);
    const offset = TypedArrayPrototypeGetByteOffset(value);
    return remember(value, new type(buffer, offset, TypedArrayPrototypeGetLength(value)));
  }
  if (value instanceof Map) {
    const copy = remember(value, new Map());
    MapPrototypeForEach(value, (member, key) => MapPrototypeSet(copy, copyOf(key), copyOf(member)));
    return copy;
  }
  if (value instanceof Set) {
    const copy = remember(value, new Set());
    SetPrototypeForEach(value, (member) => SetPrototypeAdd(copy, copyOf(member)));
    return copy;
  }
  if (value instanceof Error) return copyError(value);
  if (value instanceof Boolean) return remember(value, new Boolean(BooleanPrototypeValueOf(value)));
  if (value instanceof Number) return remember(value, new Number(NumberPrototypeValueOf(value)));
  if (value instanceof String) return remember(value, new String(StringPrototypeValueOf(value)));
  if (value instanceof BigInt) return remember(value, Object(BigIntPrototypeValueOf(value)));
  for (let i = 0; i < UNCLONABLE.length; i++) {
    if (value instanceof UNCLONABLE[i]) throw refuse(ObjectPrototypeToString(value));
  }
  // Any other object, a class instance included, comes back as a plain object with its own fields.
  return copyMembers(value, {});
}

/** Copies the own enumerable string-keyed members into `copy`, entered in the memory first. */
function copyMembers(value, copy) {
  remember(value, copy);
  const keys = ObjectKeys(value);
  for (let i = 0; i < keys.length; i++) put(copy, keys[i], copyOf(value[keys[i]]));
  return copy;
}

/** An array of the same length; holes stay holes, and members that are not indices are copied too. */
function copyArray(value) {
  const copy = remember(value, new Array(value.length));
  const keys = ObjectKeys(value);
  for (let i = 0; i < keys.length; i++) put(copy, keys[i], copyOf(value[keys[i]]));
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

function copyError(value) {
  const type = ERROR_TYPES.get(value.name) ?? Error;
  // Only an own message is kept: an error made without one must not gain an empty one.
  const message = ObjectGetOwnPropertyDescriptor(value, "message");
  const copy = message !== undefined && hasOwn(message, "value") ? new type(`${message.value}`) : new type();
  remember(value, copy);
  if (typeof value.stack === "string") {
    defineHidden(copy, "stack", value.stack);
  }
  if (hasOwn(value, "cause")) {
    defineHidden(copy, "cause", copyOf(value.cause));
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
    if (ArrayBufferPrototypeGetDetached(item))
      throw domError("DataCloneError", "a detached ArrayBuffer cannot be transferred");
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
  const copies = [];
  for (let i = 0; i < transferred.length; i++) copies[i] = copyBuffer(transferred[i]);
  const copy = native.clone(value, copyOther, transferred, copies);
  for (let i = 0; i < transferred.length; i++) ArrayBufferPrototypeTransfer(transferred[i]);
  return copy;
}
