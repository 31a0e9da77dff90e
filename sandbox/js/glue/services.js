// Services between plugins, both sides. A provider registers a named, versioned contract with its implementation and
// answers the calls the kernel routes to it; a consumer calls methods through a client proxy, listens to events and
// follows availability with `when` handlers. The kernel stands between the two: it checks manifests, access and
// params, and routes calls, cancellations, events and availability.
import {
  ArrayIsArray,
  ArrayPrototypePush,
  Error,
  ObjectGetPrototypeOf,
  ObjectKeys,
  ObjectPrototype,
  PromisePrototypeThen,
  PromiseReject,
  PromiseResolve,
  Proxy,
  ReflectSet,
  SafeMap,
  SafeSet,
  String,
  TypeError,
  defineMember,
  hasOwn,
} from "./intrinsics.js";
import { registry } from "./state.js";
import { native } from "./natives.js";
import { member, members, rpcError } from "./errors.js";
import { guard, isThenable } from "./log.js";
import { cancel, notify, outgoing, request, requestService } from "./rpc.js";
import { ANSWERED, notifications, requests } from "./dispatch.js";
import { newSignal } from "./abort.js";

// ---- Declared errors ----------------------------------------------------------------------------------------------

/** The record a declared error carries: `_tag` first, then the own enumerable members of `fields` but `_tag`. */
function taggedRecord(tag, fields) {
  const record = { _tag: tag };
  if (fields !== null && (typeof fields === "object" || typeof fields === "function")) {
    const keys = ObjectKeys(fields);
    for (let i = 0; i < keys.length; i++) if (keys[i] !== "_tag") defineMember(record, keys[i], fields[keys[i]]);
  }
  return record;
}

/** A declared service error: an Error with `message` and the tagged record as `serviceError`, answered -32010. */
function declared(message, record) {
  const error = new Error(message);
  defineMember(error, "serviceError", record);
  return error;
}

/** The error factory a definition gets when it has none: `error(tag, fields)` makes a declared error. */
function errorFactory(tag, fields) {
  return declared(String(tag), taggedRecord(tag, fields));
}

/** Whether the method's contract declares an error with this tag (a `_tag` schema with `const` or `enum`). */
function declaresTag(def, method, tag) {
  const errors = member(member(member(member(def, "json"), "methods"), method), "errors");
  if (!ArrayIsArray(errors)) return false;
  for (let i = 0; i < errors.length; i++) {
    const schema = member(member(errors[i], "properties"), "_tag");
    if (member(schema, "const") === tag) return true;
    const choices = member(schema, "enum");
    if (ArrayIsArray(choices)) for (let j = 0; j < choices.length; j++) if (choices[j] === tag) return true;
  }
  return false;
}

/**
 * What a provider's failure is answered as. An error from the error factory is declared already. A bare tagged
 * value (an object with its own string `_tag`, as a schema-built error value or a tagged error class gives) is
 * declared when the method's contract declares its tag: it is answered -32010 with its own members as data. Anything
 * else is a general failure.
 */
function providerFailure(def, method, error) {
  const record = member(error, "serviceError");
  if (record !== undefined && record !== null) return error;
  if (error === null || typeof error !== "object" || !hasOwn(error, "_tag")) return error;
  const tag = error._tag;
  if (typeof tag !== "string" || !declaresTag(def, method, tag)) return error;
  const message = member(error, "message");
  return declared(typeof message === "string" && message !== "" ? message : tag, taggedRecord(tag, error));
}

// ---- Provider -----------------------------------------------------------------------------------------------------

/** The implementation's member for a method: its own or a prototype's, but never one every object inherits. */
function implementationOf(impl, method) {
  if (typeof method !== "string") return undefined;
  for (let at = impl; at !== null && at !== ObjectPrototype; at = ObjectGetPrototypeOf(at)) {
    if (hasOwn(at, method)) return at[method];
  }
  return undefined;
}

function provide(def, impl) {
  const name = member(def, "name");
  if (typeof name !== "string" || impl === null || typeof impl !== "object") {
    throw new TypeError("provide takes a definition and its implementation object");
  }
  let error = member(def, "error");
  if (typeof error !== "function") {
    error = errorFactory;
    ReflectSet(def, "error", error);
  }
  const entry = { def, impl };
  registry.services.provided.set(name, entry);
  const json = member(def, "json");
  const accepted = request("host/services.provide", {
    name,
    version: member(def, "version"),
    access: member(def, "access") ?? "any",
    methods: member(json, "methods") ?? {},
    events: member(json, "events") ?? {},
  });
  const handle = {
    error,
    emit: (event, payload) => notify("host/services.emit", { name, event, payload }),
    // Forgets the service here only; the kernel learns that the provider is gone when the plugin unloads.
    remove: () => {
      if (registry.services.provided.get(name) === entry) registry.services.provided.delete(name);
    },
  };
  return PromisePrototypeThen(accepted, () => handle);
}

function serviceUnanswered(name, method) {
  return rpcError(-32601, "the service " + name + " does not answer " + method);
}

// The members of a "services/call" the provider reads, and the service context it gives a method: every context is
// made on this model's shape.
const CALL_MODEL = { name: undefined, method: undefined, params: undefined, caller: undefined };
const CONTEXT_MODEL = { caller: undefined, signal: undefined };

/** "services/call": runs the provider's method with the params and a service context, and answers its value. */
function answerServiceCall(params, id) {
  const { name, method, params: given, caller } = members(params, CALL_MODEL);
  const entry = registry.services.provided.get(name);
  const fn = entry === undefined ? undefined : implementationOf(entry.impl, method);
  if (typeof fn !== "function") throw serviceUnanswered(name, method);
  // The context's signal, aborted by "services/cancel"; the controller a plugin would use is never handed out.
  const signal = newSignal();
  registry.services.calls.set(id, signal);
  const context = native.recordLike(
    CONTEXT_MODEL,
    undefined,
    caller !== null && typeof caller === "object" ? caller : {},
    signal,
  );
  let result;
  try {
    // A plain call, not a method call on the implementation.
    result = fn(given ?? {}, context);
  } catch (error) {
    callEnded(id, signal);
    throw providerFailure(entry.def, method, error);
  }
  // A value the native writes is answered at once, and is no thenable; a promise is answered when it settles.
  if (native.respond(id, result)) {
    callEnded(id, signal);
    return ANSWERED;
  }
  if (!isThenable(result)) {
    callEnded(id, signal);
    return result;
  }
  return PromisePrototypeThen(
    PromiseResolve(result),
    (value) => {
      callEnded(id, signal);
      return value;
    },
    (error) => {
      callEnded(id, signal);
      throw providerFailure(entry.def, method, error);
    },
  );
}

/** Forgets a provider call's signal; a later call under the same id, or an unload, may have replaced it: left alone. */
function callEnded(id, signal) {
  const calls = registry.services.calls;
  if (calls.get(id) === signal) calls.delete(id);
}

// ---- Consumer -----------------------------------------------------------------------------------------------------

/** The consumer record of a service, made the first time anything names it. */
function clientRecord(name) {
  let record = registry.services.clients.get(name);
  if (record === undefined) {
    record = { available: false, version: null, handlers: new SafeSet(), events: new SafeMap(), cleanups: [] };
    registry.services.clients.set(name, record);
  }
  return record;
}

function abortSignalOf(options) {
  const signal = member(options, "signal");
  if (signal === undefined || signal === null) return null;
  if (typeof signal.addEventListener !== "function" || typeof signal.removeEventListener !== "function") {
    throw new TypeError("a request's signal must be an AbortSignal");
  }
  return signal;
}

/** Calls a method of a service: the provider's result, or the error of the call. */
function callService(name, method, params, options) {
  if (options === undefined) return requestService(name, method, params ?? {});
  let signal;
  try {
    signal = abortSignalOf(options);
  } catch (error) {
    return PromiseReject(error);
  }
  if (signal === null) return requestService(name, method, params ?? {});
  if (signal.aborted) return PromiseReject(new Error("aborted"));
  const { id, promise } = outgoing("host/services.call", { name, method, params: params ?? {} });
  const onAbort = () => cancel(id, new Error("the call of " + name + "." + method + " was given up"));
  signal.addEventListener("abort", onAbort);
  return PromisePrototypeThen(
    promise,
    (value) => {
      signal.removeEventListener("abort", onAbort);
      return value;
    },
    (error) => {
      signal.removeEventListener("abort", onAbort);
      throw error;
    },
  );
}

/** A method of the contract as a client member: a call, and its `result`, which resolves with an outcome. */
function clientMethod(name, method) {
  // A call without options, the common one, goes straight to the request.
  const call = (params, options) =>
    options === undefined ? requestService(name, method, params ?? {}) : callService(name, method, params, options);
  const outcome = (params, options) =>
    PromisePrototypeThen(
      callService(name, method, params, options),
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error }),
    );
  defineMember(call, "result", outcome);
  return call;
}

/** A client's `on(event, fn)`: subscribes fn; the remover unsubscribes it once. */
function subscribe(name, event, fn) {
  const events = clientRecord(name).events;
  let listeners = events.get(event);
  if (listeners === undefined) {
    listeners = new SafeSet();
    events.set(event, listeners);
  }
  listeners.add(fn);
  notify("host/services.subscribe", { name, event });
  return () => {
    if (listeners.delete(fn)) notify("host/services.unsubscribe", { name, event });
  };
}

/**
 * A client of a service: every string-named member is a method of the contract, made on demand and kept (so awaiting
 * a client sends a call named "then"); `on` subscribes to an event; members named by symbols are undefined.
 */
function client(name) {
  const methods = new SafeMap();
  methods.set("on", (event, fn) => subscribe(name, event, fn));
  // A handler without a prototype: traps a plugin adds to Object.prototype do not become this proxy's.
  const handler = {
    __proto__: null,
    get: (target, key) => {
      if (typeof key !== "string") return undefined;
      let method = methods.get(key);
      if (method === undefined) {
        method = clientMethod(name, key);
        methods.set(key, method);
      }
      return method;
    },
  };
  return new Proxy({}, handler);
}

/** Runs one `when` handler with a fresh client while the service is available, and keeps the cleanup it returns. */
function runWhen(name, record, fn) {
  if (!record.available) return;
  const cleanup = guard("a handler of " + name, fn, undefined, [client(name)]);
  if (typeof cleanup === "function") ArrayPrototypePush(record.cleanups, cleanup);
}

function when(name, fn) {
  const record = clientRecord(name);
  record.handlers.add(fn);
  runWhen(name, record, fn);
  return () => {
    record.handlers.delete(fn);
  };
}

/**
 * "services/available": availability and version change, every kept cleanup runs once and is forgotten, then every
 * handler runs again. The handlers are those registered when the report came: one added by a cleanup has already run
 * through `when`.
 */
function serviceAvailable(params) {
  const name = member(params, "name");
  if (typeof name !== "string") return;
  const record = clientRecord(name);
  record.available = !!member(params, "available");
  record.version = member(params, "version") ?? null;
  const handlers = [];
  for (const fn of record.handlers) ArrayPrototypePush(handlers, fn);
  const cleanups = record.cleanups;
  record.cleanups = [];
  for (let i = 0; i < cleanups.length; i++) guard("a cleanup of a handler of " + name, cleanups[i], undefined, []);
  for (let i = 0; i < handlers.length; i++) runWhen(name, record, handlers[i]);
}

/** "services/event": the listeners of the event hear its payload; an event nobody listens to is dropped. */
function serviceEvent(params) {
  const record = registry.services.clients.get(member(params, "name"));
  const listeners = record === undefined ? undefined : record.events.get(member(params, "event"));
  if (listeners === undefined) return;
  const payload = member(params, "payload");
  const copy = [];
  for (const fn of listeners) ArrayPrototypePush(copy, fn);
  for (let i = 0; i < copy.length; i++) guard("a service listener", copy[i], undefined, [payload]);
}

/** The `services` member of the API object, made anew for each activation. */
export function makeServices() {
  return {
    provide,
    get: client,
    available: (name) => registry.services.clients.get(name)?.available === true,
    when,
  };
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [["services/call", answerServiceCall]],
  notifications: [
    [
      "services/cancel",
      (params) => {
        registry.services.calls.get(member(params, "id"))?.abort();
      },
    ],
    ["services/available", serviceAvailable],
    ["services/event", serviceEvent],
  ],
};
