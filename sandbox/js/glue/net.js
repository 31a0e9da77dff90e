// The plugin's network (`api.net`): HTTP requests, server-sent events and web sockets, all made by the kernel under
// the plugin's "net" grant. Bodies travel in streams. An abort signal gives up the request itself until its answer has
// come, and stops the body after that. An address may be a string or anything whose string form is one (a `URL`).

import {
  ArrayBuffer,
  ArrayBufferIsView,
  ArrayIsArray,
  ArrayPrototypePush,
  Error,
  Number,
  PromisePrototypeThen,
  ReflectApply,
  SharedArrayBuffer,
  String,
  StringPrototypeCharCodeAt,
  StringPrototypeIndexOf,
  StringPrototypeSlice,
  StringPrototypeToUpperCase,
  StringPrototypeTrim,
  SymbolAsyncIterator,
  SymbolIterator,
  TypeError,
} from "./intrinsics.js";
import { native } from "./natives.js";
import { cancel, outgoing, request } from "./rpc.js";
import { abortError, fatal, member } from "./errors.js";
import { report } from "./log.js";
import { has, needing, refusal } from "./permissions.js";
import { toBytes } from "./bytes.js";
import { headerRecord, headersFrom, headersMap, kernelHeaders } from "./headers.js";
import {
  cancelLines,
  cancelStream,
  closeWrite,
  emptyRecord,
  handleOf,
  iterate,
  newLineReader,
  nextLine,
  readBytes,
  readJson,
  readText,
  streamRecord,
  writeChunk,
} from "./streams.js";

/** The counter of request-body streams, "body-1" on: never reset, so no id is used twice in one runtime. */
let nextBodyStream = 1;

// ---- Abort signals: only `throwIfAborted`, `addEventListener` and `removeEventListener`, each when present --------

function isAborted(signal) {
  if (typeof signal.throwIfAborted !== "function") return false;
  try {
    signal.throwIfAborted();
    return false;
  } catch (error) {
    if (fatal(error)) throw error;
    return true;
  }
}

function listen(signal, fn) {
  if (typeof signal.addEventListener === "function") signal.addEventListener("abort", fn);
}

function unlisten(signal, fn) {
  if (typeof signal.removeEventListener === "function") signal.removeEventListener("abort", fn);
}

function reasonOf(signal) {
  const reason = signal.reason;
  return reason === undefined || reason === null ? abortError() : reason;
}

// ---- Responses ----------------------------------------------------------------------------------------------------

// Only the glue makes responses: the constructor wants this token.
const MAKING = {};
let responseRecord;

/** The answer to a fetch: status, headers and a body the kernel streams. Not a global. */
class Response {
  #record;

  constructor(token, answer, record) {
    if (token !== MAKING) throw new TypeError("a Response comes from fetch");
    const status = member(answer, "status");
    const statusText = member(answer, "statusText");
    const url = member(answer, "url");
    this.status = status;
    this.statusText = typeof statusText === "string" ? statusText : "";
    this.ok = typeof status === "number" && status >= 200 && status < 300;
    this.url = typeof url === "string" ? url : "";
    this.headers = headersFrom(kernelHeaders(member(answer, "headers")));
    this.body = handleOf(record);
    this.#record = record;
  }

  static {
    responseRecord = (response) => response.#record;
  }

  /** The body as text (UTF-8); a second reading finds it ended and gives "". */
  text() {
    return readText(this.#record);
  }

  /** The body parsed as JSON. */
  json() {
    return readJson(this.#record);
  }

  /** The body's bytes as one Uint8Array. */
  bytes() {
    return readBytes(this.#record);
  }

  /** The same as `bytes`: a Uint8Array, not an ArrayBuffer. */
  arrayBuffer() {
    return readBytes(this.#record);
  }
}

function bodyRecord(answer) {
  const id = member(answer, "stream");
  return typeof id === "string" ? streamRecord(id) : emptyRecord();
}

// ---- fetch --------------------------------------------------------------------------------------------------------

function methodOf(method) {
  return method === undefined || method === null ? "GET" : StringPrototypeToUpperCase(String(method));
}

function isBinary(body) {
  return (
    body instanceof ArrayBuffer ||
    ArrayBufferIsView(body) ||
    (SharedArrayBuffer !== undefined && body instanceof SharedArrayBuffer)
  );
}

function isIterable(body) {
  return (
    (typeof body === "object" || typeof body === "function") &&
    (typeof body[SymbolAsyncIterator] === "function" || typeof body[SymbolIterator] === "function")
  );
}

/** Writes each chunk of an upload, each awaited before the next, then closes the stream; an abort stops it silently. */
async function pumpChunks(stream, body, signal) {
  const stopped = () => signal !== null && isAborted(signal);
  if (ArrayIsArray(body)) {
    for (let i = 0; i < body.length; i++) {
      if (stopped()) return;
      await writeChunk(stream, false, body[i]);
    }
  } else {
    const start = typeof body[SymbolAsyncIterator] === "function" ? body[SymbolAsyncIterator] : body[SymbolIterator];
    const iterator = ReflectApply(start, body, []);
    for (;;) {
      if (stopped()) {
        if (typeof iterator.return === "function") iterator.return();
        return;
      }
      const step = await iterator.next();
      if (step.done) break;
      if (stopped()) return;
      await writeChunk(stream, false, step.value);
    }
  }
  if (stopped()) return;
  await closeWrite(stream);
}

/**
 * Runs an upload beside the wait for the answer. A failure is reported unless the signal was aborted; the request is
 * then given up with that error, since the kernel answers only once it has the whole body.
 */
function pump(stream, body, signal, requestId) {
  PromisePrototypeThen(pumpChunks(stream, body, signal), undefined, (error) => {
    if (signal !== null && isAborted(signal)) return;
    report("sending a request body", error);
    cancel(requestId, error);
  });
}

/** `net.fetch(url, init)`: the kernel makes the request; resolves with a response whose body streams in. */
async function fetchUrl(url, init) {
  if (!has("net")) throw refusal("net");
  const options = init ?? {};
  const signal = options.signal ?? null;
  if (signal !== null && typeof signal.throwIfAborted === "function") signal.throwIfAborted();
  const params = {
    url: String(url),
    method: methodOf(options.method),
    headers: headerRecord(headersMap(options.headers)),
  };
  const body = options.body;
  let upload = null;
  if (body !== undefined && body !== null) {
    if (typeof body === "string" || isBinary(body)) {
      params.body = native.b64Encode(toBytes(body));
    } else if (isIterable(body)) {
      upload = "body-" + nextBodyStream++;
      params.bodyStream = upload;
    } else {
      throw new TypeError("a request body is a string, bytes, or an iterable of them");
    }
  }
  const { id, promise } = outgoing("host/net.fetch", params);
  const giveUp = () => cancel(id, reasonOf(signal));
  if (signal !== null) listen(signal, giveUp);
  if (upload !== null) pump(upload, body, signal, id);
  let answer;
  try {
    answer = await promise;
  } finally {
    if (signal !== null) unlisten(signal, giveUp);
  }
  const record = bodyRecord(answer);
  const response = new Response(MAKING, answer, record);
  // From now on an abort stops the body: a read in progress or later returns null.
  if (signal !== null) {
    if (isAborted(signal)) cancelStream(record);
    else listen(signal, () => cancelStream(record));
  }
  return response;
}

// ---- Server-sent events -------------------------------------------------------------------------------------------

function isDigits(text) {
  if (text === "") return false;
  for (let i = 0; i < text.length; i++) {
    const unit = StringPrototypeCharCodeAt(text, i);
    if (unit < 48 || unit > 57) return false;
  }
  return true;
}

/** One event of the stream: the event name ("message" when none), the data lines joined, and the carried id and retry. */
function eventOf(state) {
  let data = "";
  for (let i = 0; i < state.data.length; i++) data += (i === 0 ? "" : "\n") + state.data[i];
  return { event: state.event === "" ? "message" : state.event, data, id: state.id, retry: state.retry };
}

/** Takes one line of an event stream into the state; true when an empty line closed an event that has data. */
function takeLine(state, line) {
  if (line === "") return state.data.length > 0;
  if (StringPrototypeCharCodeAt(line, 0) === 58) return false; // ":" begins a comment
  const colon = StringPrototypeIndexOf(line, ":");
  const field = colon === -1 ? line : StringPrototypeSlice(line, 0, colon);
  let value = colon === -1 ? "" : StringPrototypeSlice(line, colon + 1);
  if (StringPrototypeCharCodeAt(value, 0) === 32) value = StringPrototypeSlice(value, 1);
  if (field === "data") ArrayPrototypePush(state.data, value);
  else if (field === "event") state.event = value;
  else if (field === "id") state.id = value;
  else if (field === "retry" && isDigits(value)) state.retry = Number(value);
  return false;
}

/** `net.sse(url, init)`: the events of an event stream, each with `event`, `data`, `id` and `retry`. */
async function* sse(url, init) {
  const headers = headersMap(init?.headers);
  if (!headers.has("accept")) headers.set("accept", "text/event-stream");
  const response = await fetchUrl(url, {
    method: init?.method,
    headers: headersFrom(headers),
    body: init?.body,
    signal: init?.signal,
  });
  const record = responseRecord(response);
  if (!response.ok) {
    cancelStream(record);
    throw new Error(StringPrototypeTrim(`${String(url)} answered ${response.status} ${response.statusText}`));
  }
  // `id` and `retry` carry over from one event to the next; the data and the event name do not.
  const state = { data: [], event: "", id: undefined, retry: undefined };
  const reader = newLineReader(record);
  try {
    for (;;) {
      const line = await nextLine(reader);
      if (line === null) break;
      if (takeLine(state, line)) {
        const event = eventOf(state);
        state.data = [];
        state.event = "";
        yield event;
      } else if (line === "") {
        state.event = "";
      }
    }
    // The last event needs no blank line after it.
    if (state.data.length > 0) yield eventOf(state);
  } finally {
    cancelLines(reader);
  }
}

// ---- Web sockets --------------------------------------------------------------------------------------------------

function protocolList(protocols) {
  if (protocols === undefined || protocols === null) return [];
  if (!ArrayIsArray(protocols)) return [String(protocols)];
  const list = [];
  for (let i = 0; i < protocols.length; i++) ArrayPrototypePush(list, String(protocols[i]));
  return list;
}

/** The socket of the kernel's answer: one stream id, read for incoming messages and written (as text) for outgoing. */
function socketOf(answer) {
  const id = member(answer, "stream");
  const protocol = member(answer, "protocol");
  const record = typeof id === "string" ? streamRecord(id) : emptyRecord();
  return {
    protocol: typeof protocol === "string" ? protocol : "",
    /** Sends a message: a string as text, bytes as binary; resolves when the kernel has taken it. */
    send: (data) => writeChunk(id, true, data),
    /** Asks the kernel to close the socket. */
    close: () => closeWrite(id),
    [SymbolAsyncIterator]: () => iterate(record),
  };
}

/** `net.websocket(url, protocols)`: a socket the kernel opens. */
function websocket(url, protocols) {
  return needing("net", async () => {
    const params = { url: String(url), protocols: protocolList(protocols) };
    return socketOf(await request("host/net.websocket", params));
  });
}

/** The `net` member of the API object. */
export function netApi() {
  return { fetch: fetchUrl, sse, websocket };
}
