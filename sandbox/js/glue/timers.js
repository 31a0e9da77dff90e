// Timers. The glue keeps each timer's callback, arguments and period; the runtime keeps the deadlines (armed through
// the native `timerSet`) and calls the glue's `timer(id)` when one is due. Repetition is the glue's: an interval is
// armed again before its callback runs.

import { MathMax, PromisePrototypeThen, PromiseResolve, SafeMap, TypeError } from "./intrinsics.js";
import { native } from "./natives.js";
import { guard } from "./log.js";

/** Timer id -> { fn, args, every }; `every` is the period of an interval, null for a one-shot timer. */
const timers = new SafeMap();
// The `this` of a timer callback, as on the web; kept, as a plugin may replace `globalThis` itself.
const GLOBAL = globalThis;
let nextTimer = 1;

/** A delay as the runtime takes it: a non-negative number of milliseconds, anything else counting as 0. */
function delayOf(ms) {
  return typeof ms === "number" && ms > 0 ? ms : 0;
}

function arm(fn, ms, args, repeating) {
  if (typeof fn !== "function") throw new TypeError("a timer needs a function");
  const id = nextTimer++;
  const delay = delayOf(ms);
  // An interval of 0 would fire at every tick and never let the plugin's messages in.
  timers.set(id, { fn, args, every: repeating ? MathMax(delay, 1) : null });
  native.timerSet(id, delay);
  return id;
}

/** setTimeout(fn, ms, ...args): a one-shot timer; returns its id. */
export function setTimeout(fn, ms, ...args) {
  return arm(fn, ms, args, false);
}

/** setInterval(fn, ms, ...args): a repeating timer; the first firing comes after the plain delay. */
export function setInterval(fn, ms, ...args) {
  return arm(fn, ms, args, true);
}

/** clearTimeout and clearInterval: cancels a timer of either kind; an unknown id does nothing. */
export function clearTimer(id) {
  if (!timers.delete(id)) return;
  native.timerClear(id);
}

/** The glue's `timer(id)`: fires a due timer; one that was cleared meanwhile does nothing. */
export function fire(id) {
  const timer = timers.get(id);
  if (timer === undefined) return;
  if (timer.every === null) timers.delete(id);
  else native.timerSet(id, timer.every);
  guard("a timer", timer.fn, GLOBAL, timer.args);
}

/** Disarms every armed timer and forgets them all (at unload). */
export function clearAllTimers() {
  for (const id of timers.keys()) native.timerClear(id);
  timers.clear();
}

/** queueMicrotask(fn): runs fn as a promise job; a failure is reported as "a microtask". */
export function queueMicrotask(fn) {
  if (typeof fn !== "function") throw new TypeError("queueMicrotask needs a function");
  PromisePrototypeThen(PromiseResolve(), () => guard("a microtask", fn, undefined, []));
}
