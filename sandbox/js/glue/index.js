// The module "tandril": the glue. Evaluated once in each plugin's context before any of the plugin's code, it
// captures the built-ins it relies on (intrinsics.js, imported first), takes the natives off the global object
// (natives.js), installs the web globals, and hands the runtime its entry points as `globalThis.__glue`, which the
// runtime takes off the global object in turn. Every part of the glue is imported here, so each has filled its
// members of `parts` and its methods of the JSON-RPC tables before the plugin runs.

import "./intrinsics.js";
import "./natives.js";
import "./stacks.js";
import "./globals.js";
import { glue } from "./lifecycle.js";
import "./tree.js";
import "./views.js";
import "./appstate.js";
import "./api.js";
import "./mirrors.js";
import "./commands.js";
import "./toolviews.js";
import "./settings.js";
import "./services.js";
import "./tools.js";
import "./hooks.js";
import "./agents.js";
import "./subagents.js";
import "./models.js";

export { ui, h, html } from "./ui.js";

globalThis.__glue = glue;
