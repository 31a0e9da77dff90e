// The glue's logging: how a value is described, the "host/log" notification, and the reporting of a failed callback.
// A failure inside the plugin never stops it: it becomes one log entry at level "error" and the work goes on. The one
// exception is the engine's out-of-memory error, which `report` throws again so it reaches the runtime.

import {
  Error,
  ObjectPrototypeToString,
  PromisePrototypeThen,
  PromiseResolve,
  ReflectApply,
  String,
} from "./intrinsics.js";
import { hook, stringify } from "./natives.js";
import { fatal } from "./errors.js";
import { notify } from "./rpc.js";
import { framesOf } from "./stacks.js";

/** A value converted to a string without letting a hostile conversion throw (running out of memory aside). */
function text(value) {
  try {
    return String(value);
  } catch (error) {
    if (fatal(error)) throw error;
    return ObjectPrototypeToString(value);
  }
}

/**
 * A value as log text: a string as itself; an Error as "<name>: <message>" and, on the next line, the frames of its
 * stack; anything else as its JSON text, or converted to a string when it has none.
 */
export function describe(value) {
  if (typeof value === "string") return value;
  if (value instanceof Error) {
    let stack;
    let head;
    try {
      head = `${value.name}: ${value.message}`;
      stack = framesOf(value);
    } catch (error) {
      if (fatal(error)) throw error;
      return text(value);
    }
    return typeof stack === "string" && stack !== "" ? `${head}\n${stack}` : head;
  }
  let json;
  try {
    json = stringify(value);
  } catch (error) {
    if (fatal(error)) throw error;
  }
  return json === undefined ? text(value) : json;
}

/** Sends "host/log" at `level` with the described arguments joined by blanks, at once. */
export function log(level, args) {
  let message = "";
  for (let i = 0; i < args.length; i++) message += (i === 0 ? "" : " ") + describe(args[i]);
  notify("host/log", { level, message });
}

/** Logs "<what> failed: <error>" at level "error"; an out-of-memory error is thrown again instead. */
export function report(what, error) {
  if (fatal(error)) throw error;
  log("error", [`${what} failed:`, error]);
}

/**
 * Whether a value has a callable `then`: its own or its class's, not one the plugin added to Object.prototype, which
 * would make every record a thenable that may never settle.
 */
export function isThenable(value) {
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return false;
  return typeof hook(value, "then") === "function";
}

/**
 * Calls a callback on the plugin's behalf: a throw, or the rejection of a returned thenable, is reported under
 * `what` and the glue goes on. Returns what the callback returned (undefined when it threw).
 */
export function guard(what, fn, thisArg, args) {
  try {
    const result = ReflectApply(fn, thisArg, args);
    if (isThenable(result)) PromisePrototypeThen(PromiseResolve(result), undefined, (error) => report(what, error));
    return result;
  } catch (error) {
    report(what, error);
    return undefined;
  }
}
