// Model access, all under the permission "models.use": prompts through the user's enabled agents (`api.models`),
// with their events streamed to `onEvent`, and subagent types (`api.subagents`) that the main agent can start, with
// the kernel's "subagent/run" into the plugin that defined the type.

import {
  Error,
  ObjectFreeze,
  PromisePrototypeThen,
  PromiseReject,
  SafeMap,
  StringPrototypeCharCodeAt,
  TypeError,
} from "./intrinsics.js";
import { enter, registry, self } from "./state.js";
import { abortError, member } from "./errors.js";
import { has, needing, refusal } from "./permissions.js";
import { guard } from "./log.js";
import { cancel, messageText, outgoing, request } from "./rpc.js";
import { notifications, requests } from "./dispatch.js";
import { randomUUID } from "./crypto.js";
import { runCall } from "./calls.js";

/** The prompt id of a running `prompt` -> its `onEvent` function. */
export const modelListeners = new SafeMap();

/** Whether `value` can be listened to as an abort signal. */
function isSignal(value) {
  return (
    value !== null &&
    typeof value === "object" &&
    typeof value.addEventListener === "function" &&
    typeof value.removeEventListener === "function"
  );
}

/**
 * Sends the request, and gives it up (with a fresh AbortError, and "host/cancel") when one of `signals` aborts while it
 * is out. Settles as the request does, after `done()` has run and the abort listeners are taken off.
 */
function cancellable(method, params, signals, done) {
  const { id, promise } = outgoing(method, params);
  const onAbort = () => cancel(id, abortError());
  for (let i = 0; i < signals.length; i++) signals[i].addEventListener("abort", onAbort);
  const detach = () => {
    done();
    for (let i = 0; i < signals.length; i++) signals[i].removeEventListener("abort", onAbort);
  };
  const fulfilled = (value) => {
    detach();
    return value;
  };
  const rejected = (error) => {
    detach();
    throw error;
  };
  return PromisePrototypeThen(promise, fulfilled, rejected);
}

const nothing = () => {};

/** `models.prompt(options)`: one prompt through an enabled agent, in a hidden session that the kernel owns. */
function prompt(options) {
  if (!has("models.use")) return PromiseReject(refusal("models.use"));
  const o = options ?? {};
  const subagent = o.subagent;
  const given = [o.signal, subagent?.signal];
  const signals = [];
  for (let i = 0; i < given.length; i++) {
    const signal = given[i];
    if (signal === undefined || signal === null) continue;
    if (!isSignal(signal)) return PromiseReject(new TypeError("a prompt's signal must be an AbortSignal"));
    // The AbortError, not the signal's reason: the prompt was given up before it started.
    if (signal.aborted) return PromiseReject(abortError());
    signals[signals.length] = signal;
  }
  const promptId = randomUUID();
  const onEvent = o.onEvent;
  if (typeof onEvent === "function") modelListeners.set(promptId, onEvent);
  // A shown subagent shows the run's events, and its stop button stops the run.
  const display = subagent?.shown === true ? { scope: subagent.scope, taskId: subagent.id } : undefined;
  const params = {
    agentId: o.agentId,
    model: o.model,
    effort: o.effort,
    prompt: o.prompt,
    blocks: o.blocks,
    workspaceId: o.workspaceId,
    promptId,
    display,
  };
  return cancellable("host/models.prompt", params, signals, () => modelListeners.delete(promptId));
}

/** The `models` member of the API object. */
export function makeModels() {
  const list = (options) =>
    needing("models.use", () => request("host/models.list", { workspaceId: options?.workspaceId }));
  return ObjectFreeze({ list, prompt });
}

/** Whether `id` is 1 to 64 letters, digits, underscores or hyphens. */
function isTypeId(id) {
  if (typeof id !== "string" || id.length < 1 || id.length > 64) return false;
  for (let i = 0; i < id.length; i++) {
    const unit = StringPrototypeCharCodeAt(id, i);
    const fits =
      (unit >= 0x30 && unit <= 0x39) ||
      (unit >= 0x41 && unit <= 0x5a) ||
      (unit >= 0x61 && unit <= 0x7a) ||
      unit === 0x5f ||
      unit === 0x2d;
    if (!fits) return false;
  }
  return true;
}

/** `subagents.defineType(def)`: a subagent type, listed with the tools; `remove` takes back exactly this def. */
function defineType(def) {
  if (!has("models.use")) throw refusal("models.use");
  const id = def?.id;
  if (!isTypeId(id) || typeof def.run !== "function") {
    throw new TypeError("a subagent type needs an id of 1 to 64 letters, digits, _ or -, and a run function");
  }
  // Subagent types are listed with the tools.
  const remove = enter(registry.subagentTypes, id, def, "tools");
  return ObjectFreeze({
    remove: () => {
      remove();
    },
  });
}

/**
 * `subagents.run({ type, input }, ctx)`: runs a type through the kernel under the context's scope, given up while it
 * is out when the context's signal aborts (a signal aborted already cannot give it up).
 */
function runType(spec, ctx) {
  return needing("models.use", () => {
    const params = { type: spec?.type, input: spec?.input ?? {}, scope: ctx?.scope };
    const signal = ctx?.signal;
    const answer = cancellable("host/subagents.run", params, isSignal(signal) ? [signal] : [], nothing);
    return PromisePrototypeThen(answer, (result) => member(result, "result") ?? null);
  });
}

/** The `subagents` member of the API object. */
export function makeSubagents() {
  const types = () =>
    PromisePrototypeThen(request("host/subagents.types", {}), (answer) => member(answer, "types") ?? []);
  return ObjectFreeze({ defineType, types, run: runType });
}

/** The plugin's subagent types as "tools/list" gives them. */
export function listSubagentTypes() {
  const types = [];
  for (const id of registry.subagentTypes.keys()) {
    const def = registry.subagentTypes.get(id);
    const entry = { id, title: messageText(def.title ?? id), description: messageText(def.description ?? "") };
    if (def.inputSchema) entry.inputSchema = def.inputSchema;
    types[types.length] = entry;
  }
  return types;
}

const nullForUndefined = (value) => (value === undefined ? null : value);

// A run's value is its answer (undefined as null); a failure is answered as an error.
const SETTLE_RUN = {
  now: (id, value) => nullForUndefined(value),
  later: nullForUndefined,
  failed: undefined,
};

/** "subagent/run": runs one of the plugin's types as a call of the kernel; its failure is a JSON-RPC error. */
function runSubagentType(params, id) {
  const type = member(params, "type");
  const def = typeof type === "string" ? registry.subagentTypes.get(type) : undefined;
  if (def === undefined) throw new Error(`${self.plugin} has no subagent type ${messageText(type)}`);
  return runCall(id, def, member(params, "input") ?? {}, member(params, "context"), SETTLE_RUN);
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [["subagent/run", runSubagentType]],
  notifications: [
    [
      "models/event",
      (params) => {
        const listener = modelListeners.get(member(params, "promptId"));
        if (listener !== undefined) guard("an onEvent handler", listener, undefined, [member(params, "event")]);
      },
    ],
  ],
};
