// crypto.getRandomValues and crypto.randomUUID on the runtime's ChaCha20 generator, which the kernel seeds at every
// load with operating-system randomness, so the bytes are fit for secrets. There is no `subtle`.

import {
  ArrayFrom,
  NumberPrototypeToString,
  ObjectFreeze,
  StringPrototypePadStart,
  TypedArrayPrototypeGetBuffer,
  TypedArrayPrototypeGetByteLength,
  TypedArrayPrototypeGetByteOffset,
  TypedArrayPrototypeSet,
  Uint8Array,
} from "./intrinsics.js";
import { native } from "./natives.js";
import { domError } from "./errors.js";
import { INTEGER_ARRAY_TYPES } from "./bytes.js";

const MAX_BYTES = 65536;
const HEX = ArrayFrom({ length: 256 }, (_, byte) => StringPrototypePadStart(NumberPrototypeToString(byte, 16), 2, "0"));

/** Fills an integer typed array with random bytes, in place, and returns it. */
export function getRandomValues(array) {
  if (!isIntegerArray(array)) {
    throw domError("TypeMismatchError", "crypto.getRandomValues takes an integer typed array");
  }
  const size = TypedArrayPrototypeGetByteLength(array);
  if (size > MAX_BYTES) {
    throw domError("QuotaExceededError", `crypto.getRandomValues fills at most ${MAX_BYTES} bytes, not ${size}`);
  }
  const bytes = new Uint8Array(TypedArrayPrototypeGetBuffer(array), TypedArrayPrototypeGetByteOffset(array), size);
  TypedArrayPrototypeSet(bytes, native.randomBytes(size));
  return array;
}

function isIntegerArray(value) {
  for (let i = 0; i < INTEGER_ARRAY_TYPES.length; i++) {
    if (value instanceof INTEGER_ARRAY_TYPES[i]) return true;
  }
  return false;
}

/** A version 4 UUID in lower-case hexadecimal. */
export function randomUUID() {
  const bytes = native.randomBytes(16);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  let text = "";
  for (let i = 0; i < 16; i++) {
    if (i === 4 || i === 6 || i === 8 || i === 10) text += "-";
    text += HEX[bytes[i]];
  }
  return text;
}

/** The global `crypto`. */
export const crypto = ObjectFreeze({ getRandomValues, randomUUID });
