// The plugin's manifest as the dev kernel reads it: `tandril.json` in the plugin's folder. Reading it
// never throws: a manifest that cannot be used gives one sentence saying what is wrong with it.
//
//   { "id": "notes", "entry": "main.ts", "grants": ["fs.read:data", "tools.provide"],
//     "contributes": { "commands": [{ "id": "notes.clear", "title": "Clear the notes" }] },
//     "settings": { "heading": { "default": "Notes" }, "token": { "secret": true } } }
import { existsSync, readFileSync, statSync } from "node:fs";
import path from "node:path";

export const MANIFEST = "tandril.json";

/** The permissions a grant may name: the part of a grant before its first colon. */
export const PERMISSIONS = [
  "fs.read",
  "fs.write",
  "net",
  "process",
  "process.any",
  "env",
  "models.use",
  "tools.provide",
  "agents.provide",
  "chats.control",
];

const KEYS = ["id", "name", "entry", "grants", "contributes", "settings", "settingsView", "limits"];
const ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

const isObject = (value) => typeof value === "object" && value !== null && !Array.isArray(value);

/** Reads and checks the manifest of `folder`: `{ manifest }` or `{ error }`, the error one sentence. */
export function readManifest(folder) {
  const file = path.join(folder, MANIFEST);
  if (!existsSync(folder) || !statSync(folder).isDirectory()) return { error: `${folder} is not a folder` };
  if (!existsSync(file)) return { error: `${folder} has no ${MANIFEST}: write one with at least "id" and "entry"` };
  let raw;
  try {
    raw = JSON.parse(readFileSync(file, "utf8"));
  } catch (error) {
    return { error: `${MANIFEST} is not valid JSON: ${error.message}` };
  }
  const problem = check(raw, folder);
  return problem === undefined ? { manifest: normalise(raw) } : { error: `${MANIFEST}: ${problem}` };
}

// The first thing wrong with the manifest, or undefined.
function check(raw, folder) {
  if (!isObject(raw)) return "the manifest is a JSON object";
  const unknown = Object.keys(raw).find((key) => !KEYS.includes(key));
  if (unknown !== undefined) return `unknown key "${unknown}" (the keys are ${KEYS.join(", ")})`;
  if (typeof raw.id !== "string" || !ID.test(raw.id)) {
    return `"id" is 1 to 64 letters, digits, ".", "_" or "-", starting with a letter or digit`;
  }
  if (raw.name !== undefined && typeof raw.name !== "string") return `"name" is a string`;
  if (typeof raw.entry !== "string" || raw.entry === "")
    return `"entry" names the plugin's entry module, such as "main.ts"`;
  if (!existsSync(path.join(folder, raw.entry))) return `the entry ${raw.entry} is not in the folder`;
  return (
    checkGrants(raw.grants) ??
    checkContributes(raw.contributes) ??
    checkSettings(raw.settings) ??
    checkRest(raw, folder)
  );
}

function checkGrants(grants) {
  if (grants === undefined) return undefined;
  if (!Array.isArray(grants) || grants.some((grant) => typeof grant !== "string"))
    return `"grants" is a list of strings`;
  for (const grant of grants) {
    const colon = grant.indexOf(":");
    const permission = colon === -1 ? grant : grant.slice(0, colon);
    const scope = colon === -1 ? undefined : grant.slice(colon + 1);
    if (!PERMISSIONS.includes(permission))
      return `unknown grant "${grant}" (the permissions are ${PERMISSIONS.join(", ")})`;
    if (scope === "") return `the grant "${grant}" has an empty scope`;
    if ((permission === "fs.read" || permission === "fs.write") && scope !== undefined && scope !== "data") {
      return `unknown grant "${grant}" (a file grant is bare, or scoped to the data folder as "${permission}:data")`;
    }
    if (permission === "process" && scope === undefined)
      return `the grant "process" names its program, as in "process:git"`;
  }
  return undefined;
}

function checkContributes(contributes) {
  if (contributes === undefined) return undefined;
  if (!isObject(contributes)) return `"contributes" is an object`;
  const commands = contributes.commands;
  if (commands === undefined) return undefined;
  if (!Array.isArray(commands)) return `"contributes.commands" is a list`;
  for (const command of commands) {
    if (!isObject(command) || typeof command.id !== "string" || command.id === "") {
      return `each of "contributes.commands" has a string "id"`;
    }
  }
  return undefined;
}

function checkSettings(settings) {
  if (settings === undefined) return undefined;
  if (!isObject(settings)) return `"settings" is an object of setting names to their declarations`;
  for (const [key, declaration] of Object.entries(settings)) {
    if (!isObject(declaration)) return `the setting "${key}" is declared by an object, such as { "default": 3 }`;
  }
  return undefined;
}

function checkRest(raw, folder) {
  if (raw.settingsView !== undefined) {
    if (typeof raw.settingsView !== "string") return `"settingsView" names a module of the plugin`;
    if (!existsSync(path.join(folder, raw.settingsView)))
      return `the settings view ${raw.settingsView} is not in the folder`;
  }
  if (raw.limits !== undefined) {
    const limits = raw.limits;
    const count = (value) => value === undefined || (Number.isInteger(value) && value > 0);
    if (!isObject(limits) || !count(limits.memoryMb) || !count(limits.busyMs)) {
      return `"limits" holds "memoryMb" and "busyMs", whole numbers above 0`;
    }
  }
  return undefined;
}

function normalise(raw) {
  const settings = raw.settings ?? {};
  return {
    id: raw.id,
    name: raw.name ?? raw.id,
    entry: raw.entry,
    grants: raw.grants ?? [],
    // No declared list lets the plugin register any command id; a list admits only its ids.
    commands: raw.contributes?.commands ?? null,
    settings,
    settingsView: raw.settingsView ?? null,
    limits: { memoryMb: raw.limits?.memoryMb ?? 256, busyMs: raw.limits?.busyMs ?? 10000 },
  };
}

/** The settings' values at load: each declared default, secrets left out (null when a setting has none). */
export function defaultSettings(manifest) {
  const values = {};
  for (const [key, declaration] of Object.entries(manifest.settings)) {
    if (declaration.secret !== true) values[key] = declaration.default ?? null;
  }
  return values;
}
