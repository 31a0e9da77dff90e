// The kernel's calls into the plugin's code ("tool/call", "subagent/run"). Each call has an abort signal, entered in
// `aborts` under the call's request id while the call waits for its value so that "tool/cancel" can give it up, and a
// tool context whose subagent starter is bound to the call. Its answer waits for the end requests of the subagents it
// showed, because the kernel ends whatever subagents a call left running as soon as it has the call's answer.

import { PromisePrototypeThen, PromiseResolve, SafeMap } from "./intrinsics.js";
import { newSignal } from "./abort.js";
import { native } from "./natives.js";
import { notifications } from "./dispatch.js";
import { abortError, member } from "./errors.js";
import { isThenable } from "./log.js";
import { endsOf, subagentStarter } from "./subagents.js";

/** The request id of a call waiting for its value -> its abort signal. An unload leaves it: the call still answers. */
export const aborts = new SafeMap();

// The tool context's members in order: the kernel's fields of the call, then the call's signal and subagent starter.
// Every context is made on this model's shape.
const CONTEXT_MODEL = {
  chatId: undefined,
  workspaceId: undefined,
  workspace: undefined,
  agentId: undefined,
  callId: undefined,
  scope: undefined,
  signal: undefined,
  subagent: undefined,
};

/** The context a tool's `run` gets: the kernel's fields of the call, the call's signal and its subagent starter. */
function toolContext(context, signal) {
  const made = native.recordLike(CONTEXT_MODEL, context, signal, undefined);
  made.subagent = subagentStarter(made.scope, signal);
  return made;
}

/** Resolves with `value` once every subagent end request of the call of `signal` has settled, also one made meanwhile. */
function afterEnds(signal, value) {
  let next = 0;
  const step = () => {
    const ends = endsOf.get(signal);
    return ends !== undefined && next < ends.length ? PromisePrototypeThen(ends[next++], step) : value;
  };
  return step();
}

/** The call `id` is over: its signal leaves `aborts`, unless a later call under the same id entered its own. */
function callOver(id, signal) {
  if (aborts.get(id) === signal) aborts.delete(id);
}

/**
 * Calls `def.run` (a plugin's function, `def` its receiver) with `input` and a fresh tool context, as the kernel's
 * request `id`, and gives what `settle` makes of its value: `settle.now(id, value)` at once for a value that is not a
 * thenable, so that a synchronous call is answered without a promise job; otherwise a promise, through
 * `settle.later` and `settle.failed`, of the value once the call's subagent end requests have settled. A throw passes
 * through, and so does a rejection when `settle.failed` is undefined; the ends are not waited for then. A call is in
 * `aborts` while it waits for its value: no "tool/cancel" can reach a call that runs and ends in one go.
 */
export function runCall(id, def, input, context, settle) {
  const signal = newSignal();
  const value = def.run(input, toolContext(context, signal));
  if (!isThenable(value)) return settle.now(id, value);
  aborts.set(id, signal);
  const over = PromisePrototypeThen(
    PromisePrototypeThen(PromiseResolve(value), (settled) => afterEnds(signal, settled)),
    (settled) => {
      callOver(id, signal);
      return settled;
    },
    (error) => {
      callOver(id, signal);
      throw error;
    },
  );
  return PromisePrototypeThen(over, settle.later, settle.failed);
}

// Gives up a running "tool/call" or "subagent/run": its signal aborts with an AbortError and `run` decides what to
// do; the call is still answered with what it finally gives. An id with no running call is ignored.

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [
    [
      "tool/cancel",
      (params) => {
        const signal = aborts.get(member(params, "id"));
        if (signal !== undefined) signal.abort(abortError());
      },
    ],
  ],
};
