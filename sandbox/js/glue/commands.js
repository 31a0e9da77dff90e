// Commands, slash commands and palette modes: the plugin registers a definition with a function in it, the
// registration announces its kind, and when the user uses it the kernel asks the plugin that registered it to run the
// function. The kernel also pushes every plugin's slash commands back, as the slash mirror.
import {
  ArrayIsArray,
  ArrayPrototypePush,
  Error,
  PromisePrototypeThen,
  PromiseResolve,
  ReflectApply,
  String,
  TypeError,
} from "./intrinsics.js";
import { current, enter, mirrors, registry, self } from "./state.js";
import { member } from "./errors.js";
import { guard } from "./log.js";
import { request } from "./rpc.js";
import { notifications, requests } from "./dispatch.js";
import { copyJson } from "./mirrors.js";

/** `api.command(def)`: registers a command the manifest declares (any id when it declares none). */
export function command(def) {
  const id = member(def, "id");
  const run = member(def, "run");
  if (typeof id !== "string" || typeof run !== "function") {
    throw new TypeError("a command needs an id and a run function");
  }
  if (self.commands !== null && !self.commands.has(id)) {
    throw new TypeError("the command " + id + " is not in the manifest: declare it in contributes.commands");
  }
  const entry = { id, title: member(def, "title"), keybinding: member(def, "keybinding"), run, def };
  return { remove: enter(registry.commands, id, entry, "commands") };
}

/** `api.slash(def)`: registers a slash command under its name; the definition is kept as it is. */
export function slash(def) {
  return { remove: enter(registry.slash, def.name, def, "slash") };
}

/** `api.palette.provider(def)`: registers a command palette mode. */
function paletteProvider(def) {
  const id = member(def, "id");
  const search = member(def, "search");
  const run = member(def, "run");
  if (typeof id !== "string" || typeof search !== "function" || typeof run !== "function") {
    throw new TypeError("a palette provider needs an id, search(query) and run(item)");
  }
  const entry = { id, prefix: member(def, "prefix"), title: member(def, "title"), search, run, def };
  return { remove: enter(registry.palette, id, entry, "palette") };
}

/** The `palette` member of the API object. */
export function makePalette() {
  return { provider: paletteProvider };
}

/**
 * Runs a command by id without waiting for it; its failure is reported afterwards. Returns whether the plugin has
 * the command.
 */
export function runCommand(id) {
  const entry = registry.commands.get(id);
  if (entry === undefined) return false;
  guard("the command " + id, entry.run, entry.def, [current.api]);
  return true;
}

/** Runs a slash command of this plugin; its value is the answer, or `action` "none" when it gives nothing. */
function runOwnSlash(params) {
  const def = registry.slash.get(member(params, "name"));
  if (def === undefined) return { action: "none" };
  const input = member(params, "input") ?? "";
  const context = member(params, "context") ?? {};
  const value = ReflectApply(def.run, def, [input, context, current.api]);
  return PromisePrototypeThen(PromiseResolve(value), (result) =>
    result === undefined || result === null ? { action: "none" } : result,
  );
}

function paletteEntry(params) {
  const id = member(params, "id");
  const entry = registry.palette.get(id);
  if (entry === undefined) throw new Error(self.plugin + " has no palette provider " + id);
  return entry;
}

function paletteSearch(params) {
  const entry = paletteEntry(params);
  const query = member(params, "query");
  const items = ReflectApply(entry.search, entry.def, [query === undefined || query === null ? "" : String(query)]);
  return PromisePrototypeThen(PromiseResolve(items), (value) => ({ items: ArrayIsArray(value) ? value : [] }));
}

function paletteRun(params) {
  const entry = paletteEntry(params);
  const done = ReflectApply(entry.run, entry.def, [member(params, "item")]);
  return PromisePrototypeThen(PromiseResolve(done), () => ({}));
}

/** Every plugin's slash commands as the kernel last pushed them; before any push, this plugin's own. */
export function slashCommands() {
  const list = [];
  if (mirrors.slash !== null) {
    for (let i = 0; i < mirrors.slash.length; i++) ArrayPrototypePush(list, copyJson(mirrors.slash[i]));
    return list;
  }
  for (const def of registry.slash.values()) {
    ArrayPrototypePush(list, {
      name: def.name,
      plugin: self.plugin,
      description: def.description ?? "",
      inputHint: def.inputHint ?? null,
    });
  }
  return list;
}

/** `api.runSlash(name, input, context)`: asks the kernel to run a slash command of whichever plugin has it. */
export function runSlash(name, input, context) {
  return request("host/slash.run", { name, input: input ?? "", context: context ?? {} });
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [
    ["ui/run_command", (params) => ({ ran: runCommand(member(params, "id")) })],
    [
      "command/run",
      (params) => {
        runCommand(member(params, "id"));
        return {};
      },
    ],
    ["ui/run_slash", runOwnSlash],
    ["slash/run", runOwnSlash],
    ["ui/palette_search", paletteSearch],
    ["ui/palette_run", paletteRun],
  ],
};
