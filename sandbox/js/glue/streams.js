// Streams between the plugin and the kernel. A read stream is fed by the kernel ("stream/data", "stream/end") and read
// by the plugin; every chunk taken is acknowledged with its size, and the kernel keeps at most 1 MiB of a stream
// unacknowledged, so the queue needs no limit of its own: it lives in the engine's memory, under the plugin's ceiling.
// A write stream sends its chunks as "host/stream.write" requests and ends with a "host/stream.close" request.
//
// The table `streams` holds the records the kernel feeds; the plugin holds `ReadStream` objects, thin handles on a
// record, so that no method a plugin replaces on a handle changes what the glue itself does with the record.

import {
  ArrayPrototypePush,
  Boolean,
  Error,
  Promise,
  PromisePrototypeThen,
  PromiseReject,
  PromiseResolve,
  ReflectApply,
  StringPrototypeCharCodeAt,
  StringPrototypeIndexOf,
  StringPrototypeSlice,
  SymbolAsyncIterator,
  TypeError,
  TypedArrayPrototypeGetLength,
} from "./intrinsics.js";
import { native, parse } from "./natives.js";
import { registry, streams, forgetStream, isClosedStream, reopenStream } from "./state.js";
import { json, jsonText, notify, request } from "./rpc.js";
import { notifications } from "./dispatch.js";
import { fatal, member } from "./errors.js";
import { describe } from "./log.js";
import { toBytes, concat } from "./bytes.js";
import { TextDecoder } from "./encoding.js";

// The glue's own decoder method, taken before any plugin code can replace it on the shared class.
const decodeText = TextDecoder.prototype.decode;

// ---- Records ------------------------------------------------------------------------------------------------------

/** A read stream's record: its queue (chunks with their sizes, taken from `head` on), its end and its waiting reads. */
function newRecord(id) {
  return { id, chunks: [], sizes: [], head: 0, ended: false, error: null, waiters: [] };
}

function wake(record) {
  const waiters = record.waiters;
  record.waiters = [];
  for (let i = 0; i < waiters.length; i++) waiters[i]();
}

function queued(record) {
  return record.head < record.chunks.length;
}

function dropQueue(record) {
  record.chunks = [];
  record.sizes = [];
  record.head = 0;
}

/** The UTF-8 length of a string, as the kernel counts a text chunk (a lone surrogate is written in three bytes). */
function utf8Length(text) {
  let length = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = StringPrototypeCharCodeAt(text, i);
    if (unit < 0x80) length += 1;
    else if (unit < 0x800) length += 2;
    else if (
      unit >= 0xd800 &&
      unit <= 0xdbff &&
      i + 1 < text.length &&
      (StringPrototypeCharCodeAt(text, i + 1) & 0xfc00) === 0xdc00
    ) {
      length += 4;
      i++;
    } else length += 3;
  }
  return length;
}

function push(record, chunk, size) {
  if (record.ended) return;
  ArrayPrototypePush(record.chunks, chunk);
  ArrayPrototypePush(record.sizes, size);
  wake(record);
}

function end(record, error) {
  if (record.ended) return;
  record.ended = true;
  record.error = error;
  wake(record);
}

/** Takes the first queued chunk and acknowledges its size, so the kernel may send that much more. */
function take(record) {
  const at = record.head;
  const chunk = record.chunks[at];
  const size = record.sizes[at];
  record.chunks[at] = undefined;
  record.head = at + 1;
  if (record.head === record.chunks.length) dropQueue(record);
  notify("host/stream.ack", { stream: record.id, bytes: size });
  return chunk;
}

/** The end of a stream read: the record leaves the table; a failed stream rejects, on every later read again. */
function finished(record) {
  if (record.id !== null && streams.get(record.id) === record) forgetStream(record.id);
  return record.error === null ? PromiseResolve(null) : PromiseReject(new Error(record.error));
}

/** The next chunk of a record (a Uint8Array, or a string for a text message), null at its end. */
function readChunk(record) {
  if (queued(record)) return PromiseResolve(take(record));
  if (record.ended) return finished(record);
  const woken = new Promise((resolve) => ArrayPrototypePush(record.waiters, resolve));
  return PromisePrototypeThen(woken, () => readChunk(record));
}

/** Gives a record up: queued chunks are dropped unacknowledged and the kernel stops feeding it; reads return null. */
function cancel(record) {
  const open = !record.ended;
  record.ended = true;
  record.error = null;
  dropQueue(record);
  if (record.id !== null && streams.get(record.id) === record) forgetStream(record.id);
  if (open && record.id !== null) notify("host/stream.close", { stream: record.id });
  wake(record);
}

/** Fails a record the kernel fed with something unreadable: the reader gets what came before, then the error. */
function fail(record, text) {
  if (record.ended) return;
  if (record.id !== null) notify("host/stream.close", { stream: record.id });
  end(record, text);
}

// ---- Reading whole bodies and lines -------------------------------------------------------------------------------

/** Every remaining chunk of a record, strings as their UTF-8 bytes, joined in order. */
async function readBytes(record) {
  const parts = [];
  let total = 0;
  for (;;) {
    const chunk = await readChunk(record);
    if (chunk === null) break;
    const bytes = typeof chunk === "string" ? native.utf8Encode(chunk) : chunk;
    ArrayPrototypePush(parts, bytes);
    total += TypedArrayPrototypeGetLength(bytes);
  }
  return parts.length === 1 ? parts[0] : concat(parts, total);
}

/** The text of bytes as the web's decoder gives it: malformed sequences replaced, a leading byte order mark dropped. */
function textOf(bytes) {
  const text = native.utf8Decode(bytes, false);
  return StringPrototypeCharCodeAt(text, 0) === 0xfeff ? StringPrototypeSlice(text, 1) : text;
}

/** The remaining chunks of a record as text (see `textOf`). */
async function readText(record) {
  return textOf(await readBytes(record));
}

/** The remaining chunks of a record parsed as JSON; a text that is not JSON rejects with the parser's error. */
async function readJson(record) {
  return parse(await readText(record));
}

/** A line reader over a record: a streaming UTF-8 decoder, the text after the last line feed, and lines ready. */
function newLineReader(record) {
  return { record, decoder: new TextDecoder(), rest: "", lines: [], next: 0, done: false };
}

/** Moves every complete line of `reader.rest` to `reader.lines`, each without its line feed and one carriage return. */
function splitLines(reader) {
  let from = 0;
  for (;;) {
    const at = StringPrototypeIndexOf(reader.rest, "\n", from);
    if (at === -1) break;
    const cut = at > from && StringPrototypeCharCodeAt(reader.rest, at - 1) === 13 ? at - 1 : at;
    ArrayPrototypePush(reader.lines, StringPrototypeSlice(reader.rest, from, cut));
    from = at + 1;
  }
  if (from > 0) reader.rest = StringPrototypeSlice(reader.rest, from);
}

/** The next line, or null when the stream has ended and no line is left. */
async function nextLine(reader) {
  for (;;) {
    if (reader.next < reader.lines.length) {
      const line = reader.lines[reader.next];
      reader.lines[reader.next++] = undefined;
      if (reader.next === reader.lines.length) {
        reader.lines = [];
        reader.next = 0;
      }
      return line;
    }
    if (reader.done) return null;
    const chunk = await readChunk(reader.record);
    if (chunk === null) {
      reader.done = true;
      const rest = reader.rest + ReflectApply(decodeText, reader.decoder, []);
      reader.rest = "";
      if (rest !== "") return rest;
      return null;
    }
    reader.rest +=
      typeof chunk === "string" ? chunk : ReflectApply(decodeText, reader.decoder, [chunk, { stream: true }]);
    splitLines(reader);
  }
}

/** Gives a line reader up, and with it its stream. */
function cancelLines(reader) {
  reader.done = true;
  reader.lines = [];
  reader.next = 0;
  cancel(reader.record);
}

// ---- The plugin's handles -----------------------------------------------------------------------------------------

/**
 * An asynchronous iteration whose every step is `step()` (a promise of a value, null at the end) and whose early
 * exit (break, return, throw in a `for await`) calls `stop()`.
 */
class Steps {
  #step;
  #stop;

  constructor(step, stop) {
    this.#step = step;
    this.#stop = stop;
  }

  next() {
    return PromisePrototypeThen(this.#step(), (value) =>
      value === null ? { value: undefined, done: true } : { value, done: false },
    );
  }

  return(value) {
    this.#stop();
    return PromiseResolve({ value, done: true });
  }

  [SymbolAsyncIterator]() {
    return this;
  }
}

/** The iteration of a record's chunks; leaving the loop early gives the stream up. */
export function iterate(record) {
  return new Steps(
    () => readChunk(record),
    () => cancel(record),
  );
}

/** The lines of a record as an asynchronous iterable; leaving the loop early gives the stream up. */
function iterateLines(record) {
  const reader = newLineReader(record);
  return new Steps(
    () => nextLine(reader),
    () => cancelLines(reader),
  );
}

// Only the glue makes read streams: the constructor wants this token.
const MAKING = {};

/** A stream the kernel feeds: a response body, a child's output, a socket's incoming messages. */
export class ReadStream {
  #record;

  constructor(token, record) {
    if (token !== MAKING) throw new TypeError("a ReadStream comes from the kernel");
    this.#record = record;
  }

  /** The next chunk (acknowledged when taken), null at the end; rejects at the end of a failed stream. */
  read() {
    return readChunk(this.#record);
  }

  /** Gives the stream up: queued chunks are dropped and the kernel stops feeding it. */
  cancel() {
    cancel(this.#record);
  }

  /** Every remaining chunk joined into one Uint8Array, strings as their UTF-8 bytes. */
  bytes() {
    return readBytes(this.#record);
  }

  /** The remaining chunks as UTF-8 text. */
  text() {
    return readText(this.#record);
  }

  /** The remaining chunks parsed as JSON. */
  json() {
    return readJson(this.#record);
  }

  /** The lines of the remaining text, without their line ends. */
  lines() {
    return iterateLines(this.#record);
  }

  [SymbolAsyncIterator]() {
    return iterate(this.#record);
  }
}

/** The plugin's handle on a record. */
export function handleOf(record) {
  return new ReadStream(MAKING, record);
}

/**
 * The record of a stream id named by an answer, made and entered in the table the first time either side names it:
 * data may come before the answer that names its stream. An absent id gives null.
 */
export function streamRecord(id) {
  if (id === undefined || id === null) return null;
  let record = streams.get(id);
  if (record === undefined) {
    reopenStream(id);
    record = newRecord(id);
    streams.set(id, record);
  }
  return record;
}

/** The read stream of an id named by an answer (see `streamRecord`); null for an absent id. */
export function readStream(id) {
  const record = streamRecord(id);
  return record === null ? null : handleOf(record);
}

/** The record of a body with nothing in it: no id, ended already. */
export function emptyRecord() {
  const record = newRecord(null);
  record.ended = true;
  return record;
}

export { cancel as cancelStream, readBytes, readText, readJson, newLineReader, nextLine, cancelLines };

// ---- Write streams ------------------------------------------------------------------------------------------------

/** Sends one chunk on a write stream: a string as `text` on a text stream, anything else as base64 `data`. */
export function writeChunk(id, text, data) {
  if (text && typeof data === "string") return request("host/stream.write", { stream: id, text: data });
  let bytes;
  try {
    bytes = toBytes(data);
  } catch (error) {
    if (fatal(error)) throw error;
    return PromiseReject(error);
  }
  // Base64 needs no escaping: the params are written here rather than walked again by `stringify`.
  return request("host/stream.write", jsonText('{"stream":' + json(id) + ',"data":"' + native.b64Encode(bytes) + '"}'));
}

/** Ends a write stream; resolves when the kernel has ended it. */
export function closeWrite(id) {
  return request("host/stream.close", { stream: id });
}

/** A stream the plugin feeds: a request body, a child's input, a socket's outgoing messages. */
export class WriteStream {
  #id;
  #text;

  constructor(id, text) {
    this.#id = id;
    this.#text = Boolean(text);
  }

  /** Sends one chunk; resolves when the kernel has taken it. Awaiting each write before the next is the back pressure. */
  write(data) {
    return writeChunk(this.#id, this.#text, data);
  }

  /** Ends the stream; resolves when the kernel has ended it. */
  close() {
    return closeWrite(this.#id);
  }
}

// ---- What the kernel feeds ----------------------------------------------------------------------------------------

/**
 * The record that a chunk or an end for the stream `params` names goes to: the open one, or a new one while a request is out whose answer
 * may still name it. Nothing is kept for an id closed lately, or when no answer can ever name it.
 */
function fed(params) {
  const id = member(params, "stream");
  if (typeof id !== "string") return undefined;
  const record = streams.get(id);
  if (record !== undefined) return record;
  if (isClosedStream(id) || registry.pendingHost.size === 0) return undefined;
  const fresh = newRecord(id);
  streams.set(id, fresh);
  return fresh;
}

function onData(params) {
  const record = fed(params);
  if (record === undefined) return;
  const text = member(params, "text");
  if (typeof text === "string") {
    push(record, text, utf8Length(text));
    return;
  }
  const data = member(params, "data") ?? "";
  if (typeof data !== "string") {
    fail(record, "the kernel sent a chunk that is not base64");
    return;
  }
  let bytes;
  try {
    bytes = native.b64Decode(data);
  } catch (error) {
    if (fatal(error)) throw error;
    fail(record, error.message);
    return;
  }
  push(record, bytes, TypedArrayPrototypeGetLength(bytes));
}

/** A "stream/data" chunk whose base64 the runtime decoded: `params` are its other members. */
export function receiveBytes(params, bytes) {
  const record = fed(params);
  if (record !== undefined) push(record, bytes, TypedArrayPrototypeGetLength(bytes));
}

function onEnd(params) {
  const record = fed(params);
  if (record === undefined) return;
  const error = member(params, "error");
  end(record, error === undefined || error === null ? null : typeof error === "string" ? error : describe(error));
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [
    ["stream/data", onData],
    ["stream/end", onEnd],
  ],
};
