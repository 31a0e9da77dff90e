// The API object handed to the plugin's `activate`, made anew at every activation. Its members are
// listed in a fixed order; each family of the plugin API adds its members at its place in that order.
import {
  ArrayPrototypeIndexOf,
  ArrayPrototypePush,
  ArrayPrototypeSplice,
  ObjectFreeze,
  Promise,
  String,
} from "./intrinsics.js";
import { registry, self } from "./state.js";
import { hostNamespace, notify, request } from "./rpc.js";
import { onUnload } from "./lifecycle.js";
import { setTimeout } from "./timers.js";
import { makeApp } from "./appstate.js";
import { ui } from "./ui.js";
import { slot } from "./views.js";
import { fsApi } from "./fs.js";
import { netApi } from "./net.js";
import { processApi, envApi } from "./process.js";
import { command, makePalette, runSlash, slash, slashCommands } from "./commands.js";
import { renderTool, toolRenderer, toolRenderers } from "./toolviews.js";
import { makeContext, makeSettings } from "./settings.js";
import { makeMentions } from "./mentions.js";
import { makeServices } from "./services.js";
import { makeTools } from "./tools.js";
import { makeHooks } from "./hooks.js";
import { makeAgents } from "./agents.js";
import { makeModels, makeSubagents } from "./models.js";

// The generated namespaces of the raw `host` facade: each member sends "host/<namespace>.<snake_case>".
const HOST_NAMESPACES = [
  ["workspaces", ["list", "add", "remove", "setColor"]],
  [
    "chats",
    [
      "list",
      "create",
      "transcript",
      "send",
      "cancel",
      "cancelTask",
      "respondQuestion",
      "update",
      "delete",
      "setOption",
      "options",
      "commands",
      "skills",
      "checkpoints",
      "restoreCheckpoint",
      "import",
      "loadHistory",
      "compact",
      "fork",
      "editMessage",
      "checkpointCoverage",
      "turnChanges",
    ],
  ],
  ["inputs", ["list", "enqueue", "update", "dispatch", "policy"]],
  ["agents", ["list", "all", "setEnabled", "authenticate", "logout", "options", "update", "refreshUsage"]],
  ["fs", ["read", "write", "search"]],
  ["git", ["status", "diff", "run", "watch"]],
  ["tools", ["list", "call"]],
  ["storage", ["get", "set"]],
  ["settings", ["get", "update"]],
  ["updates", ["status", "check", "applyPlugins", "installApp"]],
  ["plugins", ["list", "requestEnable", "setEnabled", "revoke", "reload"]],
  ["security", ["pending"]],
];

/** The raw request facade: any method, kernel-level calls, and the generated namespaces. */
export function makeHost() {
  const host = {
    call: (method, params, options) => request(method, params, options),
    kernel: (method, params, options) => request("kernel/" + method, params, options),
    ui: {
      notify: (message, level) => request("host/ui.notify", { message, level }),
      context: () => request("host/ui.context", {}),
    },
  };
  for (let i = 0; i < HOST_NAMESPACES.length; i++) {
    const namespace = HOST_NAMESPACES[i];
    host[namespace[0]] = hostNamespace(namespace[0], namespace[1]);
  }
  return host;
}

/** `api.on`: listens to host events by name, or to all of them with "*". */
export function onHostEvent(event, fn) {
  const entry = { event, fn };
  ArrayPrototypePush(registry.listeners, entry);
  return () => {
    const at = ArrayPrototypeIndexOf(registry.listeners, entry);
    if (at !== -1) ArrayPrototypeSplice(registry.listeners, at, 1);
  };
}

function uiRequest(kind, params) {
  notify("ui/request", { kind, params });
}

/** A promise that resolves after `ms` milliseconds. */
export function sleep(ms) {
  return new Promise((resolve) => {
    setTimeout(() => resolve(), ms);
  });
}

/** The API object of one activation; `plugin`, `id` and `paths` are read from the configuration now. */
export function makeApi() {
  return {
    plugin: self.plugin,
    id: self.id,
    ui,
    host: makeHost(),
    app: makeApp(),
    notify: (message, level) => uiRequest("notify", { message, level }),
    focus: (id) => uiRequest("focus", { id }),
    openUrl: (url) => request("kernel/open_url", { url: url === null || url === undefined ? "" : String(url) }),
    pickFolder: () => request("kernel/pick_folder", {}),
    sleep,
    pickImages: () => request("kernel/pick_images", {}),
    attachImage: (path) => request("kernel/attach_image", { path }),
    attachImageData: (data, name) => request("kernel/attach_image", { data, name }),
    imageData: (id) => request("kernel/image_data", { id }),
    forgetImage: (id) => request("kernel/forget_image", { id }),
    slashCommands,
    runSlash,
    toolRenderers,
    renderTool,
    slot,
    onUnload,
    on: onHostEvent,
    command,
    settings: makeSettings(),
    context: makeContext(),
    palette: makePalette(),
    slash,
    toolRenderer,
    tools: makeTools(),
    hooks: makeHooks(),
    agents: makeAgents(),
    models: makeModels(),
    subagents: makeSubagents(),
    mentions: makeMentions(),
    paths: ObjectFreeze({ data: self.dataDir }),
    services: makeServices(),
    fs: fsApi(),
    net: netApi(),
    process: processApi(),
    env: envApi(),
  };
}
