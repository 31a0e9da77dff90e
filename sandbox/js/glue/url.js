// URL and URLSearchParams, following the WHATWG URL Standard. Parsing, serialization and the setters are ada's,
// through the natives `urlParse` and `urlUpdate`; a URL keeps the parts they hand back as strings, so reading a part
// costs nothing and everything a URL holds is in the plugin's memory. The application/x-www-form-urlencoded parser
// and serializer behind URLSearchParams are here.
//
// A lazy part of the glue (lazy.js): it is evaluated at the plugin's first use of either global, which may come
// after the plugin has replaced built-ins, so even its top-level code uses only captured intrinsics.

import { native, stringify } from "./natives.js";
import {
  ArrayPrototypePush,
  ArrayPrototypeSort,
  ArrayPrototypeSplice,
  IteratorPrototype,
  ObjectDefineProperty,
  ObjectGetOwnPropertyDescriptor,
  ObjectSetPrototypeOf,
  ReflectApply,
  ReflectOwnKeys,
  SafeMap,
  StringPrototypeCharCodeAt,
  StringPrototypeIndexOf,
  StringPrototypeSlice,
  StringPrototypeToWellFormed,
  SymbolIterator,
  SymbolToStringTag,
  TypeError,
  TypedArrayPrototypeGetLength,
  TypedArrayPrototypeSubarray,
  Uint8Array,
  defineHidden,
} from "./intrinsics.js";

// Where each part sits in the array the natives return.
const HREF = 0;
const ORIGIN = 1;
const PROTOCOL = 2;
const USERNAME = 3;
const PASSWORD = 4;
const HOST = 5;
const HOSTNAME = 6;
const PORT = 7;
const PATHNAME = 8;
const SEARCH = 9;
const HASH = 10;

/** A value as a USVString, as Web IDL converts it: a symbol throws, a lone surrogate becomes U+FFFD. */
function usv(value) {
  return StringPrototypeToWellFormed(`${value}`);
}

function requireArguments(given, needed, what) {
  if (given < needed) throw new TypeError(`${what} takes ${needed === 1 ? "an argument" : `${needed} arguments`}`);
}

function invalid(input, base) {
  if (base !== undefined && native.urlParse(base, undefined) === null) {
    return new TypeError(`${stringify(base)} is not a valid base URL`);
  }
  const against = base === undefined ? "" : ` against the base ${stringify(base)}`;
  return new TypeError(`${stringify(input)} is not a valid URL${against}`);
}

/** The parts of `url` resolved against `base`, both converted as Web IDL does; null when it is not a URL. */
function parseParts(url, base) {
  return native.urlParse(usv(url), base === undefined ? undefined : usv(base));
}

// ---- application/x-www-form-urlencoded ----------------------------------------------------------------------------

const PLUS = 0x2b;
const PERCENT = 0x25;

function hexValue(byte) {
  if (byte >= 0x30 && byte <= 0x39) return byte - 0x30;
  if (byte >= 0x41 && byte <= 0x46) return byte - 0x37;
  if (byte >= 0x61 && byte <= 0x66) return byte - 0x57;
  return -1;
}

/** One name or value of a form-encoded text: "+" is a blank, "%xx" a byte, and the bytes are read as UTF-8. */
function decodeComponent(text) {
  let plain = true;
  for (let i = 0; i < text.length && plain; i++) {
    const unit = StringPrototypeCharCodeAt(text, i);
    plain = unit !== PLUS && unit !== PERCENT;
  }
  if (plain) return text;
  const bytes = native.utf8Encode(text);
  const size = TypedArrayPrototypeGetLength(bytes);
  const out = new Uint8Array(size);
  let length = 0;
  for (let i = 0; i < size; i++) {
    const byte = bytes[i];
    if (byte === PLUS) {
      out[length++] = 0x20;
      continue;
    }
    if (byte === PERCENT && i + 2 < size) {
      const high = hexValue(bytes[i + 1]);
      const low = high < 0 ? -1 : hexValue(bytes[i + 2]);
      if (low >= 0) {
        out[length++] = high * 16 + low;
        i += 2;
        continue;
      }
    }
    out[length++] = byte;
  }
  return native.utf8Decode(TypedArrayPrototypeSubarray(out, 0, length), false);
}

/** The name-value list of a form-encoded text, flat: name, value, name, value... */
function parseForm(text) {
  const list = [];
  let start = 0;
  while (start <= text.length) {
    let end = StringPrototypeIndexOf(text, "&", start);
    if (end < 0) end = text.length;
    if (end > start) {
      // Looked for within the sequence only, so a long text of sequences without "=" is read once.
      const sequence = StringPrototypeSlice(text, start, end);
      const equals = StringPrototypeIndexOf(sequence, "=");
      ArrayPrototypePush(
        list,
        decodeComponent(equals < 0 ? sequence : StringPrototypeSlice(sequence, 0, equals)),
        equals < 0 ? "" : decodeComponent(StringPrototypeSlice(sequence, equals + 1)),
      );
    }
    start = end + 1;
  }
  return list;
}

const HEX = "0123456789ABCDEF";

function percentByte(byte) {
  return `%${HEX[byte >> 4]}${HEX[byte & 15]}`;
}

/** Whether a code unit is left as it is by the form serializer: ASCII letters and digits, "*", "-", ".", "_". */
function formSafe(unit) {
  return (
    (unit >= 0x61 && unit <= 0x7a) ||
    (unit >= 0x41 && unit <= 0x5a) ||
    (unit >= 0x30 && unit <= 0x39) ||
    unit === 0x2a ||
    unit === 0x2d ||
    unit === 0x2e ||
    unit === 0x5f
  );
}

/** A name or value form-encoded: safe characters as they are, a blank as "+", every other byte of UTF-8 as "%XX". */
function encodeComponent(text) {
  let out = "";
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = StringPrototypeCharCodeAt(text, i);
    if (formSafe(unit)) continue;
    out += StringPrototypeSlice(text, from, i);
    if (unit === 0x20) {
      out += "+";
    } else if (unit < 0x80) {
      out += percentByte(unit);
    } else {
      // Lone surrogates were made U+FFFD on the way in, so a high surrogate always has its low half.
      const wide = unit >= 0xd800 && unit <= 0xdbff;
      const bytes = native.utf8Encode(StringPrototypeSlice(text, i, wide ? i + 2 : i + 1));
      const size = TypedArrayPrototypeGetLength(bytes);
      for (let b = 0; b < size; b++) out += percentByte(bytes[b]);
      if (wide) i++;
    }
    from = i + 1;
  }
  return from === 0 ? text : out + StringPrototypeSlice(text, from);
}

function serializeForm(list) {
  let out = "";
  for (let i = 0; i < list.length; i += 2) {
    out += `${i === 0 ? "" : "&"}${encodeComponent(list[i])}=${encodeComponent(list[i + 1])}`;
  }
  return out;
}

// ---- URLSearchParams ----------------------------------------------------------------------------------------------

// Reach into the other class's private state; set by the static blocks below.
let paramsList;
let replaceParamsList;
let linkedParams;
let setQueryFromParams;

/** The pairs of a sequence init, each a sequence of exactly two USVStrings. */
function listFromSequence(init, list) {
  for (const pair of init) {
    const iterable = pair !== null && (typeof pair === "object" || typeof pair === "function");
    if (!iterable || pair[SymbolIterator] === undefined || pair[SymbolIterator] === null) {
      throw new TypeError("URLSearchParams takes pairs that are sequences");
    }
    const items = [];
    for (const item of pair) ArrayPrototypePush(items, usv(item));
    if (items.length !== 2) throw new TypeError("URLSearchParams takes pairs of exactly a name and a value");
    ArrayPrototypePush(list, items[0], items[1]);
  }
}

/** The own enumerable members of a record init, in order; a name met again after conversion keeps its place. */
function listFromRecord(init, list) {
  const keys = ReflectOwnKeys(init);
  const places = new SafeMap();
  for (let i = 0; i < keys.length; i++) {
    const descriptor = ObjectGetOwnPropertyDescriptor(init, keys[i]);
    if (descriptor === undefined || !descriptor.enumerable) continue;
    const name = usv(keys[i]);
    const value = usv(init[keys[i]]);
    const place = places.get(name);
    if (place === undefined) {
      places.set(name, list.length);
      ArrayPrototypePush(list, name, value);
    } else {
      list[place + 1] = value;
    }
  }
}

function initialList(init) {
  const list = [];
  if (init === undefined) return list;
  if (init !== null && (typeof init === "object" || typeof init === "function")) {
    if (init[SymbolIterator] !== undefined && init[SymbolIterator] !== null) listFromSequence(init, list);
    else listFromRecord(init, list);
    return list;
  }
  const text = usv(init);
  return parseForm(StringPrototypeCharCodeAt(text, 0) === 0x3f ? StringPrototypeSlice(text, 1) : text);
}

/** The names and values of a query, as the URL Standard's URLSearchParams holds them. */
export class URLSearchParams {
  // Flat: name, value, name, value...
  #list;
  // The URL whose query this object is, or null.
  #url = null;

  constructor(init = undefined) {
    this.#list = initialList(init);
  }

  static {
    paramsList = (params) => params.#list;
    replaceParamsList = (params, query) => {
      params.#list = parseForm(query);
    };
    linkedParams = (url, query) => {
      const params = new URLSearchParams();
      params.#list = parseForm(query);
      params.#url = url;
      return params;
    };
  }

  #update() {
    if (this.#url !== null) setQueryFromParams(this.#url, serializeForm(this.#list));
  }

  get size() {
    return this.#list.length / 2;
  }

  append(name, value) {
    requireArguments(arguments.length, 2, "URLSearchParams.append");
    ArrayPrototypePush(this.#list, usv(name), usv(value));
    this.#update();
  }

  delete(name, value = undefined) {
    requireArguments(arguments.length, 1, "URLSearchParams.delete");
    const key = usv(name);
    const only = value === undefined ? undefined : usv(value);
    const list = this.#list;
    for (let i = list.length - 2; i >= 0; i -= 2) {
      if (list[i] === key && (only === undefined || list[i + 1] === only)) ArrayPrototypeSplice(list, i, 2);
    }
    this.#update();
  }

  get(name) {
    requireArguments(arguments.length, 1, "URLSearchParams.get");
    const key = usv(name);
    const list = this.#list;
    for (let i = 0; i < list.length; i += 2) if (list[i] === key) return list[i + 1];
    return null;
  }

  getAll(name) {
    requireArguments(arguments.length, 1, "URLSearchParams.getAll");
    const key = usv(name);
    const list = this.#list;
    const values = [];
    for (let i = 0; i < list.length; i += 2) if (list[i] === key) ArrayPrototypePush(values, list[i + 1]);
    return values;
  }

  has(name, value = undefined) {
    requireArguments(arguments.length, 1, "URLSearchParams.has");
    const key = usv(name);
    const only = value === undefined ? undefined : usv(value);
    const list = this.#list;
    for (let i = 0; i < list.length; i += 2) {
      if (list[i] === key && (only === undefined || list[i + 1] === only)) return true;
    }
    return false;
  }

  set(name, value) {
    requireArguments(arguments.length, 2, "URLSearchParams.set");
    const key = usv(name);
    const text = usv(value);
    const list = this.#list;
    let found = false;
    for (let i = 0; i < list.length;) {
      if (list[i] !== key) {
        i += 2;
      } else if (found) {
        ArrayPrototypeSplice(list, i, 2);
      } else {
        list[i + 1] = text;
        found = true;
        i += 2;
      }
    }
    if (!found) ArrayPrototypePush(list, key, text);
    this.#update();
  }

  /** Sorts by name in code-unit order, keeping the order of equal names. */
  sort() {
    const list = this.#list;
    const entries = [];
    for (let i = 0; i < list.length; i += 2) ArrayPrototypePush(entries, [list[i], list[i + 1], i]);
    ArrayPrototypeSort(entries, (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[2] - b[2]));
    for (let i = 0; i < entries.length; i++) {
      list[2 * i] = entries[i][0];
      list[2 * i + 1] = entries[i][1];
    }
    this.#update();
  }

  forEach(callback, thisArg = undefined) {
    requireArguments(arguments.length, 1, "URLSearchParams.forEach");
    if (typeof callback !== "function") throw new TypeError("URLSearchParams.forEach takes a function");
    // The list is read afresh at each step: the callback may change it.
    for (let i = 0; i < this.#list.length; i += 2) {
      ReflectApply(callback, thisArg, [this.#list[i + 1], this.#list[i], this]);
    }
  }

  entries() {
    return new ParamsIterator(this, ENTRIES);
  }

  keys() {
    return new ParamsIterator(this, KEYS);
  }

  values() {
    return new ParamsIterator(this, VALUES);
  }

  toString() {
    return serializeForm(this.#list);
  }
}

const ENTRIES = 0;
const KEYS = 1;
const VALUES = 2;

/** A live iterator over a URLSearchParams' list: a change made while iterating is seen. */
class ParamsIterator {
  #params;
  #kind;
  #index = 0;

  constructor(params, kind) {
    this.#params = params;
    this.#kind = kind;
  }

  next() {
    const list = paramsList(this.#params);
    if (this.#index >= list.length) return { value: undefined, done: true };
    const at = this.#index;
    this.#index += 2;
    const kind = this.#kind;
    const value = kind === KEYS ? list[at] : kind === VALUES ? list[at + 1] : [list[at], list[at + 1]];
    return { value, done: false };
  }
}

// The iterator's prototype chain ends in %IteratorPrototype%, so it is itself iterable, as every web iterator is.
ObjectSetPrototypeOf(ParamsIterator.prototype, IteratorPrototype);
ObjectDefineProperty(ParamsIterator.prototype, SymbolToStringTag, {
  value: "URLSearchParams Iterator",
  configurable: true,
});
defineHidden(URLSearchParams.prototype, SymbolIterator, URLSearchParams.prototype.entries);
ObjectDefineProperty(URLSearchParams.prototype, SymbolToStringTag, { value: "URLSearchParams", configurable: true });

// ---- URL ----------------------------------------------------------------------------------------------------------

/** An absolute URL, as the URL Standard parses and serializes it. */
export class URL {
  // The parts as the natives gave them: href, origin, protocol, username, password, host, hostname, port, pathname,
  // search, hash.
  #parts;
  // Made at the first read of `searchParams`: most URLs are never asked for theirs.
  #params = null;

  constructor(url, base = undefined) {
    requireArguments(arguments.length, 1, "URL");
    const input = usv(url);
    const baseText = base === undefined ? undefined : usv(base);
    const parts = native.urlParse(input, baseText);
    if (parts === null) throw invalid(input, baseText);
    this.#parts = parts;
  }

  static {
    setQueryFromParams = (url, query) => {
      // An empty list leaves no query at all, not an empty one.
      const parts = native.urlUpdate(url.#parts[HREF], "search", query);
      if (parts !== null) url.#parts = parts;
    };
  }

  /** Whether `url` parses, against `base` when one is given. */
  static canParse(url, base = undefined) {
    requireArguments(arguments.length, 1, "URL.canParse");
    return parseParts(url, base) !== null;
  }

  /** The URL `url` names, against `base` when one is given; null when it is not a URL. */
  static parse(url, base = undefined) {
    requireArguments(arguments.length, 1, "URL.parse");
    const input = usv(url);
    const baseText = base === undefined ? undefined : usv(base);
    return native.urlParse(input, baseText) === null ? null : new URL(input, baseText);
  }

  #set(part, value) {
    const parts = native.urlUpdate(this.#parts[HREF], part, usv(value));
    // A setter given a value it cannot use leaves the URL as it was, as the standard's setters do.
    if (parts !== null) this.#parts = parts;
  }

  #queryChanged() {
    if (this.#params !== null) replaceParamsList(this.#params, StringPrototypeSlice(this.#parts[SEARCH], 1));
  }

  get href() {
    return this.#parts[HREF];
  }

  set href(value) {
    const input = usv(value);
    const parts = native.urlParse(input, undefined);
    if (parts === null) throw invalid(input, undefined);
    this.#parts = parts;
    this.#queryChanged();
  }

  get origin() {
    return this.#parts[ORIGIN];
  }

  get protocol() {
    return this.#parts[PROTOCOL];
  }

  set protocol(value) {
    this.#set("protocol", value);
  }

  get username() {
    return this.#parts[USERNAME];
  }

  set username(value) {
    this.#set("username", value);
  }

  get password() {
    return this.#parts[PASSWORD];
  }

  set password(value) {
    this.#set("password", value);
  }

  get host() {
    return this.#parts[HOST];
  }

  set host(value) {
    this.#set("host", value);
  }

  get hostname() {
    return this.#parts[HOSTNAME];
  }

  set hostname(value) {
    this.#set("hostname", value);
  }

  get port() {
    return this.#parts[PORT];
  }

  set port(value) {
    this.#set("port", value);
  }

  get pathname() {
    return this.#parts[PATHNAME];
  }

  set pathname(value) {
    this.#set("pathname", value);
  }

  get search() {
    return this.#parts[SEARCH];
  }

  set search(value) {
    this.#set("search", value);
    this.#queryChanged();
  }

  get searchParams() {
    if (this.#params === null) this.#params = linkedParams(this, StringPrototypeSlice(this.#parts[SEARCH], 1));
    return this.#params;
  }

  get hash() {
    return this.#parts[HASH];
  }

  set hash(value) {
    this.#set("hash", value);
  }

  toString() {
    return this.#parts[HREF];
  }

  toJSON() {
    return this.#parts[HREF];
  }
}

ObjectDefineProperty(URL.prototype, SymbolToStringTag, { value: "URL", configurable: true });
