// The plugin's console: every call sends one "host/log" entry at once, its arguments described and joined by blanks.
// The counters and timers of the console standard log the same way: "<label>: <count>" and "<label>: <ms>ms" at
// level "info", and a warning for a label they do not know.

import { log } from "./log.js";
import { native } from "./natives.js";
import { NumberPrototypeToFixed, SafeMap } from "./intrinsics.js";

const counts = new SafeMap();
const timers = new SafeMap();

function elapsed(label) {
  return `${label}: ${NumberPrototypeToFixed(native.now() - timers.get(label), 3)}ms`;
}

/** The global `console`. */
export const console = {
  log: (...args) => log("info", args),
  info: (...args) => log("info", args),
  warn: (...args) => log("warn", args),
  error: (...args) => log("error", args),
  debug: (...args) => log("debug", args),
  count(label = "default") {
    const name = `${label}`;
    const count = (counts.get(name) ?? 0) + 1;
    counts.set(name, count);
    log("info", [`${name}: ${count}`]);
  },
  countReset(label = "default") {
    const name = `${label}`;
    if (counts.has(name)) counts.set(name, 0);
    else log("warn", [`console.countReset: no count named ${name}`]);
  },
  time(label = "default") {
    const name = `${label}`;
    if (timers.has(name)) log("warn", [`console.time: the timer ${name} is running already`]);
    else timers.set(name, native.now());
  },
  timeLog(label = "default", ...data) {
    const name = `${label}`;
    if (!timers.has(name)) {
      log("warn", [`console.timeLog: no timer named ${name}`]);
      return;
    }
    const line = [elapsed(name)];
    for (let i = 0; i < data.length; i++) line[i + 1] = data[i];
    log("info", line);
  },
  timeEnd(label = "default") {
    const name = `${label}`;
    if (!timers.has(name)) {
      log("warn", [`console.timeEnd: no timer named ${name}`]);
      return;
    }
    log("info", [elapsed(name)]);
    timers.delete(name);
  },
};
