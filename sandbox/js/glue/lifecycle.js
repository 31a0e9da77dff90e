// The glue's side of its contract with the runtime: the entry points on `__glue`, and the order of work at configure,
// activate, unload, reload and release. The runtime calls one entry point at a time on the plugin's thread; structured
// arguments and results are JSON texts through the kept `parse` and `stringify`. An exception thrown here reaches the
// runtime, which logs it; a failing plugin callback is reported by the glue itself and never stops the work under way.

import { hasOwn, native, parse, stringify } from "./natives.js";
import {
  self,
  registry,
  current,
  settingsListeners,
  watchers,
  emptyHooks,
  markViews,
} from "./state.js";
import { parts } from "./parts.js";
import { request } from "./rpc.js";
import { receive } from "./dispatch.js";
import { guard, isThenable, report } from "./log.js";
import { clearAllTimers, fire } from "./timers.js";
import { findView } from "./views.js";

/** The kinds `release` announces, in order: every list the kernel keeps for the plugin but "agents". */
const RELEASED_KINDS = ["views", "commands", "slash", "tool_renderers", "tools", "mentions", "palette"];

// ---- Disposers --------------------------------------------------------------------------------------------------

/** api.onUnload(fn): runs fn at the next unload; returns a function that takes it back (twice is harmless). */
export function onUnload(fn) {
  if (typeof fn !== "function") throw new TypeError("onUnload takes a function");
  const entry = { fn };
  const list = current.disposers;
  list.push(entry);
  return () => {
    const at = list.indexOf(entry);
    if (at !== -1) list.splice(at, 1);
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
    Promise.resolve(result).then(adopt, (error) => report("activate", error));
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
  self.permissions = new Set(self.grants.map((grant) => grant.split(":")[0]));
  self.dataDir = typeof config.dataDir === "string" ? config.dataDir : null;
  self.commands = Array.isArray(config.commands) ? new Set(config.commands) : null;
  self.settings = config.settings !== null && typeof config.settings === "object" ? config.settings : {};
  // View ids start above the base the kernel gives this load and never go down, also across reloads.
  registry.nextView = Math.max(registry.nextView, (config.viewBase ?? 0) + 1);
}

function activate(ns) {
  if (typeof ns.activate !== "function") throw new Error(`plugin ${self.plugin} has no activate export`);
  current.api = parts.makeApi();
  // Subscribed before the plugin's activate runs, so an event that follows its first synchronous calls is not missed.
  if (!current.subscribed) {
    current.subscribed = true;
    request("host/events.subscribe", {}).then(undefined, (error) => report("subscribing to host events", error));
  }
  adoptDisposer(ns.activate(current.api));
}

function settingsView(ns) {
  const render = typeof ns.render === "function" ? ns.render : ns.default;
  if (typeof render !== "function") throw new Error("a settings view exports render(ctx)");
  parts.slot("settings", (ctx) => render(ctx, current.api), { key: "settings", on: ["app_state"] });
}

function unload(reloading) {
  const info = { reloading: Boolean(reloading) };
  const disposers = current.disposers;
  current.disposers = [];
  current.unloads += 1;
  current.lastUnload = info;
  // Newest first; one registered meanwhile waits in the new list for the next unload.
  for (let i = disposers.length - 1; i >= 0; i--) dispose(disposers[i].fn, info);

  if (info.reloading) {
    // The old code's handlers go; the tree the kernel holds stays, for the new code's first render to diff against.
    for (const view of registry.views.values()) {
      if (view.retained) view.retained.handlers = new Map();
      registry.reserved.push({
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
  for (const kind of RELEASED_KINDS) native.changed(kind);
  markViews(() => true);
}

function message(json) {
  return receive(parse(json));
}

function appState(json) {
  parts.setAppState(json);
  markViews((view) => view.on.length === 0 || view.on.includes("app_state") || view.on.includes("*"));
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
    [...registry.views.values()]
      .map((view) => ({
        id: view.id,
        slot: view.slot,
        on: view.on,
        order: view.order,
        title: view.title ?? null,
        flyout: view.flyout ?? null,
      }))
      .sort(byOrderThenId),
  commands: () =>
    [...registry.commands.values()].map((command) => ({ id: command.id, title: command.title ?? command.id })),
  slash: () =>
    [...registry.slash.values()].map((slash) => ({
      name: slash.name,
      description: slash.description ?? "",
      inputHint: slash.inputHint ?? null,
    })),
  tool_renderers: () =>
    registry.toolRenderers.map((renderer) => ({ name: renderer.name ?? null, kind: renderer.kind ?? null })),
  mentions: () => registry.mentions,
  palette: () =>
    [...registry.palette.values()].map((mode) => ({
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
export const glue = Object.freeze({
  configure,
  settingsView,
  activate,
  unload,
  release,
  message,
  appState,
  render,
  list,
  timer: fire,
  settled,
});
