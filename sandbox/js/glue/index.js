// The module "tandril": the glue. Evaluated once in each plugin's context before any of the plugin's code, it
// captures the built-ins it relies on (intrinsics.js, imported first), takes the natives off the global object
// (natives.js), installs the web globals, and hands the runtime its entry points as `globalThis.__glue`, which the
// runtime takes off the global object in turn. The wiring of the parts is all here: the members of `parts` through
// which the lifecycle and the JSON-RPC layer reach the later parts, and the kernel's methods each part answers.

import { ObjectAssign } from "./intrinsics.js";
import "./natives.js";
import "./globals.js";
import { glue } from "./lifecycle.js";
import { parts } from "./parts.js";
import { notifications, requests } from "./dispatch.js";
import { patchView } from "./tree.js";
import { slot, renderElement, methods as views } from "./views.js";
import { setAppState } from "./appstate.js";
import { makeApi } from "./api.js";
import { methods as mirrors } from "./mirrors.js";
import { methods as commands } from "./commands.js";
import { methods as toolViews } from "./toolviews.js";
import { methods as settings } from "./settings.js";
import { methods as services } from "./services.js";
import { methods as calls } from "./calls.js";
import { methods as tools } from "./tools.js";
import { methods as hooks } from "./hooks.js";
import { callAgent, methods as agents } from "./agents.js";
import { methods as subagents } from "./subagents.js";
import { methods as models } from "./models.js";
import { methods as fs } from "./fs.js";
import { methods as streams } from "./streams.js";
import { methods as processes } from "./process.js";

export { ui, h, html } from "./ui.js";

ObjectAssign(parts, { makeApi, setAppState, slot, renderElement, patchView, agentRequest: callAgent });

/** Enters a list of [method, handler] pairs in one of the JSON-RPC layer's tables. */
function enterMethods(table, list) {
  if (list === undefined) return;
  for (let i = 0; i < list.length; i++) table.set(list[i][0], list[i][1]);
}

const answering = [
  views,
  mirrors,
  commands,
  toolViews,
  settings,
  services,
  calls,
  tools,
  hooks,
  agents,
  subagents,
  models,
  fs,
  streams,
  processes,
];
for (let i = 0; i < answering.length; i++) {
  enterMethods(requests, answering[i].requests);
  enterMethods(notifications, answering[i].notifications);
}

globalThis.__glue = glue;
