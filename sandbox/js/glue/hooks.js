// Hooks into an agent's work: the before-prompt waterfall, the tool-approval gate, and the observers of turns and tool
// calls. The kernel calls a hook only when the plugin's manifest lists it and its grants cover it, so the glue tests
// no permission here. The hooks of one request run one after another, never in parallel.

import {
  ArrayPrototypePush,
  ArrayPrototypeSlice,
  ArrayPrototypeSplice,
  ObjectFreeze,
  PromisePrototypeThen,
  PromiseResolve,
  ReflectApply,
  TypeError,
  hasOwn,
} from "./intrinsics.js";
import { registry } from "./state.js";
import { member } from "./errors.js";
import { guard, isThenable, report } from "./log.js";
import { messageText } from "./rpc.js";
import { notifications, requests } from "./dispatch.js";

const HOOK_NAMES = ObjectFreeze({ __proto__: null, before_prompt: 1, after_turn: 1, tool_call: 1, tool_approval: 1 });
const DECISIONS = ObjectFreeze({ __proto__: null, allow: 1, deny: 1, ask: 1 });

/** `api.hooks.on(hook, fn)`: adds fn to that hook's list; returns a function that removes every occurrence of fn. */
export function onHook(hook, fn) {
  if (typeof hook !== "string" || !hasOwn(HOOK_NAMES, hook)) throw new TypeError("unknown hook " + messageText(hook));
  if (typeof fn !== "function") throw new TypeError("a hook is a function");
  // The list of this load: after an unload the remover finds nothing of its own to remove.
  const list = registry.hooks[hook];
  ArrayPrototypePush(list, fn);
  return () => {
    for (let i = list.length - 1; i >= 0; i--) if (list[i] === fn) ArrayPrototypeSplice(list, i, 1);
  };
}

/** The `hooks` member of the API object. */
export function makeHooks() {
  return ObjectFreeze({ on: onHook });
}

/**
 * Calls the functions of `list` one after another with `args`, each awaited: `take(value)` gets what one gave,
 * `fail(error)` what one threw or rejected with; either may throw to fail the whole run. Gives `done()` at the end, at
 * once when no function returned a thenable, else as a promise.
 */
function inTurn(list, args, take, fail, done) {
  const fns = ArrayPrototypeSlice(list);
  let next = 0;
  const step = () => {
    while (next < fns.length) {
      let value;
      try {
        value = ReflectApply(fns[next++], undefined, args());
      } catch (error) {
        fail(error);
        continue;
      }
      if (isThenable(value)) {
        const resume = (settled) => {
          take(settled);
          return step();
        };
        const failed = (error) => {
          fail(error);
          return step();
        };
        return PromisePrototypeThen(PromiseResolve(value), resume, failed);
      }
      take(value);
    }
    return done();
  };
  return step();
}

/** "hook/before_prompt": each hook sees the text as changed so far; one that fails is reported and skipped. */
function beforePrompt(params) {
  let text = member(params, "text");
  const context = member(params, "context");
  return inTurn(
    registry.hooks.before_prompt,
    () => [text, context],
    (value) => {
      const changed = typeof value === "string" ? value : member(value, "text");
      if (typeof changed === "string") text = changed;
    },
    (error) => report("a before_prompt hook", error),
    () => ({ text }),
  );
}

/** The decision of one approval hook's answer, or the TypeError that fails the whole request. */
function decisionOf(answer) {
  const decision = member(answer, "decision");
  const reason = member(answer, "reason");
  if (
    typeof decision !== "string" ||
    !hasOwn(DECISIONS, decision) ||
    (reason !== undefined && typeof reason !== "string")
  ) {
    throw new TypeError("invalid tool_approval answer");
  }
  return decision;
}

/**
 * "hook/tool_approval": every hook is asked, also after a deny. The last deny wins, else the first allow, else "ask";
 * the answer is the chosen hook's object itself. A hook that throws fails the request.
 */
function toolApproval(params) {
  let chosen = { decision: "ask" };
  let choice = "ask";
  return inTurn(
    registry.hooks.tool_approval,
    () => [params],
    (answer) => {
      const decision = decisionOf(answer);
      if (decision === "deny" || (decision === "allow" && choice === "ask")) {
        chosen = answer;
        choice = decision;
      }
    },
    (error) => {
      throw error;
    },
    () => chosen,
  );
}

/** "hook/after_turn" and "hook/tool_call": every observer is called, none awaited; a failure is reported. */
function observers(hook) {
  const what = `a ${hook} hook`;
  return (params) => {
    const fns = ArrayPrototypeSlice(registry.hooks[hook]);
    for (let i = 0; i < fns.length; i++) guard(what, fns[i], undefined, [params]);
  };
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [
    ["hook/before_prompt", beforePrompt],
    ["hook/tool_approval", toolApproval],
  ],
  notifications: [
    ["hook/after_turn", observers("after_turn")],
    ["hook/tool_call", observers("tool_call")],
  ],
};
