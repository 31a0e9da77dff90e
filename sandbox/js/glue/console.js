// The plugin's console: every call sends one "host/log" entry at once, its arguments described and joined by blanks.

import { log } from "./log.js";

/** The global `console`. */
export const console = {
  log: (...args) => log("info", args),
  info: (...args) => log("info", args),
  warn: (...args) => log("warn", args),
  error: (...args) => log("error", args),
  debug: (...args) => log("debug", args),
};
