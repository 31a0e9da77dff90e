// Parts of the glue that most plugins never use are compiled apart (bundle.mjs) and read only when a plugin first
// needs them, so an empty plugin's load does not pay for them. What a part imports from glue modules is the glue's
// own, handed over here: the part shares the natives and the captured intrinsics, it does not copy them. Each name a
// part imports is imported here too and put in SHARED (bundle.mjs checks), and only those: a namespace import would
// keep every intrinsic in the glue.

import {
  ArrayPrototypeIncludes,
  ArrayPrototypeIndexOf,
  ArrayPrototypeJoin,
  ArrayPrototypePush,
  ArrayPrototypeSlice,
  ArrayPrototypeSort,
  ArrayPrototypeSplice,
  BigIntPrototypeValueOf,
  Date,
  DateNow,
  DatePrototypeGetTime,
  IteratorPrototype,
  MathAbs,
  MathFloor,
  MathMax,
  MathMin,
  MathTrunc,
  Number,
  NumberIsFinite,
  NumberIsNaN,
  NumberPrototypeValueOf,
  Object,
  ObjectDefineProperty,
  ObjectGetOwnPropertyDescriptor,
  ObjectKeys,
  ObjectSetPrototypeOf,
  RangeError,
  ReflectApply,
  ReflectOwnKeys,
  SafeMap,
  SafeSet,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  StringPrototypeIndexOf,
  StringPrototypeLastIndexOf,
  StringPrototypeSlice,
  StringPrototypeSplit,
  StringPrototypeToWellFormed,
  SymbolIterator,
  SymbolToStringTag,
  TypeError,
  TypedArrayPrototypeGetLength,
  TypedArrayPrototypeSubarray,
  Uint8Array,
  defineHidden,
  defineMember,
} from "./intrinsics.js";
import { native, stringify } from "./natives.js";

// What the lazy parts import, by the file they import it from.
const SHARED = {
  "intrinsics.js": {
    ArrayPrototypeIncludes,
    ArrayPrototypeIndexOf,
    ArrayPrototypeJoin,
    ArrayPrototypePush,
    ArrayPrototypeSlice,
    ArrayPrototypeSort,
    ArrayPrototypeSplice,
    BigIntPrototypeValueOf,
    Date,
    DateNow,
    DatePrototypeGetTime,
    IteratorPrototype,
    MathAbs,
    MathFloor,
    MathMax,
    MathMin,
    MathTrunc,
    Number,
    NumberIsFinite,
    NumberIsNaN,
    NumberPrototypeValueOf,
    Object,
    ObjectDefineProperty,
    ObjectGetOwnPropertyDescriptor,
    ObjectKeys,
    ObjectSetPrototypeOf,
    RangeError,
    ReflectApply,
    ReflectOwnKeys,
    SafeMap,
    SafeSet,
    StringFromCharCode,
    StringPrototypeCharCodeAt,
    StringPrototypeIndexOf,
    StringPrototypeLastIndexOf,
    StringPrototypeSlice,
    StringPrototypeSplit,
    StringPrototypeToWellFormed,
    SymbolIterator,
    SymbolToStringTag,
    TypeError,
    TypedArrayPrototypeGetLength,
    TypedArrayPrototypeSubarray,
    Uint8Array,
    defineHidden,
  },
  "natives.js": { native, stringify },
};

const parts = new SafeMap();

/** The exports of the lazy part `name`, read and evaluated the first time they are asked for. */
export function lazyPart(name) {
  let exports = parts.get(name);
  if (exports === undefined) {
    exports = native.lazyPart(name)(SHARED);
    parts.set(name, exports);
  }
  return exports;
}

/**
 * Installs the exports `names` of the lazy part `part` as globals that read the part at their first use and then
 * become plain writable globals, as the eager ones are; a plugin that assigns one first never reads the part.
 */
export function installLazyGlobals(part, names) {
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    ObjectDefineProperty(globalThis, name, {
      get() {
        const value = lazyPart(part)[name];
        defineMember(globalThis, name, value);
        return value;
      },
      set(value) {
        defineMember(globalThis, name, value);
      },
      enumerable: true,
      configurable: true,
    });
  }
}
