// Tool renderers and the tool views they draw. A plugin registers renderers for tool names or kinds; when the kernel
// asks it to draw a tool call under a key, the first matching renderer draws it into a tool view, which is rendered
// and patched like any view (same id counter, retained tree, handlers, resyncs) and keeps its id for that key until
// the kernel releases it. Tool views follow nothing: they are drawn again only when asked for again or resynced.
import { ArrayPrototypePush } from "./intrinsics.js";
import { native } from "./natives.js";
import { mirrors, registry, self } from "./state.js";
import { member } from "./errors.js";
import { notifications, requests } from "./dispatch.js";
import { toolView } from "./ui.js";
import { copyJson } from "./mirrors.js";

/** `api.toolRenderer(def)`: registers a renderer; it stays until the plugin unloads. */
export function toolRenderer(def) {
  ArrayPrototypePush(registry.toolRenderers, def);
  native.changed("tool_renderers");
}

function given(value) {
  return value !== undefined && value !== null;
}

/** Whether a renderer (one of ours, or a mirror's entry) draws this call: by its tool name, or by its kind. */
function matches(renderer, call) {
  const name = member(renderer, "name");
  if (given(name) && name === member(call, "name")) return true;
  const kind = member(renderer, "kind");
  return given(kind) && kind === member(call, "kind");
}

function firstMatch(renderers, call) {
  for (let i = 0; i < renderers.length; i++) if (matches(renderers[i], call)) return renderers[i];
  return undefined;
}

/** The tool view with this view id, or undefined; found for events and resyncs like a view. */
export function toolViewById(viewId) {
  for (const entry of registry.toolViews.values()) if (entry.id === viewId) return entry;
  return undefined;
}

/** "ui/tool_render": draws the call into the tool view of its key; `view` is its id, null when nothing matches. */
function toolRender(params) {
  const call = member(params, "call");
  const renderer = firstMatch(registry.toolRenderers, call);
  if (renderer === undefined) return { view: null };
  const key = member(params, "key");
  let entry = registry.toolViews.get(key);
  if (entry === undefined) {
    entry = { id: registry.nextView++, key, state: {}, retained: null, call: undefined, render: null };
    registry.toolViews.set(key, entry);
  }
  entry.call = call;
  // A tool renderer gets the call alone, not a view's render context.
  entry.render = () => renderer.render(entry.call);
  native.markDirty(entry.id);
  return { view: entry.id };
}

/** Every plugin's tool renderers as the kernel last pushed them; before any push, this plugin's own. */
export function toolRenderers() {
  const list = [];
  if (mirrors.toolRenderers !== null) {
    for (let i = 0; i < mirrors.toolRenderers.length; i++) {
      ArrayPrototypePush(list, copyJson(mirrors.toolRenderers[i]));
    }
    return list;
  }
  for (let i = 0; i < registry.toolRenderers.length; i++) {
    const renderer = registry.toolRenderers[i];
    ArrayPrototypePush(list, {
      plugin: self.plugin,
      name: member(renderer, "name") ?? null,
      kind: member(renderer, "kind") ?? null,
    });
  }
  return list;
}

/** `api.renderTool(call)`: a "tool_view" element for the call when some plugin's renderer draws it, else null. */
export function renderTool(call) {
  // This plugin's own renderers match a call exactly as their entries in the list would.
  const renderers = mirrors.toolRenderers ?? registry.toolRenderers;
  return firstMatch(renderers, call) === undefined ? null : toolView({ call });
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [["ui/tool_render", toolRender]],
  notifications: [
    [
      "ui/tool_release",
      (params) => {
        registry.toolViews.delete(member(params, "key"));
      },
    ],
  ],
};
