// Error stacks as V8 keeps them, which libraries written for Node.js rely on. The engine keeps an error's stack behind
// an accessor on Error.prototype, with the frames alone; effect compares errors member by member, prototype members
// included, so two equal errors made at different places would differ by their stacks, and it reads a stack's first
// line as the error's name and message. So here, as under V8:
// - `stack` is an own member of each error, not enumerable, and Error.prototype has none;
// - its text is "<name>: <message>" (read when `stack` is first read), then the frames, one "    at ..." line each,
//   written exactly as the engine writes them.
// The engine hands every new error's call sites to the function in `Error.prepareStackTrace` while it makes the error;
// the glue keeps that hook for itself and shows plugins an `Error.prepareStackTrace` of their own, which it calls
// when they set one. Descriptions of errors in logs take the frames alone (`framesOf`), as they always have.

import {
  DOMException,
  Error,
  ObjectDefineProperty,
  ObjectGetOwnPropertyDescriptor,
  ObjectGetPrototypeOf,
  ObjectPrototypeIsPrototypeOf,
  ReflectApply,
  SafeWeakMap,
  String,
  StringPrototypeSlice,
  defineHidden,
  hasOwn,
} from "./intrinsics.js";

const ErrorIsError = Error.isError;
const DOMExceptionPrototype = DOMException.prototype;

const engineStack = ObjectGetOwnPropertyDescriptor(Error.prototype, "stack");
const engineHook = ObjectGetOwnPropertyDescriptor(Error, "prepareStackTrace");
const engineCapture = Error.captureStackTrace;

function setEngineHook(fn) {
  ReflectApply(engineHook.set, Error, [fn]);
}

// The call sites' methods, taken from a call site of the glue's own before any plugin code runs.
const callSitePrototype = (() => {
  setEngineHook((error, sites) => sites);
  const sites = ReflectApply(engineStack.get, new Error(), []);
  setEngineHook(undefined);
  return ObjectGetPrototypeOf(sites[0]);
})();
const CallSite = {
  getFileName: callSitePrototype.getFileName,
  getFunction: callSitePrototype.getFunction,
  getFunctionName: callSitePrototype.getFunctionName,
  getLineNumber: callSitePrototype.getLineNumber,
  getColumnNumber: callSitePrototype.getColumnNumber,
  isNative: callSitePrototype.isNative,
};

function site(method, callSite) {
  return ReflectApply(CallSite[method], callSite, []);
}

/** Error -> { sites, frames, text }: the call sites until the frames are written, then the frames and the text. */
const stacks = new SafeWeakMap();

/** The hook the engine calls with each new error (or the target of `Error.captureStackTrace`) and its call sites. */
let pluginHook;

/** One frame as the engine writes it: "    at <function> (<file>:<line>:<column>)". */
function frameLine(callSite) {
  const file = site("getFileName", callSite);
  const line = site("getLineNumber", callSite);
  const position = line === null ? "" : `:${line}:${site("getColumnNumber", callSite)}`;
  // The position of a syntax error, which no function holds.
  if (site("getFunction", callSite) === null) return `    at ${file}${position}\n`;
  const name = site("getFunctionName", callSite) ?? "<anonymous>";
  if (site("isNative", callSite)) return `    at ${name} (native)\n`;
  return `    at ${name} (${file ?? "<null>"}${position})\n`;
}

function framesOfRecord(record) {
  if (record.frames === undefined) {
    let frames = "";
    const sites = record.sites;
    for (let i = 0; i < sites.length; i++) frames += frameLine(sites[i]);
    record.frames = frames;
    record.sites = undefined;
  }
  return record.frames;
}

/** What V8 puts at the head of a stack: the name and the message as Error.prototype.toString joins them. */
function headOf(error) {
  const name = error.name === undefined ? "Error" : String(error.name);
  const message = error.message === undefined ? "" : String(error.message);
  if (name === "") return message;
  if (message === "") return name;
  return `${name}: ${message}`;
}

function readStack() {
  const record = stacks.get(this);
  if (record === undefined) return undefined;
  if (record.text === undefined) {
    const frames = framesOfRecord(record);
    // V8 ends the text with the last frame, without a line break.
    record.text = frames === "" ? headOf(this) : `${headOf(this)}\n${StringPrototypeSlice(frames, 0, -1)}`;
  }
  return record.text;
}

function writeStack(value) {
  stacks.delete(this);
  defineHidden(this, "stack", value);
}

function defineStack(target, sites) {
  stacks.set(target, { sites, frames: undefined, text: undefined });
  ObjectDefineProperty(target, "stack", { get: readStack, set: writeStack, enumerable: false, configurable: true });
}

/** Whether the engine makes a stack for `value` when it makes it: an Error, or a DOMException. */
function isError(value) {
  return ErrorIsError(value) || ObjectPrototypeIsPrototypeOf(DOMExceptionPrototype, value);
}

/** The target of the `Error.captureStackTrace` under way. */
let capturing;

// The engine also calls the hook while a thrown value unwinds the stack, with that value and the frames left, until
// the hook gives something other than undefined: only a new error without a stack yet, or the target of
// `Error.captureStackTrace`, is given one. An own `stack` member keeps the engine from storing a stack of its own;
// the null returned only ends the engine's calls for that throw (`Error.captureStackTrace` sets it as the member).
function engineHookFn(target, sites) {
  if (target !== capturing && !(isError(target) && !hasOwn(target, "stack"))) return null;
  if (typeof pluginHook === "function") {
    const value = ReflectApply(pluginHook, Error, [target, sites]);
    defineHidden(target, "stack", value);
    return value;
  }
  defineStack(target, sites);
  return null;
}

/** Error.captureStackTrace(target, fn): `target.stack` as a new error's would be, from below `fn` (or this call). */
function captureStackTrace(target, fn) {
  capturing = target;
  try {
    ReflectApply(engineCapture, Error, [target, typeof fn === "function" ? fn : captureStackTrace]);
  } finally {
    capturing = undefined;
  }
  // The engine has put the hook's null in place of the member the hook defined: put it back.
  const record = stacks.get(target);
  if (record !== undefined) {
    ObjectDefineProperty(target, "stack", { get: readStack, set: writeStack, enumerable: false, configurable: true });
  }
}

/**
 * The frames of an error's stack as the engine writes them, one "    at ..." line each, for descriptions; the `stack`
 * member itself when the plugin replaced it, or when the error has no stack of the glue's making.
 */
export function framesOf(error) {
  const record = stacks.get(error);
  return record === undefined ? error.stack : framesOfRecord(record);
}

setEngineHook(engineHookFn);
delete Error.prototype.stack;
ObjectDefineProperty(Error, "prepareStackTrace", {
  get: () => pluginHook,
  set: (fn) => {
    pluginHook = fn;
  },
  enumerable: false,
  configurable: true,
});
defineHidden(Error, "captureStackTrace", captureStackTrace);
