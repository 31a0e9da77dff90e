// The plugin's copy of the application state. It is held as JSON text, not as an object: every reader
// parses its own copy, so no reader can change the stored state by mutating what it was given.
import { ArrayIsArray, ObjectKeys, defineMember } from "./intrinsics.js";
import { parse, stringify } from "./natives.js";
import { current, registry } from "./state.js";
import { guard } from "./log.js";
import { notify } from "./rpc.js";

/** A fresh app state object. */
export function readAppState() {
  return parse(current.appStateJson);
}

/** Replaces the state; the listeners hear of it only when the text differs. */
export function setAppState(text) {
  if (text === current.appStateJson) return;
  current.appStateJson = text;
  // A listener added or removed during this pass does not change it.
  const listeners = [...registry.appListeners];
  for (let i = 0; i < listeners.length; i++) guard("an app state listener", listeners[i], undefined, [parse(text)]);
}

/** Lays a patch over the local copy: the keys the glue interprets, by their rules; others ignored. */
export function applyAppPatch(patch) {
  let work = parse(current.appStateJson);
  if (work === null || typeof work !== "object" || ArrayIsArray(work)) work = {};
  if (patch !== null && patch !== undefined) {
    const names = ObjectKeys(patch);
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      const value = patch[name];
      if (name === "workspaceId" || name === "chatId") {
        if (typeof value === "string") work[name] = value;
        else delete work[name];
      } else if (name === "route") {
        work.route = typeof value === "string" ? value : "chat";
      } else if (name === "shared") {
        if (value !== null && typeof value === "object") work.shared = sharedOver(work.shared, value);
      }
    }
  }
  setAppState(stringify(work));
}

function sharedOver(old, value) {
  const shared = {};
  if (old !== null && typeof old === "object") copyMembers(shared, old);
  copyMembers(shared, value);
  return shared;
}

// Own members only, and "__proto__" as an ordinary key.
function copyMembers(target, source) {
  const names = ObjectKeys(source);
  for (let i = 0; i < names.length; i++) {
    defineMember(target, names[i], source[names[i]]);
  }
}

/** `app.update`: the local copy first, so the plugin reads its own change at once, then the kernel. */
export function updateApp(patch) {
  applyAppPatch(patch);
  notify("ui/app_update", { patch });
}

/** The `app` member of the API object. */
export function makeApp() {
  return {
    state: () => readAppState(),
    onChange: (fn) => {
      registry.appListeners.add(fn);
      return () => {
        registry.appListeners.delete(fn);
      };
    },
    update: (patch) => {
      updateApp(patch);
    },
    select: (chatId, workspaceId) => updateApp({ chatId, workspaceId, route: "chat" }),
    route: (route) => updateApp({ route }),
    share: (key, value) => updateApp({ shared: { [key]: value } }),
  };
}
