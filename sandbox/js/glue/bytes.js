// Bytes from the kinds of data the web APIs take, and joining byte arrays.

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
  ...(typeof BigInt64Array === "function" ? [BigInt64Array, BigUint64Array] : []),
];
export const TYPED_ARRAY_TYPES = [
  ...INTEGER_ARRAY_TYPES,
  Float32Array,
  Float64Array,
  ...(typeof Float16Array === "function" ? [Float16Array] : []),
];

/**
 * A Uint8Array over the data: a Uint8Array as it is; another typed array or a DataView over the same memory; an
 * ArrayBuffer whole; a string as its UTF-8 bytes.
 */
export function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (typeof SharedArrayBuffer === "function" && data instanceof SharedArrayBuffer) return new Uint8Array(data);
  if (typeof data === "string") return native.utf8Encode(data);
  throw new TypeError("expected a string, an ArrayBuffer or a typed array");
}

/** The byte arrays of `parts` joined into one of `total` bytes. */
export function concat(parts, total) {
  const joined = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    joined.set(part, at);
    at += part.length;
  }
  return joined;
}
