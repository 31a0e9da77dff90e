// Subagents shown under a tool call: the starter in a tool's context, and the handle it gives, which sends the
// subagent's transcript (text, reasoning, steps, tool rows) as notifications in call order, and its end as a request
// after them. A handle is shown when the kernel gave it a task id; one that is not shown, or has ended, sends nothing.

import {
  ArrayIsArray,
  ArrayPrototypePush,
  ObjectDefineProperty,
  ObjectFreeze,
  ObjectPreventExtensions,
  PromisePrototypeThen,
  PromiseResolve,
  SafeMap,
  SafeWeakMap,
  hasOwn,
} from "./intrinsics.js";
import { AbortController } from "./abort.js";
import { domError, member } from "./errors.js";
import { report } from "./log.js";
import { native } from "./natives.js";
import { messageText, notify, request } from "./rpc.js";
import { notifications } from "./dispatch.js";

/** The task id of a shown handle that has not ended -> the controller of the handle's signal. */
export const subagentSignals = new SafeMap();

/** A call's signal -> the promises of its shown subagents' end requests, made with the first of them. */
export const endsOf = new SafeWeakMap();

const TASK_ENDS = ObjectFreeze({ __proto__: null, completed: 1, failed: 1, cancelled: 1 });

/** An optional value as text: "" when absent. */
function optionalText(value) {
  return value === undefined || value === null ? "" : messageText(value);
}

/**
 * The members of `head`, then the other own members of `fields` (when it is an object): the second spread adds the
 * fields' members after the head's, the third puts the head's values back over any the fields gave again.
 */
function headed(head, fields) {
  return fields !== null && typeof fields === "object" ? { ...head, ...fields, ...head } : head;
}

// Every starter is made on this frozen record's shape: `start` only, read-only, and nothing can be added.
const STARTER_MODEL = ObjectPreventExtensions(
  ObjectDefineProperty({}, "start", { value: undefined, enumerable: true }),
);

/**
 * The subagent starter of one call: `start(options)` resolves with a handle, shown under the call's `scope` when it
 * has one. Every handle's signal aborts with the call's; every shown handle's end request joins the call's ends in
 * `endsOf`.
 */
export function subagentStarter(scope, callSignal) {
  const start = (options) => {
    if (scope === undefined || scope === null) return PromiseResolve(subagentHandle(null, null, callSignal));
    const o = options ?? {};
    const params = {
      scope,
      title: messageText(o.title ?? "Subagent"),
      name: o.name,
      agent: o.agent,
      model: o.model,
      effort: o.effort,
      prompt: o.prompt,
    };
    const started = (answer) => subagentHandle(scope, member(answer, "taskId"), callSignal);
    return PromisePrototypeThen(request("host/subagent.start", params), started);
  };
  return native.recordLike(STARTER_MODEL, undefined, start);
}

/** A subagent's handle, shown exactly when `taskId` is a string. */
function subagentHandle(scope, taskId, callSignal) {
  const shown = typeof taskId === "string";
  const controller = new AbortController();
  if (shown) subagentSignals.set(taskId, controller);
  // Stopping the turn stops the call and every subagent it started.
  if (callSignal.aborted) controller.abort(callSignal.reason);
  else callSignal.addEventListener("abort", () => controller.abort(callSignal.reason));

  let ended = false;
  let items = 0; // shared by every kind of item: text-1, reasoning-2, tool-3...
  let textItem = null;
  let reasoningItem = null;
  let stepRow = null;
  let toolRows = 0;

  const nextItem = (prefix) => `${prefix}-${++items}`;
  const send = (method, fields) => {
    if (shown && !ended) notify(method, headed({ scope, taskId }, fields));
  };
  const event = (fields) => send("host/subagent.event", { event: fields });
  const update = (fields) => send("host/subagent.update", fields);
  const rowUpdate = (id, fields) => event(headed({ event: "tool_call_updated", id }, fields));

  // A tool or step row ends the text and reasoning items and is announced as started.
  const startRow = (call, prefix) => {
    textItem = null;
    reasoningItem = null;
    const given = member(call, "id");
    const id = given === undefined || given === null ? nextItem(prefix) : messageText(given);
    const name = member(call, "name");
    const title = messageText(member(call, "title") ?? name ?? "Tool");
    event({
      event: "tool_call_started",
      id,
      name: messageText(name ?? "tool"),
      kind: member(call, "kind") ?? "other",
      title,
      status: member(call, "status") ?? "running",
      input: member(call, "input") ?? {},
      content: member(call, "content") ?? [],
      locations: member(call, "locations") ?? [],
    });
    return { id, title };
  };

  const text = (delta) => {
    reasoningItem = null;
    textItem ??= nextItem("text");
    event({ event: "text_delta", itemId: textItem, text: optionalText(delta), mode: "append" });
  };
  const reasoning = (delta) => {
    textItem = null;
    reasoningItem ??= nextItem("reasoning");
    event({ event: "reasoning_delta", itemId: reasoningItem, text: optionalText(delta), mode: "append" });
  };
  const step = (title) => {
    if (stepRow !== null) rowUpdate(stepRow, { status: "completed" });
    stepRow = startRow({ name: "step", title: title ?? "step" }, "step").id;
    update({ activity: optionalText(title) });
  };
  const tool = (call) => {
    const row = startRow(call, "tool");
    update({ toolUses: ++toolRows, activity: row.title });
    return ObjectFreeze({
      id: row.id,
      update: (patch) => rowUpdate(row.id, patch),
      output: (delta) => rowUpdate(row.id, { outputDelta: optionalText(delta) }),
      end: (status, content) => {
        const fields = { status: status ?? "completed" };
        if (content !== undefined) fields.content = ArrayIsArray(content) ? content : [content];
        rowUpdate(row.id, fields);
      },
    });
  };
  const end = (options) => {
    if (ended) return;
    const wanted = member(options, "status");
    const status = typeof wanted === "string" && hasOwn(TASK_ENDS, wanted) ? wanted : "completed";
    if (stepRow !== null) rowUpdate(stepRow, { status });
    ended = true;
    if (!shown) return;
    if (subagentSignals.get(taskId) === controller) subagentSignals.delete(taskId);
    const params = { scope, taskId, status };
    const summary = member(options, "summary");
    if (summary !== undefined) params.summary = messageText(summary);
    // A request after the notifications: the end reaches the kernel behind every event, and before the call's answer.
    const failed = (error) => report("ending a subagent", error);
    let ends = endsOf.get(callSignal);
    if (ends === undefined) endsOf.set(callSignal, (ends = []));
    ArrayPrototypePush(ends, PromisePrototypeThen(request("host/subagent.update", params), undefined, failed));
  };

  return ObjectFreeze({
    id: shown ? taskId : null,
    scope: shown ? scope : null,
    shown,
    signal: controller.signal,
    text,
    reasoning,
    step,
    tool,
    usage: (usage) => event(headed({ event: "usage" }, usage)),
    notice: (message, level) => event({ event: "notice", level: level ?? "info", message: optionalText(message) }),
    event: (agentEvent) => {
      if (typeof member(agentEvent, "event") === "string") event(agentEvent);
    },
    update: (fields) => {
      // Only `end` ends a subagent.
      const copy = headed({}, fields);
      delete copy.status;
      update(copy);
    },
    end,
  });
}

// The user stopped a subagent: its signal aborts. The handle does not end: the tool decides, and calls `end`.

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [
    [
      "subagent/cancelled",
      (params) => {
        const taskId = member(params, "taskId");
        const controller = subagentSignals.get(taskId);
        if (controller === undefined) return;
        subagentSignals.delete(taskId);
        controller.abort(domError("AbortError", "The subagent was stopped"));
      },
    ],
  ],
};
