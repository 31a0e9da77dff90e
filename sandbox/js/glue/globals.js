// The web globals a plugin may expect, installed as plain assignments: a plugin may replace any of them, while the
// glue's own code keeps using its private functions.

import { DateNow, ObjectAssign } from "./intrinsics.js";
import { native } from "./natives.js";
import { setTimeout, setInterval, clearTimer, queueMicrotask } from "./timers.js";
import { TextEncoder, TextDecoder } from "./encoding.js";
import { btoa, atob } from "./base64.js";
import { AbortController, AbortSignal } from "./abort.js";
import { crypto } from "./crypto.js";
import { structuredClone } from "./clone.js";
import { console } from "./console.js";
import { Headers } from "./headers.js";
import { installLazyGlobals } from "./lazy.js";
import "./locale.js";

const performance = {
  now: () => native.now(),
  // Wall-clock milliseconds at which the runtime's count started.
  timeOrigin: DateNow() - native.now(),
};

ObjectAssign(globalThis, {
  setTimeout,
  setInterval,
  clearTimeout: clearTimer,
  clearInterval: clearTimer,
  queueMicrotask,
  performance,
  TextEncoder,
  TextDecoder,
  btoa,
  atob,
  AbortSignal,
  AbortController,
  crypto,
  structuredClone,
  console,
  Headers,
});

installLazyGlobals("url", ["URL", "URLSearchParams"]);
installLazyGlobals("intl", ["Intl"]);
