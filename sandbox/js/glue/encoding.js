// TextEncoder and TextDecoder, UTF-8 only, on the natives. The decoder keeps the bytes of an unfinished character
// between streaming calls and drops a byte order mark at the start of each stream unless told to keep it.

import {
  RangeError,
  SafeSet,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  StringPrototypeCodePointAt,
  StringPrototypeIsWellFormed,
  StringPrototypeSlice,
  StringPrototypeToWellFormed,
  TypeError,
  TypedArrayPrototypeGetLength,
  TypedArrayPrototypeSlice,
  TypedArrayPrototypeSubarray,
  Uint8Array,
} from "./intrinsics.js";
import { native } from "./natives.js";
import { toBytes, concat } from "./bytes.js";

const UTF8_LABELS = new SafeSet(["utf-8", "utf8", "unicode-1-1-utf-8"]);
const EMPTY = new Uint8Array(0);

/**
 * A value as a string with every lone surrogate replaced by U+FFFD, as the web's USVString conversion does; a symbol
 * throws a TypeError, as converting one to a string does.
 */
function usvString(value) {
  const text = `${value}`;
  return StringPrototypeIsWellFormed(text) ? text : StringPrototypeToWellFormed(text);
}

export class TextEncoder {
  get encoding() {
    return "utf-8";
  }

  /** The UTF-8 bytes of the text (absent: the empty string); the native writes a lone surrogate as U+FFFD. */
  encode(input = "") {
    // A string is passed as it is: the template would copy it.
    return native.utf8Encode(typeof input === "string" ? input : `${input}`);
  }

  /**
   * Writes as many whole characters of `source` as fit into the Uint8Array `destination`; returns how many UTF-16
   * code units were read and bytes written.
   */
  encodeInto(source, destination) {
    if (!(destination instanceof Uint8Array)) throw new TypeError("encodeInto writes into a Uint8Array");
    const text = usvString(source);
    const room = TypedArrayPrototypeGetLength(destination);
    let read = 0;
    let written = 0;
    while (read < text.length) {
      const point = StringPrototypeCodePointAt(text, read);
      const size = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
      if (written + size > room) break;
      if (size === 1) {
        destination[written] = point;
      } else if (size === 2) {
        destination[written] = 0xc0 | (point >> 6);
        destination[written + 1] = 0x80 | (point & 0x3f);
      } else if (size === 3) {
        destination[written] = 0xe0 | (point >> 12);
        destination[written + 1] = 0x80 | ((point >> 6) & 0x3f);
        destination[written + 2] = 0x80 | (point & 0x3f);
      } else {
        destination[written] = 0xf0 | (point >> 18);
        destination[written + 1] = 0x80 | ((point >> 12) & 0x3f);
        destination[written + 2] = 0x80 | ((point >> 6) & 0x3f);
        destination[written + 3] = 0x80 | (point & 0x3f);
      }
      written += size;
      read += size === 4 ? 2 : 1;
    }
    return { read, written };
  }
}

function isAsciiWhitespace(unit) {
  return unit === 0x09 || unit === 0x0a || unit === 0x0c || unit === 0x0d || unit === 0x20;
}

/** ASCII whitespace trimmed and ASCII letters lower-cased, as encoding labels are compared. */
function normalLabel(label) {
  let start = 0;
  let end = label.length;
  while (start < end && isAsciiWhitespace(StringPrototypeCharCodeAt(label, start))) start++;
  while (end > start && isAsciiWhitespace(StringPrototypeCharCodeAt(label, end - 1))) end--;
  let out = "";
  for (let i = start; i < end; i++) {
    const unit = StringPrototypeCharCodeAt(label, i);
    out += unit >= 0x41 && unit <= 0x5a ? StringFromCharCode(unit + 0x20) : label[i];
  }
  return out;
}

/** The length of the sequence a lead byte begins, and the range its second byte must lie in; null for no lead byte. */
function leadOf(byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return [2, 0x80, 0xbf];
  if (byte === 0xe0) return [3, 0xa0, 0xbf];
  if (byte === 0xed) return [3, 0x80, 0x9f];
  if (byte >= 0xe1 && byte <= 0xef) return [3, 0x80, 0xbf];
  if (byte === 0xf0) return [4, 0x90, 0xbf];
  if (byte === 0xf4) return [4, 0x80, 0x8f];
  if (byte >= 0xf1 && byte <= 0xf3) return [4, 0x80, 0xbf];
  return null;
}

/**
 * How many bytes at the end are the start of a character that the next chunk may complete: a lead byte within the
 * last three, followed only by the continuation bytes it allows, fewer than its sequence needs. Bytes that can never
 * become a character are not held back, so a malformed tail is reported by this call, as the web's decoder does.
 */
function unfinishedTail(bytes) {
  const end = TypedArrayPrototypeGetLength(bytes);
  for (let back = 1; back <= 3 && back <= end; back++) {
    const byte = bytes[end - back];
    if ((byte & 0xc0) === 0x80) continue;
    const lead = leadOf(byte);
    if (lead === null || lead[0] <= back) return 0;
    if (back >= 2) {
      const second = bytes[end - back + 1];
      if (second < lead[1] || second > lead[2]) return 0;
    }
    return back;
  }
  return 0;
}

export class TextDecoder {
  #fatal;
  #ignoreBOM;
  #pending = null;
  #started = false;

  constructor(label = "utf-8", options = {}) {
    const given = `${label}`;
    if (!UTF8_LABELS.has(normalLabel(given))) {
      throw new RangeError(`the encoding ${given} is not supported; only UTF-8 is`);
    }
    this.#fatal = !!options?.fatal;
    this.#ignoreBOM = !!options?.ignoreBOM;
  }

  get encoding() {
    return "utf-8";
  }

  get fatal() {
    return this.#fatal;
  }

  get ignoreBOM() {
    return this.#ignoreBOM;
  }

  /**
   * The text of the bytes. With `stream`, the bytes of a character cut at the end wait for the next call; a call
   * without it ends the stream.
   */
  decode(input, options) {
    let bytes = input === undefined ? EMPTY : toBytes(input);
    if (this.#pending !== null) {
      const pending = this.#pending;
      bytes = concat([pending, bytes], TypedArrayPrototypeGetLength(pending) + TypedArrayPrototypeGetLength(bytes));
      this.#pending = null;
    }
    const streaming = !!options?.stream;
    if (streaming) {
      const tail = unfinishedTail(bytes);
      if (tail > 0) {
        const length = TypedArrayPrototypeGetLength(bytes);
        this.#pending = TypedArrayPrototypeSlice(bytes, length - tail);
        bytes = TypedArrayPrototypeSubarray(bytes, 0, length - tail);
      }
    }
    let text = native.utf8Decode(bytes, this.#fatal);
    if (!this.#started && !this.#ignoreBOM && StringPrototypeCharCodeAt(text, 0) === 0xfeff) {
      text = StringPrototypeSlice(text, 1);
    }
    this.#started = streaming && (this.#started || TypedArrayPrototypeGetLength(bytes) > 0);
    return text;
  }
}
