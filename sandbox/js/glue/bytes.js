// Bytes from the kinds of data the web APIs take, and joining byte arrays.

import {
  ArrayBuffer,
  ArrayBufferIsView,
  BigInt64Array,
  BigUint64Array,
  DataViewPrototypeGetBuffer,
  DataViewPrototypeGetByteLength,
  DataViewPrototypeGetByteOffset,
  Float16Array,
  Float32Array,
  Float64Array,
  Int16Array,
  Int32Array,
  Int8Array,
  SharedArrayBuffer,
  TypeError,
  TypedArrayPrototypeGetBuffer,
  TypedArrayPrototypeGetByteLength,
  TypedArrayPrototypeGetByteOffset,
  TypedArrayPrototypeGetLength,
  TypedArrayPrototypeGetSymbolToStringTag,
  TypedArrayPrototypeSet,
  Uint16Array,
  Uint32Array,
  Uint8Array,
  Uint8ClampedArray,
} from "./intrinsics.js";
import { native } from "./natives.js";

/** The integer typed array types, and every typed array type this engine has. */
export const INTEGER_ARRAY_TYPES = [
  Int8Array,
  Uint8Array,
  Uint8ClampedArray,
  Int16Array,
  Uint16Array,
  Int32Array,
  Uint32Array,
  ...(BigInt64Array !== undefined ? [BigInt64Array, BigUint64Array] : []),
];
export const TYPED_ARRAY_TYPES = [
  ...INTEGER_ARRAY_TYPES,
  Float32Array,
  Float64Array,
  ...(Float16Array !== undefined ? [Float16Array] : []),
];

/**
 * A Uint8Array over the data: a Uint8Array as it is; another typed array or a DataView over the same memory; an
 * ArrayBuffer whole; a string as its UTF-8 bytes.
 */
export function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBufferIsView(data)) {
    if (TypedArrayPrototypeGetSymbolToStringTag(data) !== undefined) {
      const buffer = TypedArrayPrototypeGetBuffer(data);
      return new Uint8Array(buffer, TypedArrayPrototypeGetByteOffset(data), TypedArrayPrototypeGetByteLength(data));
    }
    const buffer = DataViewPrototypeGetBuffer(data);
    return new Uint8Array(buffer, DataViewPrototypeGetByteOffset(data), DataViewPrototypeGetByteLength(data));
  }
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (SharedArrayBuffer !== undefined && data instanceof SharedArrayBuffer) return new Uint8Array(data);
  if (typeof data === "string") return native.utf8Encode(data);
  throw new TypeError("expected a string, an ArrayBuffer or a typed array");
}

/** The byte arrays of `parts` joined into one of `total` bytes. */
export function concat(parts, total) {
  const joined = new Uint8Array(total);
  let at = 0;
  for (let i = 0; i < parts.length; i++) {
    TypedArrayPrototypeSet(joined, parts[i], at);
    at += TypedArrayPrototypeGetLength(parts[i]);
  }
  return joined;
}
