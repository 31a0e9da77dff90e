// The incoming half of the JSON-RPC layer: answers to the plugin's requests settle their promises, the kernel's
// requests go to the request table and are answered exactly once, and its notifications go to the notification table.
// index.js enters every part's methods in the two tables before the plugin runs; a method in neither table is answered
// with -32601 (a request) or ignored (a notification).

import {
  ArrayIsArray,
  ArrayPrototypeIncludes,
  ArrayPrototypeSlice,
  NumberIsInteger,
  ObjectAssign,
  ObjectFreeze,
  PromisePrototypeThen,
  PromiseResolve,
  SafeMap,
  StringPrototypeSlice,
  StringPrototypeStartsWith,
  hasOwn,
} from "./intrinsics.js";
import { native, resolvable } from "./natives.js";
import { MESSAGE_AGENT_EVENT, MESSAGE_HANDLED } from "./contract.js";
import { REJECT, RESOLVE, self, registry, forgetStream, markViews } from "./state.js";
import { callError, fatal, member } from "./errors.js";
import { errorMessage, notify, respond, respondError, respondErrorData } from "./rpc.js";
import { guard, isThenable } from "./log.js";
import { parts } from "./parts.js";

/**
 * The kernel's requests the plugin answers: method -> handler(params, id) giving a result, ANSWERED, or a thenable of
 * either.
 */
export const requests = new SafeMap([
  ["initialize", () => ({})],
  ["shutdown", () => ({})],
]);

/** What a request's handler gives when it has answered the request itself. */
export const ANSWERED = ObjectFreeze({});

/** The kernel's notifications the plugin heeds: method -> handler(params); only "host/event" returns a number. */
export const notifications = new SafeMap([["host/event", hostEvent]]);

function isRecord(value) {
  return value !== null && typeof value === "object" && !ArrayIsArray(value);
}

/**
 * Handles one parsed message from the kernel. Answers MESSAGE_AGENT_EVENT for a host event named "agent", otherwise
 * MESSAGE_HANDLED. A message that is not a JSON-RPC object, or answers nothing the plugin asked, is ignored.
 */
export function receive(message) {
  if (!isRecord(message)) return MESSAGE_HANDLED;
  if (!hasOwn(message, "method")) {
    settle(message);
    return MESSAGE_HANDLED;
  }
  return receiveDigested(member(message, "method"), member(message, "id"), member(message, "params") ?? {});
}

/**
 * Handles a request of the kernel (an `id` neither undefined nor null) or a notification, its members already read
 * apart. Returns what `receive` returns.
 */
export function receiveDigested(method, id, params) {
  if (id !== undefined && id !== null) {
    answerRequest(id, method, params);
    return MESSAGE_HANDLED;
  }
  const handler = notifications.get(method);
  if (handler === undefined) return MESSAGE_HANDLED;
  const result = handler(params);
  return typeof result === "number" ? result : MESSAGE_HANDLED;
}

/** The response path: settles the pending request the answer names, or drops an answer nobody waits for. */
function settle(answer) {
  const id = member(answer, "id");
  const error = member(answer, "error");
  if (!error) {
    settleResult(id, member(answer, "result") ?? null);
    return;
  }
  const settlers = registry.pendingHost.get(id);
  if (settlers === undefined) {
    registry.cancelled.delete(id);
    return;
  }
  registry.pendingHost.delete(id);
  const data = member(error, "data");
  const outer = member(error, "message");
  if (member(data, "_tag") !== undefined) {
    settlers[REJECT](callError(ObjectAssign({}, data, { message: member(data, "message") ?? outer })));
  } else if (member(data, "code") !== undefined) {
    settlers[REJECT](callError(data));
  } else {
    settlers[REJECT](callError({ code: "Error", message: outer }));
  }
}

/** Settles the pending request `id` with its result, or drops a result nobody waits for. */
export function settleResult(id, result) {
  const settlers = registry.pendingHost.get(id);
  if (settlers === undefined) {
    if (!registry.cancelled.delete(id)) return;
    // A request given up may still have opened a stream on the kernel's side; nobody will read it.
    const stream = member(result, "stream");
    if (typeof stream === "string") {
      forgetStream(stream);
      notify("host/stream.close", { stream });
    }
    return;
  }
  registry.pendingHost.delete(id);
  settlers[RESOLVE](resolvable(result));
}

/** Answers a failed handler: a declared service error, a chosen code, or -32603. */
function answerFailure(id, error) {
  if (fatal(error)) throw error;
  const serviceError = member(error, "serviceError");
  const message = errorMessage(error);
  if (serviceError !== undefined && serviceError !== null) {
    respondErrorData(id, -32010, message, serviceError);
    return;
  }
  const code = member(error, "rpcCode");
  respondError(id, NumberIsInteger(code) ? code : -32603, message);
}

function isAgentMethod(method) {
  return typeof method === "string" && StringPrototypeStartsWith(method, "agent/") && parts.agentRequest !== null;
}

/** Answers one request of the kernel, now or when its handler's promise settles. */
function answerRequest(id, method, params) {
  let result;
  let later;
  try {
    const handler = requests.get(method);
    if (handler !== undefined) {
      result = handler(params, id);
    } else if (isAgentMethod(method)) {
      result = parts.agentRequest(StringPrototypeSlice(method, "agent/".length), params, id);
    } else {
      respondError(id, -32601, `${self.plugin} does not answer ${method}`);
      return;
    }
    // A result the native writes is never a thenable: answered now, in one call.
    if (result === ANSWERED || native.respond(id, result)) return;
    later = isThenable(result);
  } catch (error) {
    answerFailure(id, error);
    return;
  }
  if (later) {
    PromisePrototypeThen(
      PromiseResolve(result),
      (value) => {
        if (value !== ANSWERED) respond(id, value);
      },
      (error) => answerFailure(id, error),
    );
  } else {
    respond(id, result);
  }
}

/**
 * A host event: the plugin's listeners for its name or "*" run, and the views that follow it are marked dirty.
 * Answers MESSAGE_AGENT_EVENT for an event named "agent", whose renders the runtime batches, else MESSAGE_HANDLED.
 */
export function hostEvent(event) {
  const name = member(event, "event");
  const listeners = ArrayPrototypeSlice(registry.listeners);
  for (let i = 0; i < listeners.length; i++) {
    const entry = listeners[i];
    if (entry.event === name || entry.event === "*") guard("a listener", entry.fn, undefined, [event]);
  }
  const isAgent = name === "agent";
  markViews((view) => {
    const on = view.on;
    return ArrayPrototypeIncludes(on, name) || ArrayPrototypeIncludes(on, "*") || (!isAgent && on.length === 0);
  });
  if (name === "plugin_changed" && member(event, "name") === self.plugin) markViews(() => true);
  return isAgent ? MESSAGE_AGENT_EVENT : MESSAGE_HANDLED;
}
