// btoa and atob: base64 of Latin-1 text and back, on the natives. atob reads base64 as every other base64 text the
// glue reads (stream and file data), through the native decoder: padding optional and possibly incomplete, the unused
// bits of the last symbol zero; it only drops tabs, line feeds, form feeds, carriage returns and blanks first.

import {
  ReflectApply,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  StringPrototypeSlice,
  TypeError,
  TypedArrayPrototypeGetLength,
  TypedArrayPrototypeSubarray,
  Uint8Array,
} from "./intrinsics.js";
import { native } from "./natives.js";
import { domError, fatal } from "./errors.js";

const SLICE = 32768;

/** btoa(data): the base64 text of a string whose every code unit is at most 0xFF. */
export function btoa(data) {
  if (arguments.length === 0) throw new TypeError("btoa takes one argument");
  const text = `${data}`;
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const unit = StringPrototypeCharCodeAt(text, i);
    if (unit > 0xff) throw domError("InvalidCharacterError", "btoa takes characters in the Latin-1 range only");
    bytes[i] = unit;
  }
  return native.b64Encode(bytes);
}

/** The text without its tabs, line feeds, form feeds, carriage returns and blanks. */
function withoutWhitespace(text) {
  let out = "";
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = StringPrototypeCharCodeAt(text, i);
    if (unit === 0x09 || unit === 0x0a || unit === 0x0c || unit === 0x0d || unit === 0x20) {
      out += StringPrototypeSlice(text, from, i);
      from = i + 1;
    }
  }
  return from === 0 ? text : out + StringPrototypeSlice(text, from);
}

/** atob(data): the string with one character per byte of the base64 text, blanks and line breaks ignored. */
export function atob(data) {
  if (arguments.length === 0) throw new TypeError("atob takes one argument");
  let bytes;
  try {
    bytes = native.b64Decode(withoutWhitespace(`${data}`));
  } catch (error) {
    if (fatal(error)) throw error;
    throw domError("InvalidCharacterError", "atob takes base64 text only");
  }
  let result = "";
  const length = TypedArrayPrototypeGetLength(bytes);
  for (let at = 0; at < length; at += SLICE) {
    result += ReflectApply(StringFromCharCode, null, TypedArrayPrototypeSubarray(bytes, at, at + SLICE));
  }
  return result;
}
