// The plugin's own settings, its secrets, the listeners that hear the settings change, and its context keys. The
// settings are JSON values the kernel gave (the configuration, then each "settings/changed"); every reader and every
// listener gets its own deep copy, so none can change what another sees.
import {
  ArrayIsArray,
  ArrayPrototypeIndexOf,
  ArrayPrototypePush,
  ArrayPrototypeSlice,
  ArrayPrototypeSplice,
  PromisePrototypeThen,
  String,
  hasOwn,
} from "./intrinsics.js";
import { markViews, self, settingsListeners } from "./state.js";
import { member } from "./errors.js";
import { guard } from "./log.js";
import { request } from "./rpc.js";
import { notifications } from "./dispatch.js";
import { copyJson } from "./mirrors.js";

/** Whether a value is a JSON object: not null, not an array. */
function isObject(value) {
  return value !== null && typeof value === "object" && !ArrayIsArray(value);
}

/** A deep copy of one setting's value, null when it has none; without a key, of all settings. */
function readSetting(key) {
  if (key === undefined) return copyJson(self.settings);
  return hasOwn(self.settings, key) ? copyJson(self.settings[key]) : null;
}

/** `settings.set(key, value)`: the kernel writes the setting; its answer's `values` become the settings at once. */
function writeSetting(key, value) {
  const name = String(key);
  const sent = request("host/own_settings.set", { key: name, value: value === undefined ? null : value });
  return PromisePrototypeThen(sent, (answer) => {
    const values = member(answer, "values");
    if (isObject(values)) self.settings = values;
    return readSetting(name);
  });
}

function readSecret(key) {
  const sent = request("host/own_settings.secret", { key: String(key) });
  return PromisePrototypeThen(sent, (answer) => member(answer, "value") ?? null);
}

function onSettingsChange(fn) {
  ArrayPrototypePush(settingsListeners, fn);
  return () => {
    const at = ArrayPrototypeIndexOf(settingsListeners, fn);
    if (at !== -1) ArrayPrototypeSplice(settingsListeners, at, 1);
  };
}

/** The `settings` member of the API object. */
export function makeSettings() {
  return { get: readSetting, set: writeSetting, secret: readSecret, onChange: onSettingsChange };
}

/** The `context` member: context keys the `when` conditions of the plugin's commands read. */
export function makeContext() {
  return {
    set: (key, value) => request("kernel/context.set", { key: String(key), value: value === undefined ? null : value }),
  };
}

/** "settings/changed": the settings are replaced, every listener hears all of them, and every view renders again. */
function settingsChanged(params) {
  const values = member(params, "values");
  self.settings = isObject(values) ? values : {};
  const listeners = ArrayPrototypeSlice(settingsListeners);
  for (let i = 0; i < listeners.length; i++) {
    guard("a settings listener", listeners[i], undefined, [copyJson(self.settings)]);
  }
  markViews(() => true);
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [["settings/changed", settingsChanged]],
};
