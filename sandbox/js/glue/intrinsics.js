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

// Inside this file each constructor is bound as "Captured" + its name and exported under its own name: the bundle puts
// every module's top-level bindings in one scope, so a binding named `Map` here would hide the global from every glue
// file that means the global (htm, at the head of the glue, takes its `Map` as a parameter: templates.js).
const {
  Array: CapturedArray,
  ArrayBuffer: CapturedArrayBuffer,
  BigInt: CapturedBigInt,
  Boolean: CapturedBoolean,
  DataView: CapturedDataView,
  Date: CapturedDate,
  Error: CapturedError,
  EvalError: CapturedEvalError,
  Function: CapturedFunction,
  JSON: CapturedJSON,
  Map: CapturedMap,
  Math: CapturedMath,
  Number: CapturedNumber,
  Object: CapturedObject,
  Promise: CapturedPromise,
  Proxy: CapturedProxy,
  RangeError: CapturedRangeError,
  ReferenceError: CapturedReferenceError,
  Reflect: CapturedReflect,
  RegExp: CapturedRegExp,
  Set: CapturedSet,
  String: CapturedString,
  Symbol: CapturedSymbol,
  SyntaxError: CapturedSyntaxError,
  TypeError: CapturedTypeError,
  URIError: CapturedURIError,
  WeakMap: CapturedWeakMap,
  WeakSet: CapturedWeakSet,
  Uint8Array: CapturedUint8Array,
  Uint8ClampedArray: CapturedUint8ClampedArray,
  Uint16Array: CapturedUint16Array,
  Uint32Array: CapturedUint32Array,
  Int8Array: CapturedInt8Array,
  Int16Array: CapturedInt16Array,
  Int32Array: CapturedInt32Array,
  Float32Array: CapturedFloat32Array,
  Float64Array: CapturedFloat64Array,
  encodeURIComponent: CapturedencodeURIComponent,
  decodeURIComponent: CaptureddecodeURIComponent,
  encodeURI: CapturedencodeURI,
  decodeURI: CaptureddecodeURI,
} = globalThis;

// Present only in some engines or builds.
const {
  AggregateError: CapturedAggregateError,
  BigInt64Array: CapturedBigInt64Array,
  BigUint64Array: CapturedBigUint64Array,
  DOMException: CapturedDOMException,
  FinalizationRegistry: CapturedFinalizationRegistry,
  Float16Array: CapturedFloat16Array,
  InternalError: CapturedInternalError,
  SharedArrayBuffer: CapturedSharedArrayBuffer,
  WeakRef: CapturedWeakRef,
} = globalThis;

export {
  CapturedAggregateError as AggregateError,
  CapturedArray as Array,
  CapturedArrayBuffer as ArrayBuffer,
  CapturedBigInt as BigInt,
  CapturedBigInt64Array as BigInt64Array,
  CapturedBigUint64Array as BigUint64Array,
  CapturedBoolean as Boolean,
  CapturedDOMException as DOMException,
  CapturedDataView as DataView,
  CapturedDate as Date,
  CapturedError as Error,
  CapturedEvalError as EvalError,
  CapturedFinalizationRegistry as FinalizationRegistry,
  CapturedFloat16Array as Float16Array,
  CapturedFloat32Array as Float32Array,
  CapturedFloat64Array as Float64Array,
  CapturedFunction as Function,
  CapturedInt16Array as Int16Array,
  CapturedInt32Array as Int32Array,
  CapturedInt8Array as Int8Array,
  CapturedInternalError as InternalError,
  CapturedMap as Map,
  CapturedNumber as Number,
  CapturedObject as Object,
  CapturedPromise as Promise,
  CapturedProxy as Proxy,
  CapturedRangeError as RangeError,
  CapturedReferenceError as ReferenceError,
  CapturedRegExp as RegExp,
  CapturedSet as Set,
  CapturedSharedArrayBuffer as SharedArrayBuffer,
  CapturedString as String,
  CapturedSymbol as Symbol,
  CapturedSyntaxError as SyntaxError,
  CapturedTypeError as TypeError,
  CapturedURIError as URIError,
  CapturedUint16Array as Uint16Array,
  CapturedUint32Array as Uint32Array,
  CapturedUint8Array as Uint8Array,
  CapturedUint8ClampedArray as Uint8ClampedArray,
  CapturedWeakMap as WeakMap,
  CapturedWeakRef as WeakRef,
  CapturedWeakSet as WeakSet,
  CaptureddecodeURI as decodeURI,
  CaptureddecodeURIComponent as decodeURIComponent,
  CapturedencodeURI as encodeURI,
  CapturedencodeURIComponent as encodeURIComponent,
};

const { apply: ReflectApply, construct: ReflectConstruct } = CapturedReflect;
const { bind, call } = CapturedFunction.prototype;
const { defineProperty, freeze, getOwnPropertyDescriptor, getOwnPropertyNames, getOwnPropertySymbols } = CapturedObject;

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
export const FunctionPrototypeToString = uncurryThis(CapturedFunction.prototype.toString);
export const {
  defineProperty: ReflectDefineProperty,
  deleteProperty: ReflectDeleteProperty,
  get: ReflectGet,
  getOwnPropertyDescriptor: ReflectGetOwnPropertyDescriptor,
  getPrototypeOf: ReflectGetPrototypeOf,
  has: ReflectHas,
  ownKeys: ReflectOwnKeys,
  set: ReflectSet,
} = CapturedReflect;

// ---------------------------------------------------------------------------------------------------------------------
// Object

export const ObjectPrototype = CapturedObject.prototype;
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
} = CapturedObject;
export {
  defineProperty as ObjectDefineProperty,
  freeze as ObjectFreeze,
  getOwnPropertyDescriptor as ObjectGetOwnPropertyDescriptor,
  getOwnPropertyNames as ObjectGetOwnPropertyNames,
  getOwnPropertySymbols as ObjectGetOwnPropertySymbols,
};
/** Whether `object` has an own property `key`; never consults the prototype chain. */
export const hasOwn = CapturedObject.hasOwn;
/** Makes `key` an own, enumerable, writable, configurable member of `object`, as an object literal does: no setter
 * runs, and "__proto__" is a member like any other instead of the prototype. */
export function defineMember(object, key, value) {
  defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
}
/** Makes `key` an own, writable, configurable member of `object` that enumeration skips, as built-ins' methods are. */
export function defineHidden(object, key, value) {
  defineProperty(object, key, { value, writable: true, enumerable: false, configurable: true });
}
export const ObjectPrototypeHasOwnProperty = uncurryThis(ObjectPrototype.hasOwnProperty);
export const ObjectPrototypeIsPrototypeOf = uncurryThis(ObjectPrototype.isPrototypeOf);
export const ObjectPrototypePropertyIsEnumerable = uncurryThis(ObjectPrototype.propertyIsEnumerable);
export const ObjectPrototypeToString = uncurryThis(ObjectPrototype.toString);

// ---------------------------------------------------------------------------------------------------------------------
// JSON

export const { stringify: JSONStringify, parse: JSONParse } = CapturedJSON;

// ---------------------------------------------------------------------------------------------------------------------
// Array

export const ArrayPrototype = CapturedArray.prototype;
export const { isArray: ArrayIsArray, from: ArrayFrom, of: ArrayOf } = CapturedArray;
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

export const StringPrototype = CapturedString.prototype;
export const { fromCharCode: StringFromCharCode, fromCodePoint: StringFromCodePoint, raw: StringRaw } = CapturedString;
export const StringPrototypeAt = uncurryThis(StringPrototype.at);
export const StringPrototypeCharAt = uncurryThis(StringPrototype.charAt);
export const StringPrototypeCharCodeAt = uncurryThis(StringPrototype.charCodeAt);
export const StringPrototypeCodePointAt = uncurryThis(StringPrototype.codePointAt);
export const StringPrototypeEndsWith = uncurryThis(StringPrototype.endsWith);
export const StringPrototypeIncludes = uncurryThis(StringPrototype.includes);
export const StringPrototypeIndexOf = uncurryThis(StringPrototype.indexOf);
export const StringPrototypeIsWellFormed = uncurryThis(StringPrototype.isWellFormed);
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
} = CapturedNumber;
export const NumberPrototypeToString = uncurryThis(CapturedNumber.prototype.toString);
export const NumberPrototypeToFixed = uncurryThis(CapturedNumber.prototype.toFixed);
export const NumberPrototypeValueOf = uncurryThis(CapturedNumber.prototype.valueOf);
export const BooleanPrototypeValueOf = uncurryThis(CapturedBoolean.prototype.valueOf);
export const StringPrototypeValueOf = uncurryThis(StringPrototype.valueOf);
export const BigIntPrototypeToString = uncurryThis(CapturedBigInt.prototype.toString);
export const BigIntPrototypeValueOf = uncurryThis(CapturedBigInt.prototype.valueOf);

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
} = CapturedMath;

export const DateNow = CapturedDate.now;
export const DatePrototypeGetTime = uncurryThis(CapturedDate.prototype.getTime);
export const DatePrototypeToISOString = uncurryThis(CapturedDate.prototype.toISOString);

/** `exec` itself: it reads the expression's own `lastIndex` and nothing a plugin can replace. */
export const RegExpPrototypeExec = uncurryThis(CapturedRegExp.prototype.exec);
export const RegExpPrototypeGetSource = uncurryGetter(CapturedRegExp.prototype, "source");
export const RegExpPrototypeGetFlags = uncurryGetter(CapturedRegExp.prototype, "flags");

export const {
  asyncIterator: SymbolAsyncIterator,
  hasInstance: SymbolHasInstance,
  iterator: SymbolIterator,
  species: SymbolSpecies,
  toPrimitive: SymbolToPrimitive,
  toStringTag: SymbolToStringTag,
  for: SymbolFor,
} = CapturedSymbol;
export const SymbolPrototypeToString = uncurryThis(CapturedSymbol.prototype.toString);
export const SymbolPrototypeGetDescription = uncurryGetter(CapturedSymbol.prototype, "description");
/** %IteratorPrototype%, which every built-in iterator inherits (its @@iterator returns the iterator itself). */
export const IteratorPrototype = ObjectGetPrototypeOf(ObjectGetPrototypeOf([][SymbolIterator]()));

// ---------------------------------------------------------------------------------------------------------------------
// Errors

export const ErrorPrototypeToString = uncurryThis(CapturedError.prototype.toString);
/** Error.captureStackTrace where the engine has it, else undefined. */
export const ErrorCaptureStackTrace = CapturedError.captureStackTrace;

// ---------------------------------------------------------------------------------------------------------------------
// Promise
//
// `catch` and `finally` look up `then` on the promise, so they are not captured: use
// `PromisePrototypeThen(p, undefined, onRejected)`.

const promiseThen = uncurryThis(CapturedPromise.prototype.then);
// `then` asks `promise.constructor[Symbol.species]` which promise to make, and a plugin can replace
// Promise.prototype.constructor or Promise[Symbol.species]. For the call the promise gets an own `constructor`
// without a species, which makes `then` use the engine's own Promise.
const NO_SPECIES = freeze({ __proto__: null, [SymbolSpecies]: undefined });

/** `promise.then(onFulfilled, onRejected)` with the engine's own `then` and Promise, whatever a plugin replaced. */
export function PromisePrototypeThen(promise, onFulfilled, onRejected) {
  // A promise with an own `constructor` (the plugin's doing) or that takes no property is chained as it is.
  if (
    hasOwn(promise, "constructor") ||
    !ReflectDefineProperty(promise, "constructor", { __proto__: null, value: NO_SPECIES, configurable: true })
  ) {
    return promiseThen(promise, onFulfilled, onRejected);
  }
  try {
    return promiseThen(promise, onFulfilled, onRejected);
  } finally {
    ReflectDeleteProperty(promise, "constructor");
  }
}
/** `Promise.resolve(value)`, with the captured Promise as its `this`. */
export const PromiseResolve = FunctionPrototypeBind(CapturedPromise.resolve, CapturedPromise);
/** `Promise.reject(reason)`, with the captured Promise as its `this`. */
export const PromiseReject = FunctionPrototypeBind(CapturedPromise.reject, CapturedPromise);

// ---------------------------------------------------------------------------------------------------------------------
// Binary data

export const { isView: ArrayBufferIsView } = CapturedArrayBuffer;
export const ArrayBufferPrototypeSlice = uncurryThis(CapturedArrayBuffer.prototype.slice);
export const ArrayBufferPrototypeGetByteLength = uncurryGetter(CapturedArrayBuffer.prototype, "byteLength");
export const ArrayBufferPrototypeGetDetached = uncurryGetter(CapturedArrayBuffer.prototype, "detached");
export const ArrayBufferPrototypeGetMaxByteLength = uncurryGetter(CapturedArrayBuffer.prototype, "maxByteLength");
export const ArrayBufferPrototypeGetResizable = uncurryGetter(CapturedArrayBuffer.prototype, "resizable");
export const ArrayBufferPrototypeTransfer = uncurryThis(CapturedArrayBuffer.prototype.transfer);
export const DataViewPrototypeGetBuffer = uncurryGetter(CapturedDataView.prototype, "buffer");
export const DataViewPrototypeGetByteLength = uncurryGetter(CapturedDataView.prototype, "byteLength");
export const DataViewPrototypeGetByteOffset = uncurryGetter(CapturedDataView.prototype, "byteOffset");

/** %TypedArray%, the constructor every typed array class extends. */
export const TypedArray = ObjectGetPrototypeOf(CapturedUint8Array);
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

export const MapPrototypeGet = uncurryThis(CapturedMap.prototype.get);
export const MapPrototypeSet = uncurryThis(CapturedMap.prototype.set);
export const MapPrototypeHas = uncurryThis(CapturedMap.prototype.has);
export const MapPrototypeDelete = uncurryThis(CapturedMap.prototype.delete);
export const MapPrototypeForEach = uncurryThis(CapturedMap.prototype.forEach);
export const MapPrototypeGetSize = uncurryGetter(CapturedMap.prototype, "size");
export const SetPrototypeAdd = uncurryThis(CapturedSet.prototype.add);
export const SetPrototypeHas = uncurryThis(CapturedSet.prototype.has);
export const SetPrototypeDelete = uncurryThis(CapturedSet.prototype.delete);
export const SetPrototypeForEach = uncurryThis(CapturedSet.prototype.forEach);
export const SetPrototypeGetSize = uncurryGetter(CapturedSet.prototype, "size");
export const WeakMapPrototypeGet = uncurryThis(CapturedWeakMap.prototype.get);
export const WeakMapPrototypeSet = uncurryThis(CapturedWeakMap.prototype.set);
export const WeakMapPrototypeHas = uncurryThis(CapturedWeakMap.prototype.has);
export const WeakMapPrototypeDelete = uncurryThis(CapturedWeakMap.prototype.delete);
export const WeakSetPrototypeAdd = uncurryThis(CapturedWeakSet.prototype.add);
export const WeakSetPrototypeHas = uncurryThis(CapturedWeakSet.prototype.has);
export const WeakSetPrototypeDelete = uncurryThis(CapturedWeakSet.prototype.delete);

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
export const SafeMap = makeSafe(CapturedMap, safeIterating(CapturedMap.prototype, new CapturedMap()));

/** A Set whose methods and iteration a plugin cannot replace. */
export const SafeSet = makeSafe(CapturedSet, safeIterating(CapturedSet.prototype, new CapturedSet()));

/** A WeakMap whose methods a plugin cannot replace. */
export const SafeWeakMap = makeSafe(CapturedWeakMap, {});

/** A WeakSet whose methods a plugin cannot replace. */
export const SafeWeakSet = makeSafe(CapturedWeakSet, {});
