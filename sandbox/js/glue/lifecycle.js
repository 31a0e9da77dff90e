// The glue's side of its contract with the runtime: the entry points on `__glue`, and the order of work at configure,
// activate, unload, reload and release. The runtime calls one entry point at a time on the plugin's thread; structured
// arguments and results are JSON texts through the kept `parse` and `stringify`. An exception thrown here reaches the
// runtime, which logs it; a failing plugin callback is reported by the glue itself and never stops the work under way.

import {
  ArrayIsArray,
  ArrayPrototypeIncludes,
  ArrayPrototypeIndexOf,
  ArrayPrototypeMap,
  ArrayPrototypePush,
  ArrayPrototypeSort,
  ArrayPrototypeSplice,
  Error,
  MathMax,
  ObjectFreeze,
  PromisePrototypeThen,
  PromiseResolve,
  SafeMap,
  SafeSet,
  StringPrototypeIndexOf,
  StringPrototypeSlice,
  TypeError,
  hasOwn,
} from "./intrinsics.js";
import { native, parse, stringify } from "./natives.js";
import { CHANGE_KINDS, MESSAGE_HANDLED } from "./contract.js";
import { self, registry, current, settingsListeners, watchers, emptyHooks, markViews } from "./state.js";
import { parts } from "./parts.js";
import { request } from "./rpc.js";
import { receive, receiveDigested, settleResult } from "./dispatch.js";
import { guard, isThenable, report } from "./log.js";
import { clearAllTimers, fire } from "./timers.js";
import { findView } from "./views.js";
import { receiveBytes } from "./streams.js";

/** The kinds `release` announces, in order: every kind but "agents". */
const RELEASED_KINDS = [];
for (let i = 0; i < CHANGE_KINDS.length; i++) {
  if (CHANGE_KINDS[i].kind !== "agents") ArrayPrototypePush(RELEASED_KINDS, CHANGE_KINDS[i].kind);
}

// ---- Disposers --------------------------------------------------------------------------------------------------

/** api.onUnload(fn): runs fn at the next unload; returns a function that takes it back (twice is harmless). */
export function onUnload(fn) {
  if (typeof fn !== "function") throw new TypeError("onUnload takes a function");
  const entry = { fn };
  const list = current.disposers;
  ArrayPrototypePush(list, entry);
  return () => {
    const at = ArrayPrototypeIndexOf(list, entry);
    if (at !== -1) ArrayPrototypeSplice(list, at, 1);
  };
}

/** Runs one disposer with the unload's information; a throw or a rejection is reported, nothing is awaited. */
export function dispose(fn, info) {
  guard("an unload handler", fn, undefined, [info]);
}

/**
 * Takes what the plugin's `activate` returned: a function (or a promise of one) runs at the next unload, or at once
 * when the code was unloaded before an asynchronous `activate` finished.
 */
export function adoptDisposer(result) {
  const unloadsAtActivation = current.unloads;
  const adopt = (fn) => {
    if (typeof fn !== "function") return;
    if (current.unloads === unloadsAtActivation) onUnload(fn);
    else dispose(fn, current.lastUnload);
  };
  if (isThenable(result)) {
    PromisePrototypeThen(PromiseResolve(result), adopt, (error) => report("activate", error));
  } else {
    adopt(result);
  }
}

// ---- Entry points -------------------------------------------------------------------------------------------------

function configure(json) {
  const config = parse(json);
  self.plugin = config.plugin;
  self.id = config.id;
  self.grants = config.grants ?? [];
  self.permissions = setOf(ArrayPrototypeMap(self.grants, permissionOf));
  self.dataDir = typeof config.dataDir === "string" ? config.dataDir : null;
  self.commands = ArrayIsArray(config.commands) ? setOf(config.commands) : null;
  self.settings = config.settings !== null && typeof config.settings === "object" ? config.settings : {};
  // View ids start above the base the kernel gives this load and never go down, also across reloads.
  registry.nextView = MathMax(registry.nextView, (config.viewBase ?? 0) + 1);
}

/** The permission part of a grant: the text before its first ":". */
function permissionOf(grant) {
  const colon = StringPrototypeIndexOf(grant, ":");
  return colon === -1 ? grant : StringPrototypeSlice(grant, 0, colon);
}

function setOf(list) {
  const set = new SafeSet();
  for (let i = 0; i < list.length; i++) set.add(list[i]);
  return set;
}

function activate(ns) {
  if (typeof ns.activate !== "function") throw new Error(`plugin ${self.plugin} has no activate export`);
  current.api = parts.makeApi();
  // Subscribed before the plugin's activate runs, so an event that follows its first synchronous calls is not missed.
  if (!current.subscribed) {
    current.subscribed = true;
    PromisePrototypeThen(request("host/events.subscribe", {}), undefined, (error) =>
      report("subscribing to host events", error),
    );
  }
  adoptDisposer(ns.activate(current.api));
}

function settingsView(ns) {
  const render = typeof ns.render === "function" ? ns.render : ns.default;
  if (typeof render !== "function") throw new Error("a settings view exports render(ctx)");
  parts.slot("settings", (ctx) => render(ctx, current.api), { key: "settings", on: ["app_state"] });
}

function unload(reloading) {
  const info = { reloading: !!reloading };
  const disposers = current.disposers;
  current.disposers = [];
  current.unloads += 1;
  current.lastUnload = info;
  // Newest first; one registered meanwhile waits in the new list for the next unload.
  for (let i = disposers.length - 1; i >= 0; i--) dispose(disposers[i].fn, info);

  if (info.reloading) {
    // The old code's handlers go; the tree the kernel holds stays, for the new code's first render to diff against.
    for (const view of registry.views.values()) {
      if (view.retained) view.retained.handlers = new SafeMap();
      ArrayPrototypePush(registry.reserved, {
        id: view.id,
        slot: view.slot,
        key: view.key,
        state: view.state,
        retained: view.retained,
      });
    }
  } else {
    registry.reserved.length = 0;
  }

  registry.views.clear();
  registry.toolViews.clear();
  registry.listeners.length = 0;
  registry.appListeners.clear();
  registry.commands.clear();
  registry.slash.clear();
  registry.toolRenderers.length = 0;
  registry.tools.clear();
  registry.hooks = emptyHooks();
  registry.agents.clear();
  registry.subagentTypes.clear();
  registry.services.provided.clear();
  registry.services.clients.clear();
  registry.services.calls.clear();
  registry.mentions.length = 0;
  registry.palette.clear();
  settingsListeners.length = 0;
  clearAllTimers();
  watchers.clear();
  // The kernel's end of the subscription belongs to this load's connection; a reload comes back on a new one.
  current.subscribed = false;
}

function release() {
  registry.reserved.length = 0;
  for (let i = 0; i < RELEASED_KINDS.length; i++) native.changed(RELEASED_KINDS[i]);
  markViews(() => true);
}

function message(json) {
  return receive(parse(json));
}

// A request or notification the runtime found in the plain shape: its method, its id (undefined for a notification)
// and its params, read by the runtime (undefined when absent or null). For a "stream/data" chunk of base64 the runtime
// has decoded the bytes already: `bytes`, with the other members as the params.
function digested(method, id, params, bytes) {
  if (bytes !== undefined) {
    receiveBytes(params, bytes);
    return MESSAGE_HANDLED;
  }
  return receiveDigested(method, id, params ?? {});
}

// A result answer the runtime found in the plain shape: its id and its result, read by the runtime (undefined when
// null).
function answered(id, result) {
  settleResult(id, result ?? null);
  return MESSAGE_HANDLED;
}

function appState(json) {
  parts.setAppState(json);
  markViews(
    (view) =>
      view.on.length === 0 || ArrayPrototypeIncludes(view.on, "app_state") || ArrayPrototypeIncludes(view.on, "*"),
  );
}

function render(viewId, commit) {
  const view = findView(viewId);
  if (view === undefined) return undefined;
  const element = parts.renderElement(view, viewId);
  // While a reload is in progress the new code renders, so what it loads gets requested, but nothing is sent.
  if (!commit) return "";
  return parts.patchView(view, viewId, element);
}

function byOrderThenId(a, b) {
  if (a.order < b.order) return -1;
  if (a.order > b.order) return 1;
  return a.id - b.id;
}

const LISTS = {
  views: () =>
    ArrayPrototypeSort(
      ArrayPrototypeMap([...registry.views.values()], (view) => ({
        id: view.id,
        slot: view.slot,
        on: view.on,
        order: view.order,
        title: view.title ?? null,
        flyout: view.flyout ?? null,
      })),
      byOrderThenId,
    ),
  commands: () =>
    ArrayPrototypeMap([...registry.commands.values()], (command) => ({
      id: command.id,
      title: command.title ?? command.id,
    })),
  slash: () =>
    ArrayPrototypeMap([...registry.slash.values()], (slash) => ({
      name: slash.name,
      description: slash.description ?? "",
      inputHint: slash.inputHint ?? null,
    })),
  tool_renderers: () =>
    ArrayPrototypeMap(registry.toolRenderers, (renderer) => ({
      name: renderer.name ?? null,
      kind: renderer.kind ?? null,
    })),
  mentions: () => registry.mentions,
  palette: () =>
    ArrayPrototypeMap([...registry.palette.values()], (mode) => ({
      id: mode.id,
      prefix: mode.prefix ?? null,
      title: mode.title ?? null,
    })),
};

function list(kind) {
  return hasOwn(LISTS, kind) ? stringify(LISTS[kind]()) : "[]";
}

function settled() {
  return registry.pendingHost.size === 0;
}

/** The entry points the runtime takes off the global object and calls for the rest of the plugin's life. */
export const glue = ObjectFreeze({
  configure,
  settingsView,
  activate,
  unload,
  release,
  message,
  digested,
  answered,
  appState,
  render,
  list,
  timer: fire,
  settled,
});
