// AbortController and AbortSignal. Listeners run synchronously inside `abort`, over the list as it was when the abort
// began; one that throws is reported and the rest still run.

import { ArrayPrototypeFilter, ArrayPrototypePush, ArrayPrototypeSlice, TypeError } from "./intrinsics.js";
import { abortError, domError } from "./errors.js";
import { guard } from "./log.js";
import { native } from "./natives.js";
import { setTimeout } from "./timers.js";

// Only the glue makes signals: `new AbortSignal()` from a plugin is refused, as on the web. The glue passes this token,
// which no plugin can reach.
const MAKING = {};

export class AbortSignal {
  // Whether it aborted, why, and its listeners, made when the signal first aborts or gets a listener: most signals
  // the glue makes (one for every tool call) do neither.
  #state = null;

  // A default keeps the constructor's length 0, as on the web.
  constructor(token = undefined) {
    if (token !== MAKING) throw new TypeError("an AbortSignal comes from an AbortController");
    this.onabort = null;
  }

  get aborted() {
    return this.#state !== null && this.#state.aborted;
  }

  get reason() {
    return this.#state === null ? undefined : this.#state.reason;
  }

  /** Adds a listener of the event "abort"; other types and non-functions are ignored, options too. */
  addEventListener(type, fn) {
    if (type !== "abort" || typeof fn !== "function") return;
    this.#state ??= newState();
    ArrayPrototypePush(this.#state.listeners, fn);
  }

  /** Removes every entry of `fn`, whatever the type. */
  removeEventListener(type, fn) {
    const state = this.#state;
    if (state !== null) state.listeners = ArrayPrototypeFilter(state.listeners, (listener) => listener !== fn);
  }

  /** Throws the reason when the signal is aborted. */
  throwIfAborted() {
    if (this.#state !== null && this.#state.aborted) throw this.#state.reason;
  }

  /** Aborts once: the reason (an "AbortError" when none is given) is kept, then onabort and the listeners run. */
  abort(reason) {
    const state = (this.#state ??= newState());
    if (state.aborted) return;
    state.aborted = true;
    state.reason = reason === undefined || reason === null ? abortError() : reason;
    const event = { type: "abort", target: this, currentTarget: this };
    const listeners = ArrayPrototypeSlice(state.listeners);
    if (typeof this.onabort === "function") guard("an abort listener", this.onabort, this, [event]);
    for (let i = 0; i < listeners.length; i++) guard("an abort listener", listeners[i], this, [event]);
  }

  /** A signal aborted already, with `reason`. */
  static abort(reason) {
    const signal = newSignal();
    signal.abort(reason);
    return signal;
  }

  /** A signal that aborts after `ms` milliseconds with a "TimeoutError". */
  static timeout(ms) {
    const signal = newSignal();
    setTimeout(() => signal.abort(domError("TimeoutError", "the operation timed out")), ms);
    return signal;
  }

  /** A signal that aborts when the first of `signals` does, with its reason. */
  static any(signals) {
    const signal = newSignal();
    const sources = [...signals];
    for (let i = 0; i < sources.length; i++) {
      if (sources[i].aborted) {
        signal.abort(sources[i].reason);
        return signal;
      }
    }
    for (let i = 0; i < sources.length; i++) {
      const source = sources[i];
      source.addEventListener("abort", () => signal.abort(source.reason));
    }
    return signal;
  }
}

function newState() {
  return { aborted: false, reason: undefined, listeners: [] };
}

// Every signal is made on this one's shape: its private state, then `onabort`, both null.
const SIGNAL_MODEL = new AbortSignal(MAKING);

/** A fresh signal; one without a controller is for a call the glue runs, which aborts it through its `abort`. */
export function newSignal() {
  return native.recordLike(SIGNAL_MODEL, undefined, null, null);
}

export class AbortController {
  #signal = newSignal();

  get signal() {
    return this.#signal;
  }

  /** Aborts the controller's signal. */
  abort(reason) {
    this.#signal.abort(reason);
  }
}
