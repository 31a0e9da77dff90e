// The built-ins the glue relies on, captured when the glue is evaluated, before any plugin code runs. A plugin shares
// its context with the glue and may replace any global, any prototype method or the iteration protocol; the glue then
// still works, because it calls only what it captured here. Plugin code that pollutes a prototype breaks its own code,
// never the glue's.
//
// Naming, after Node.js's primordials:
//   - a prototype method, uncurried: Constructor + "Prototype" + Method, taking `this` first:
//     `ArrayPrototypePush(list, x)`, `StringPrototypeSlice(s, 0, 3)`;
//   - a prototype getter, uncurried: Constructor + "PrototypeGet" + Name: `TypedArrayPrototypeGetLength(bytes)`;
//   - a static, flattened: `ObjectKeys`, `ArrayIsArray`, `MathMin`, `JSONStringify`; a constant:
//     `NumberMAX_SAFE_INTEGER`;
//   - a constructor under its own name: `TypeError`, `Promise`, `Uint8Array`;
//   - `SafeMap`, `SafeSet`, `SafeWeakMap`, `SafeWeakSet`: collections whose methods, and whose iterators' `next`, a
//     plugin cannot replace.
//
// What glue code must still do itself:
//   - loop over arrays by index: `for...of`, spread and array destructuring call the array iterator, which a plugin can
//     replace (so can `for (const [k, v] of map)`: iterate `map.keys()` or `map.values()` instead); call with
//     `ReflectApply(fn, thisArg, args)` rather than `fn(...args)`;
//   - read members of the kernel's and the plugin's objects as own members (`hasOwn`, `member` in errors.js) where an
//     inherited value would change what the glue does; never use `for...in` or `in` on them;
//   - construct a Safe collection from an iterable only while the glue is evaluated (the constructor iterates it);
//   - not rely on `catch`, `finally`, `test`, `replace`, `split` or `match` with a regular expression: they look up
//     `then` or `exec` on the object at the time of the call.

const {
  Array,
  ArrayBuffer,
  BigInt,
  Boolean,
  DataView,
  Date,
  Error,
  EvalError,
  Function,
  JSON,
  Map,
  Math,
  Number,
  Object,
  Promise,
  Proxy,
  RangeError,
  ReferenceError,
  Reflect,
  RegExp,
  Set,
  String,
  Symbol,
  SyntaxError,
  TypeError,
  URIError,
  WeakMap,
  WeakSet,
  Uint8Array,
  Uint8ClampedArray,
  Uint16Array,
  Uint32Array,
  Int8Array,
  Int16Array,
  Int32Array,
  Float32Array,
  Float64Array,
  encodeURIComponent,
  decodeURIComponent,
  encodeURI,
  decodeURI,
} = globalThis;

// Present only in some engines or builds.
const { AggregateError, BigInt64Array, BigUint64Array, DOMException, InternalError, WeakRef, FinalizationRegistry } =
  globalThis;

export {
  AggregateError,
  Array,
  ArrayBuffer,
  BigInt,
  BigInt64Array,
  BigUint64Array,
  Boolean,
  DOMException,
  DataView,
  Date,
  Error,
  EvalError,
  FinalizationRegistry,
  Float32Array,
  Float64Array,
  Function,
  Int16Array,
  Int32Array,
  Int8Array,
  InternalError,
  Map,
  Number,
  Object,
  Promise,
  Proxy,
  RangeError,
  ReferenceError,
  RegExp,
  Set,
  String,
  Symbol,
  SyntaxError,
  TypeError,
  URIError,
  Uint16Array,
  Uint32Array,
  Uint8Array,
  Uint8ClampedArray,
  WeakMap,
  WeakRef,
  WeakSet,
  decodeURI,
  decodeURIComponent,
  encodeURI,
  encodeURIComponent,
};

const { apply: ReflectApply, construct: ReflectConstruct } = Reflect;
const { bind, call } = Function.prototype;
const { defineProperty, freeze, getOwnPropertyDescriptor, getOwnPropertyNames, getOwnPropertySymbols } = Object;

/** `fn` made a function that takes its `this` as its first argument. */
const uncurryThis = bind.bind(call);

/** The getter of `prototype[name]`, uncurried. */
function uncurryGetter(prototype, name) {
  return uncurryThis(getOwnPropertyDescriptor(prototype, name).get);
}

// ---------------------------------------------------------------------------------------------------------------------
// Function, Reflect

export { ReflectApply, ReflectConstruct };
export const FunctionPrototypeCall = uncurryThis(call);
export const FunctionPrototypeBind = uncurryThis(bind);
export const FunctionPrototypeToString = uncurryThis(Function.prototype.toString);
export const {
  defineProperty: ReflectDefineProperty,
  deleteProperty: ReflectDeleteProperty,
  get: ReflectGet,
  getOwnPropertyDescriptor: ReflectGetOwnPropertyDescriptor,
  getPrototypeOf: ReflectGetPrototypeOf,
  has: ReflectHas,
  ownKeys: ReflectOwnKeys,
  set: ReflectSet,
} = Reflect;

// ---------------------------------------------------------------------------------------------------------------------
// Object

export const ObjectPrototype = Object.prototype;
export const {
  assign: ObjectAssign,
  create: ObjectCreate,
  defineProperties: ObjectDefineProperties,
  entries: ObjectEntries,
  getOwnPropertyDescriptors: ObjectGetOwnPropertyDescriptors,
  getPrototypeOf: ObjectGetPrototypeOf,
  is: ObjectIs,
  isExtensible: ObjectIsExtensible,
  isFrozen: ObjectIsFrozen,
  isSealed: ObjectIsSealed,
  keys: ObjectKeys,
  preventExtensions: ObjectPreventExtensions,
  seal: ObjectSeal,
  setPrototypeOf: ObjectSetPrototypeOf,
  values: ObjectValues,
} = Object;
export {
  defineProperty as ObjectDefineProperty,
  freeze as ObjectFreeze,
  getOwnPropertyDescriptor as ObjectGetOwnPropertyDescriptor,
  getOwnPropertyNames as ObjectGetOwnPropertyNames,
  getOwnPropertySymbols as ObjectGetOwnPropertySymbols,
};
/** Whether `object` has an own property `key`; never consults the prototype chain. */
export const hasOwn = Object.hasOwn;
export const ObjectPrototypeHasOwnProperty = uncurryThis(ObjectPrototype.hasOwnProperty);
export const ObjectPrototypeIsPrototypeOf = uncurryThis(ObjectPrototype.isPrototypeOf);
export const ObjectPrototypePropertyIsEnumerable = uncurryThis(ObjectPrototype.propertyIsEnumerable);
export const ObjectPrototypeToString = uncurryThis(ObjectPrototype.toString);

// ---------------------------------------------------------------------------------------------------------------------
// JSON

export const { stringify: JSONStringify, parse: JSONParse } = JSON;

// ---------------------------------------------------------------------------------------------------------------------
// Array

export const ArrayPrototype = Array.prototype;
export const { isArray: ArrayIsArray, from: ArrayFrom, of: ArrayOf } = Array;
export const ArrayPrototypeAt = uncurryThis(ArrayPrototype.at);
export const ArrayPrototypeConcat = uncurryThis(ArrayPrototype.concat);
export const ArrayPrototypeEvery = uncurryThis(ArrayPrototype.every);
export const ArrayPrototypeFill = uncurryThis(ArrayPrototype.fill);
export const ArrayPrototypeFilter = uncurryThis(ArrayPrototype.filter);
export const ArrayPrototypeFind = uncurryThis(ArrayPrototype.find);
export const ArrayPrototypeFindIndex = uncurryThis(ArrayPrototype.findIndex);
export const ArrayPrototypeFindLast = uncurryThis(ArrayPrototype.findLast);
export const ArrayPrototypeFindLastIndex = uncurryThis(ArrayPrototype.findLastIndex);
export const ArrayPrototypeFlat = uncurryThis(ArrayPrototype.flat);
export const ArrayPrototypeForEach = uncurryThis(ArrayPrototype.forEach);
export const ArrayPrototypeIncludes = uncurryThis(ArrayPrototype.includes);
export const ArrayPrototypeIndexOf = uncurryThis(ArrayPrototype.indexOf);
export const ArrayPrototypeJoin = uncurryThis(ArrayPrototype.join);
export const ArrayPrototypeLastIndexOf = uncurryThis(ArrayPrototype.lastIndexOf);
export const ArrayPrototypeMap = uncurryThis(ArrayPrototype.map);
export const ArrayPrototypePop = uncurryThis(ArrayPrototype.pop);
export const ArrayPrototypePush = uncurryThis(ArrayPrototype.push);
export const ArrayPrototypeReduce = uncurryThis(ArrayPrototype.reduce);
export const ArrayPrototypeReverse = uncurryThis(ArrayPrototype.reverse);
export const ArrayPrototypeShift = uncurryThis(ArrayPrototype.shift);
export const ArrayPrototypeSlice = uncurryThis(ArrayPrototype.slice);
export const ArrayPrototypeSome = uncurryThis(ArrayPrototype.some);
export const ArrayPrototypeSort = uncurryThis(ArrayPrototype.sort);
export const ArrayPrototypeSplice = uncurryThis(ArrayPrototype.splice);
export const ArrayPrototypeUnshift = uncurryThis(ArrayPrototype.unshift);

// ---------------------------------------------------------------------------------------------------------------------
// String

export const StringPrototype = String.prototype;
export const { fromCharCode: StringFromCharCode, fromCodePoint: StringFromCodePoint, raw: StringRaw } = String;
export const StringPrototypeAt = uncurryThis(StringPrototype.at);
export const StringPrototypeCharAt = uncurryThis(StringPrototype.charAt);
export const StringPrototypeCharCodeAt = uncurryThis(StringPrototype.charCodeAt);
export const StringPrototypeCodePointAt = uncurryThis(StringPrototype.codePointAt);
export const StringPrototypeEndsWith = uncurryThis(StringPrototype.endsWith);
export const StringPrototypeIncludes = uncurryThis(StringPrototype.includes);
export const StringPrototypeIndexOf = uncurryThis(StringPrototype.indexOf);
export const StringPrototypeLastIndexOf = uncurryThis(StringPrototype.lastIndexOf);
export const StringPrototypeNormalize = uncurryThis(StringPrototype.normalize);
export const StringPrototypePadEnd = uncurryThis(StringPrototype.padEnd);
export const StringPrototypePadStart = uncurryThis(StringPrototype.padStart);
export const StringPrototypeRepeat = uncurryThis(StringPrototype.repeat);
export const StringPrototypeSlice = uncurryThis(StringPrototype.slice);
export const StringPrototypeStartsWith = uncurryThis(StringPrototype.startsWith);
export const StringPrototypeSubstring = uncurryThis(StringPrototype.substring);
export const StringPrototypeToLowerCase = uncurryThis(StringPrototype.toLowerCase);
export const StringPrototypeToUpperCase = uncurryThis(StringPrototype.toUpperCase);
export const StringPrototypeTrim = uncurryThis(StringPrototype.trim);
export const StringPrototypeTrimEnd = uncurryThis(StringPrototype.trimEnd);
export const StringPrototypeTrimStart = uncurryThis(StringPrototype.trimStart);
export const StringPrototypeToString = uncurryThis(StringPrototype.toString);
export const StringPrototypeToWellFormed = uncurryThis(StringPrototype.toWellFormed);
/** Only with a string separator: a regular expression's split looks up its replaceable `exec`. */
export const StringPrototypeSplit = uncurryThis(StringPrototype.split);
/** Only with a string pattern: a regular expression's replace looks up its replaceable `exec`. */
export const StringPrototypeReplaceAll = uncurryThis(StringPrototype.replaceAll);

// ---------------------------------------------------------------------------------------------------------------------
// Number, Boolean, BigInt, Math, Date, RegExp, Symbol

export const {
  isFinite: NumberIsFinite,
  isInteger: NumberIsInteger,
  isNaN: NumberIsNaN,
  isSafeInteger: NumberIsSafeInteger,
  parseFloat: NumberParseFloat,
  parseInt: NumberParseInt,
  MAX_SAFE_INTEGER: NumberMAX_SAFE_INTEGER,
  MIN_SAFE_INTEGER: NumberMIN_SAFE_INTEGER,
  MAX_VALUE: NumberMAX_VALUE,
  EPSILON: NumberEPSILON,
  POSITIVE_INFINITY: NumberPOSITIVE_INFINITY,
  NEGATIVE_INFINITY: NumberNEGATIVE_INFINITY,
} = Number;
export const NumberPrototypeToString = uncurryThis(Number.prototype.toString);
export const NumberPrototypeToFixed = uncurryThis(Number.prototype.toFixed);
export const NumberPrototypeValueOf = uncurryThis(Number.prototype.valueOf);
export const BooleanPrototypeValueOf = uncurryThis(Boolean.prototype.valueOf);
export const StringPrototypeValueOf = uncurryThis(StringPrototype.valueOf);
export const BigIntPrototypeToString = uncurryThis(BigInt.prototype.toString);
export const BigIntPrototypeValueOf = uncurryThis(BigInt.prototype.valueOf);

export const {
  abs: MathAbs,
  ceil: MathCeil,
  floor: MathFloor,
  log2: MathLog2,
  max: MathMax,
  min: MathMin,
  pow: MathPow,
  random: MathRandom,
  round: MathRound,
  sign: MathSign,
  sqrt: MathSqrt,
  trunc: MathTrunc,
} = Math;

export const DateNow = Date.now;
export const DatePrototypeGetTime = uncurryThis(Date.prototype.getTime);
export const DatePrototypeToISOString = uncurryThis(Date.prototype.toISOString);

/** `exec` itself: it reads the expression's own `lastIndex` and nothing a plugin can replace. */
export const RegExpPrototypeExec = uncurryThis(RegExp.prototype.exec);
export const RegExpPrototypeGetSource = uncurryGetter(RegExp.prototype, "source");
export const RegExpPrototypeGetFlags = uncurryGetter(RegExp.prototype, "flags");

export const {
  asyncIterator: SymbolAsyncIterator,
  hasInstance: SymbolHasInstance,
  iterator: SymbolIterator,
  species: SymbolSpecies,
  toPrimitive: SymbolToPrimitive,
  toStringTag: SymbolToStringTag,
  for: SymbolFor,
} = Symbol;
export const SymbolPrototypeToString = uncurryThis(Symbol.prototype.toString);
export const SymbolPrototypeGetDescription = uncurryGetter(Symbol.prototype, "description");
/** %IteratorPrototype%, which every built-in iterator inherits (its @@iterator returns the iterator itself). */
export const IteratorPrototype = ObjectGetPrototypeOf(ObjectGetPrototypeOf([][SymbolIterator]()));

// ---------------------------------------------------------------------------------------------------------------------
// Errors

export const ErrorPrototypeToString = uncurryThis(Error.prototype.toString);
/** Error.captureStackTrace where the engine has it, else undefined. */
export const ErrorCaptureStackTrace = Error.captureStackTrace;

// ---------------------------------------------------------------------------------------------------------------------
// Promise
//
// `then` still reads the promise's `constructor` (its species); `catch` and `finally` also look up `then` on the
// promise, so they are not captured: use `PromisePrototypeThen(p, undefined, onRejected)`.

export const PromisePrototypeThen = uncurryThis(Promise.prototype.then);
/** `Promise.resolve(value)`, with the captured Promise as its `this`. */
export const PromiseResolve = FunctionPrototypeBind(Promise.resolve, Promise);
/** `Promise.reject(reason)`, with the captured Promise as its `this`. */
export const PromiseReject = FunctionPrototypeBind(Promise.reject, Promise);

// ---------------------------------------------------------------------------------------------------------------------
// Binary data

export const { isView: ArrayBufferIsView } = ArrayBuffer;
export const ArrayBufferPrototypeSlice = uncurryThis(ArrayBuffer.prototype.slice);
export const ArrayBufferPrototypeGetByteLength = uncurryGetter(ArrayBuffer.prototype, "byteLength");
export const ArrayBufferPrototypeGetDetached = uncurryGetter(ArrayBuffer.prototype, "detached");
export const ArrayBufferPrototypeGetMaxByteLength = uncurryGetter(ArrayBuffer.prototype, "maxByteLength");
export const ArrayBufferPrototypeGetResizable = uncurryGetter(ArrayBuffer.prototype, "resizable");
export const ArrayBufferPrototypeTransfer = uncurryThis(ArrayBuffer.prototype.transfer);
export const DataViewPrototypeGetBuffer = uncurryGetter(DataView.prototype, "buffer");
export const DataViewPrototypeGetByteLength = uncurryGetter(DataView.prototype, "byteLength");
export const DataViewPrototypeGetByteOffset = uncurryGetter(DataView.prototype, "byteOffset");

/** %TypedArray%, the constructor every typed array class extends. */
export const TypedArray = ObjectGetPrototypeOf(Uint8Array);
export const TypedArrayPrototype = TypedArray.prototype;
export const TypedArrayPrototypeAt = uncurryThis(TypedArrayPrototype.at);
export const TypedArrayPrototypeFill = uncurryThis(TypedArrayPrototype.fill);
export const TypedArrayPrototypeIndexOf = uncurryThis(TypedArrayPrototype.indexOf);
export const TypedArrayPrototypeSet = uncurryThis(TypedArrayPrototype.set);
export const TypedArrayPrototypeSlice = uncurryThis(TypedArrayPrototype.slice);
export const TypedArrayPrototypeSubarray = uncurryThis(TypedArrayPrototype.subarray);
export const TypedArrayPrototypeGetBuffer = uncurryGetter(TypedArrayPrototype, "buffer");
export const TypedArrayPrototypeGetByteLength = uncurryGetter(TypedArrayPrototype, "byteLength");
export const TypedArrayPrototypeGetByteOffset = uncurryGetter(TypedArrayPrototype, "byteOffset");
export const TypedArrayPrototypeGetLength = uncurryGetter(TypedArrayPrototype, "length");
/** The class name of a typed array ("Uint8Array"), or undefined for anything else: a test no plugin can fool. */
export const TypedArrayPrototypeGetSymbolToStringTag = uncurryGetter(TypedArrayPrototype, SymbolToStringTag);

// ---------------------------------------------------------------------------------------------------------------------
// Collections, for plugin-made ones (a Map handed to structuredClone): methods that do not iterate

export const MapPrototypeGet = uncurryThis(Map.prototype.get);
export const MapPrototypeSet = uncurryThis(Map.prototype.set);
export const MapPrototypeHas = uncurryThis(Map.prototype.has);
export const MapPrototypeDelete = uncurryThis(Map.prototype.delete);
export const MapPrototypeForEach = uncurryThis(Map.prototype.forEach);
export const MapPrototypeGetSize = uncurryGetter(Map.prototype, "size");
export const SetPrototypeAdd = uncurryThis(Set.prototype.add);
export const SetPrototypeHas = uncurryThis(Set.prototype.has);
export const SetPrototypeDelete = uncurryThis(Set.prototype.delete);
export const SetPrototypeForEach = uncurryThis(Set.prototype.forEach);
export const SetPrototypeGetSize = uncurryGetter(Set.prototype, "size");
export const WeakMapPrototypeGet = uncurryThis(WeakMap.prototype.get);
export const WeakMapPrototypeSet = uncurryThis(WeakMap.prototype.set);
export const WeakMapPrototypeHas = uncurryThis(WeakMap.prototype.has);
export const WeakMapPrototypeDelete = uncurryThis(WeakMap.prototype.delete);
export const WeakSetPrototypeAdd = uncurryThis(WeakSet.prototype.add);
export const WeakSetPrototypeHas = uncurryThis(WeakSet.prototype.has);
export const WeakSetPrototypeDelete = uncurryThis(WeakSet.prototype.delete);

// ---------------------------------------------------------------------------------------------------------------------
// Safe collections: the glue's own tables
//
// Each is a subclass whose prototype holds its own copies of the built-in methods, has no prototype of its own and is
// frozen, so neither replacing Map.prototype.get nor adding to Object.prototype reaches it. Its iterators are wrapped
// in an object of the same kind, so `for (const value of table.values())` never calls a replaceable `next`.

/** A frozen iterator class over `start(collection)` whose `next` is the captured `next`. */
function safeIterator(start, next) {
  class SafeIterator {
    constructor(collection) {
      this.inner = start(collection);
    }
    next() {
      return next(this.inner);
    }
    [SymbolIterator]() {
      return this;
    }
  }
  ObjectSetPrototypeOf(SafeIterator.prototype, null);
  freeze(SafeIterator.prototype);
  freeze(SafeIterator);
  return SafeIterator;
}

/** The `next` shared by a built-in's iterators, uncurried. */
function iteratorNext(iterator) {
  return uncurryThis(ObjectGetPrototypeOf(iterator).next);
}

/**
 * A subclass of `unsafe` named "Safe" + its name, whose prototype has the members of `unsafe.prototype`, with the
 * methods named in `iterating` returning safe iterators, and is cut off from any prototype and frozen.
 */
function makeSafe(unsafe, iterating) {
  const safe = class extends unsafe {
    constructor(init) {
      super(init);
    }
  };
  defineProperty(safe, "name", { value: "Safe" + unsafe.name });
  const source = unsafe.prototype;
  const keys = ReflectOwnKeys(source);
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    if (key === "constructor") continue;
    const descriptor = getOwnPropertyDescriptor(source, key);
    const name = key === SymbolIterator ? "@@iterator" : key;
    const iterate = typeof name === "string" ? iterating[name] : undefined;
    if (iterate !== undefined) descriptor.value = iterate;
    defineProperty(safe.prototype, key, descriptor);
  }
  ObjectSetPrototypeOf(safe.prototype, null);
  freeze(safe.prototype);
  freeze(safe);
  return safe;
}

/** The methods of a keyed collection that hand out iterators, each wrapped. */
function safeIterating(prototype, sample) {
  const wrapped = { __proto__: null };
  const names = ["entries", "keys", "values"];
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    const method = uncurryThis(prototype[name]);
    const Iterator = safeIterator(method, iteratorNext(method(sample)));
    wrapped[name] = {
      [name]() {
        return new Iterator(this);
      },
    }[name];
  }
  wrapped["@@iterator"] = prototype[SymbolIterator] === prototype.entries ? wrapped.entries : wrapped.values;
  return wrapped;
}

/** A Map whose methods and iteration a plugin cannot replace. */
export const SafeMap = makeSafe(Map, safeIterating(Map.prototype, new Map()));

/** A Set whose methods and iteration a plugin cannot replace. */
export const SafeSet = makeSafe(Set, safeIterating(Set.prototype, new Set()));

/** A WeakMap whose methods a plugin cannot replace. */
export const SafeWeakMap = makeSafe(WeakMap, {});

/** A WeakSet whose methods a plugin cannot replace. */
export const SafeWeakSet = makeSafe(WeakSet, {});
