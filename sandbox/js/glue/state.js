// The records the glue keeps for its one plugin: who it is (`self`), what it registered (`registry`), what other
// plugins registered as the kernel last pushed it (`mirrors`), and the lifecycle's own module state (`current`).
// One plugin lives in one context, so these are plain module-level objects; nothing here is shared with another plugin.

import { SafeMap, SafeSet } from "./intrinsics.js";
import { native } from "./natives.js";

/** Who this plugin is; set by `configure`, read everywhere. */
export const self = {
  plugin: "",
  id: "",
  grants: [],
  permissions: new SafeSet(),
  dataDir: null,
  commands: null,
  settings: {},
};

/** The four hook lists, fresh. */
export function emptyHooks() {
  return { before_prompt: [], after_turn: [], tool_call: [], tool_approval: [] };
}

/** Where a pending request's entry holds the settlers of its promise. */
export const RESOLVE = 0;
export const REJECT = 1;

/**
 * What the plugin registered. `unload` empties every table except `pendingHost`, `cancelled`, `reserved` (kept on a
 * reload) and the two counters, which are never reset so that no id is handed out twice in one context.
 */
export const registry = {
  views: new SafeMap(), // view id -> view record
  toolViews: new SafeMap(), // kernel key -> tool view entry
  appListeners: new SafeSet(),
  listeners: [], // { event, fn }
  commands: new SafeMap(),
  slash: new SafeMap(),
  toolRenderers: [],
  tools: new SafeMap(),
  hooks: emptyHooks(),
  agents: new SafeMap(),
  subagentTypes: new SafeMap(),
  mentions: [],
  palette: new SafeMap(),
  pendingHost: new SafeMap(), // request id -> [resolve, reject] (at RESOLVE and REJECT)
  cancelled: new SafeSet(), // request ids given up whose answer has not come yet
  reserved: [], // { id, slot, key, state, retained } of the code before a reload
  services: { provided: new SafeMap(), clients: new SafeMap(), calls: new SafeMap() },
  nextView: 1,
  nextRpc: 1,
};

/** Every plugin's slash commands, tool renderers and mentions as the kernel last pushed them; null until then. */
export const mirrors = { slash: null, toolRenderers: null, mentions: null };

/** The lifecycle's module state. */
export const current = {
  appStateJson: "{}",
  api: null, // the API object of the latest activation
  subscribed: false, // whether this load has asked the kernel for host events
  disposers: [], // { fn }, run newest first at unload
  unloads: 0,
  lastUnload: { reloading: false },
};

/** The read streams the kernel feeds now, by stream id; an unload leaves it alone. */
export const streams = new SafeMap();

// The ids of the streams closed most recently, so that data the kernel still sends for one is dropped instead of
// opening it again. Only the latest are kept: the kernel stops feeding a closed stream soon after it hears of it.
const CLOSED_KEPT = 1024;
const closedStreams = new SafeSet();

/** Takes a stream out of the table and remembers it as closed. */
export function forgetStream(id) {
  streams.delete(id);
  closedStreams.delete(id);
  closedStreams.add(id);
  if (closedStreams.size > CLOSED_KEPT) closedStreams.delete(closedStreams.values().next().value);
}

/** Whether a stream id was closed lately; naming it again in an answer (`reopened`) opens it anew. */
export function isClosedStream(id) {
  return closedStreams.has(id);
}

/** Forgets that a stream id was closed: an answer names it for a new stream. */
export function reopenStream(id) {
  closedStreams.delete(id);
}

/** The file watches, by the kernel's watch id; emptied by unload. */
export const watchers = new SafeMap();

/** The settings listeners; the same function may be in it more than once. Emptied by unload. */
export const settingsListeners = [];

/** Marks dirty every registered view for which `wants(view)` holds, in registration order (not the tool views). */
export function markViews(wants) {
  for (const view of registry.views.values()) {
    if (wants(view)) native.markDirty(view.id);
  }
}

/**
 * Enters `def` under `key` in one of the registry's tables and announces the change of `kind`. Gives back the function
 * that takes exactly this def out again, announcing it, and tells whether it did: once another def took the key, or an
 * unload emptied the table, it does nothing.
 */
export function enter(table, key, def, kind) {
  table.set(key, def);
  native.changed(kind);
  return () => {
    if (table.get(key) !== def) return false;
    table.delete(key);
    native.changed(kind);
    return true;
  };
}
