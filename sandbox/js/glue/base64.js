// btoa and atob: base64 of Latin-1 text and back, on the natives. atob reads base64 as every other base64 text the
// glue reads (stream and file data), through the native decoder: padding optional and possibly incomplete, the unused
// bits of the last symbol zero; it only drops tabs, line feeds, form feeds, carriage returns and blanks first.

import { native } from "./natives.js";
import { domError, fatal } from "./errors.js";

const SLICE = 32768;
const WHITESPACE = /[\t\n\f\r ]/g;

/** btoa(data): the base64 text of a string whose every code unit is at most 0xFF. */
export function btoa(data) {
  if (arguments.length === 0) throw new TypeError("btoa takes one argument");
  const text = String(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit > 0xff) throw domError("InvalidCharacterError", "btoa takes characters in the Latin-1 range only");
    bytes[i] = unit;
  }
  return native.b64Encode(bytes);
}

/** atob(data): the string with one character per byte of the base64 text, blanks and line breaks ignored. */
export function atob(data) {
  if (arguments.length === 0) throw new TypeError("atob takes one argument");
  let bytes;
  try {
    bytes = native.b64Decode(String(data).replace(WHITESPACE, ""));
  } catch (error) {
    if (fatal(error)) throw error;
    throw domError("InvalidCharacterError", "atob takes base64 text only");
  }
  let result = "";
  for (let at = 0; at < bytes.length; at += SLICE) {
    result += String.fromCharCode.apply(null, bytes.subarray(at, at + SLICE));
  }
  return result;
}
