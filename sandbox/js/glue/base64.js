// btoa and atob: base64 of Latin-1 text and back, on the natives. atob follows the web's forgiving decoder: ASCII
// whitespace anywhere, padding only when complete, and the unused bits of the last symbol ignored.

import { native } from "./natives.js";
import { domError, fatal } from "./errors.js";

const SLICE = 32768;
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const WHITESPACE = /[\t\n\f\r ]/g;
const BASE64 = /^[A-Za-z0-9+/]*$/;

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

function notBase64() {
  return domError("InvalidCharacterError", "atob takes base64 text only");
}

/** atob(data): the string with one character per byte of the base64 text. */
export function atob(data) {
  if (arguments.length === 0) throw new TypeError("atob takes one argument");
  let text = String(data).replace(WHITESPACE, "");
  if (text.length % 4 === 0) {
    if (text.endsWith("==")) text = text.slice(0, -2);
    else if (text.endsWith("=")) text = text.slice(0, -1);
  }
  if (text.length % 4 === 1 || !BASE64.test(text)) throw notBase64();
  // The bits of the last symbol that make no whole byte are ignored, not refused.
  const spare = text.length % 4 === 2 ? 0x0f : text.length % 4 === 3 ? 0x03 : 0;
  if (spare !== 0) {
    const last = ALPHABET.indexOf(text[text.length - 1]);
    if ((last & spare) !== 0) text = text.slice(0, -1) + ALPHABET[last & ~spare];
  }
  let bytes;
  try {
    bytes = native.b64Decode(text);
  } catch (error) {
    if (fatal(error)) throw error;
    throw notBase64();
  }
  let result = "";
  for (let at = 0; at < bytes.length; at += SLICE) {
    result += String.fromCharCode.apply(null, bytes.subarray(at, at + SLICE));
  }
  return result;
}
