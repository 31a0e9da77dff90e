// The outgoing half of the JSON-RPC layer: requests and notifications to the kernel, giving a request up, and the
// answers to the kernel's own requests. Every message leaves through a native: one that writes the whole envelope, or,
// for values that native leaves to the glue, `send` with the text written here through the kept `stringify`; the
// runtime attaches the plugin's name.

import {
  Error,
  NumberIsFinite,
  ObjectPrototypeToString,
  Promise,
  PromisePrototypeThen,
  PromiseReject,
  String,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  TypeError,
} from "./intrinsics.js";
import { native, stringify } from "./natives.js";
import { REJECT, registry } from "./state.js";
import { fatal, member } from "./errors.js";

// The envelopes of values the native writer takes (primitives, records and lists) are written and sent by one native
// call; any other is written here as text around its values, each through the kept `stringify`.

/**
 * Params or a result the glue wrote as JSON text itself, sent as they are: a chunk's base64 would otherwise cost a
 * second walk over the whole string in `stringify`. The native `send` still checks the whole message.
 */
class JsonText {
  #text;

  constructor(text) {
    this.#text = text;
  }

  static textOf(value) {
    return value !== null && typeof value === "object" && #text in value ? value.#text : undefined;
  }
}

/** Wraps JSON text the glue made, for `request` and `notify` to send as params and `respond` as a result unchanged. */
export function jsonText(text) {
  return new JsonText(text);
}

/** The JSON text of a value; a value JSON cannot write (a function, a symbol, undefined) is null. */
export function json(value) {
  if (typeof value === "number" && NumberIsFinite(value)) return String(value);
  const written = JsonText.textOf(value);
  if (written !== undefined) return written;
  const text = stringify(value);
  return text === undefined ? "null" : text;
}

/** Sends a notification; `params` null or absent goes out as {}. */
export function notify(method, params) {
  const sent = params ?? {};
  if (native.notify(method, sent)) return;
  native.send('{"jsonrpc":"2.0","method":' + json(method) + ',"params":' + json(sent) + "}");
}

/**
 * Sends a request and returns its `id` and the `promise` of its result, for a caller that may give it up with
 * `cancel`. The request has left by the time this returns; params that cannot be written as JSON reject the promise
 * and send nothing.
 */
export function outgoing(method, params) {
  const promise = requested(method, params);
  return { id: registry.nextRpc - 1, promise };
}

// The settlers of the promise `new Promise(keepSettlers)` made last, taken at once by `requested`.
let madeSettlers;
function keepSettlers(resolve, reject) {
  madeSettlers = [resolve, reject];
}

/** `outgoing` without the id: the promise of the result of a request nobody will give up. */
function requested(method, params) {
  const id = registry.nextRpc++;
  const sent = params ?? {};
  if (!native.request(id, method, sent)) {
    let text;
    try {
      text = '{"jsonrpc":"2.0","id":' + id + ',"method":' + json(method) + ',"params":' + json(sent) + "}";
    } catch (error) {
      if (fatal(error)) throw error;
      return PromiseReject(error);
    }
    native.send(text);
  }
  return pending(id);
}

/** The promise of the answer to the request `id`, which has left. */
function pending(id) {
  const promise = new Promise(keepSettlers);
  registry.pendingHost.set(id, madeSettlers);
  return promise;
}

/**
 * Sends the service call "host/services.call" with `name`, `method` and `params`, which nobody will give up, and
 * returns the promise of its result. The native writes the call without a params record made here.
 */
export function requestService(name, method, params) {
  const id = registry.nextRpc;
  if (!native.requestService(id, name, method, params))
    return requested("host/services.call", { name, method, params });
  registry.nextRpc++;
  return pending(id);
}

/**
 * Sends a request and returns the promise of its result. `options.signal`, an abort signal, gives the request up:
 * the kernel is told with "host/cancel" and the promise rejects with the signal's reason.
 */
export function request(method, params, options) {
  const signal = member(options, "signal");
  if (signal === undefined || signal === null) return requested(method, params);
  if (typeof signal.addEventListener !== "function" || typeof signal.removeEventListener !== "function") {
    return PromiseReject(new TypeError("a request's signal must be an AbortSignal"));
  }
  if (signal.aborted) return PromiseReject(signal.reason);
  const { id, promise } = outgoing(method, params);
  const onAbort = () => cancel(id, signal.reason);
  signal.addEventListener("abort", onAbort);
  const detach = () => signal.removeEventListener("abort", onAbort);
  return PromisePrototypeThen(
    promise,
    (value) => {
      detach();
      return value;
    },
    (error) => {
      detach();
      throw error;
    },
  );
}

/** Gives up a request still out: its late answer will be dropped, and its promise rejects with `reason` now. */
export function cancel(id, reason) {
  const settlers = registry.pendingHost.get(id);
  if (settlers === undefined) return;
  registry.pendingHost.delete(id);
  registry.cancelled.add(id);
  notify("host/cancel", { id });
  settlers[REJECT](reason);
}

/** Text of a value for an error message; never throws (but for running out of memory). */
export function messageText(value) {
  try {
    return String(value);
  } catch (error) {
    if (fatal(error)) throw error;
    return ObjectPrototypeToString(value);
  }
}

/** Answers one of the kernel's requests with an error. */
export function respondError(id, code, message) {
  const error = `{"code":${json(code)},"message":${json(messageText(message))}}`;
  native.send(`{"jsonrpc":"2.0","id":${json(id)},"error":${error}}`);
}

/**
 * Answers one of the kernel's requests with a result (undefined, or anything JSON cannot write, is sent as null). A
 * result that makes the JSON writer throw is answered as a failure of the handler, so the kernel never waits for an
 * answer that does not come. The native writes the answers made of primitives, records and lists itself; any other
 * result (one written as text with `jsonText`, a class instance, a getter...) is written here.
 */
export function respond(id, result) {
  if (native.respond(id, result)) return;
  let text;
  try {
    text = '{"jsonrpc":"2.0","id":' + json(id) + ',"result":' + json(result) + "}";
  } catch (error) {
    if (fatal(error)) throw error;
    respondError(id, -32603, errorMessage(error));
    return;
  }
  native.send(text);
}

/** Answers one of the kernel's requests with an error that carries `data`. */
export function respondErrorData(id, code, message, data) {
  let text;
  try {
    const error = `{"code":${json(code)},"message":${json(messageText(message))},"data":${json(data)}}`;
    text = `{"jsonrpc":"2.0","id":${json(id)},"error":${error}}`;
  } catch (error) {
    if (fatal(error)) throw error;
    respondError(id, -32603, errorMessage(error));
    return;
  }
  native.send(text);
}

/** The message of a thrown value: its `message`, or the value itself when it has none. */
export function errorMessage(error) {
  return (error instanceof Error ? error.message : member(error, "message")) ?? error;
}

/** "setColor" -> "set_color": every capital letter becomes "_" and its lower-case form. */
function snakeCase(name) {
  let out = "";
  for (let i = 0; i < name.length; i++) {
    const unit = StringPrototypeCharCodeAt(name, i);
    out += unit >= 0x41 && unit <= 0x5a ? "_" + StringFromCharCode(unit + 0x20) : name[i];
  }
  return out;
}

/**
 * An object with one function per method name; each sends "host/<group>.<method in snake case>" with its one argument
 * as params and returns the request's promise.
 */
export function hostNamespace(group, methods) {
  const namespace = {};
  for (let i = 0; i < methods.length; i++) {
    const name = methods[i];
    const method = `host/${group}.${snakeCase(name)}`;
    namespace[name] = (params) => request(method, params);
  }
  return namespace;
}
