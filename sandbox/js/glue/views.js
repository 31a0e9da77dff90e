// Views in slots: registration, keys and ids that survive a reload, the render context, and which
// changes make which views render again. The diff itself is tree.js; when dirty views render is the
// runtime's business.
import { ArrayIsArray, ArrayPrototypeSlice, ArrayPrototypeSplice, String } from "./intrinsics.js";
import { errorText } from "./elements.js";
import { member } from "./errors.js";
import { native, parse } from "./natives.js";
import { current, registry, self } from "./state.js";
import { report } from "./log.js";
import { notifications, requests } from "./dispatch.js";
import { dispatch } from "./tree.js";
import { toolViewById } from "./toolviews.js";

/** Registers a view in a slot and returns its handle: `id`, `update`, `remove`. */
export function slot(slotName, render, options) {
  const o = options === null || options === undefined ? {} : options;
  const key = o.key !== null && o.key !== undefined ? "key:" + String(o.key) : "#" + keylessCount(slotName);
  const reserved = takeReserved(slotName, key);
  const id = reserved !== null ? reserved.id : registry.nextView++;
  const view = {
    id,
    slot: slotName,
    key,
    render,
    state: reserved !== null ? reserved.state : {},
    retained: reserved !== null ? reserved.retained : null,
    on: eventList(o.on),
    order: o.order !== null && o.order !== undefined ? o.order : 0,
    title: o.title,
    flyout: o.flyout,
  };
  registry.views.set(id, view);
  native.changed("views");
  native.markDirty(id);
  return {
    id,
    update: () => native.markDirty(id),
    remove: () => {
      // After a reload the id may belong to the new code's view; that one is not this handle's.
      if (registry.views.get(id) !== view) return;
      registry.views.delete(id);
      native.changed("views");
    },
  };
}

// A keyless view is known by its place among the keyless views of its slot.
function keylessCount(slotName) {
  let count = 0;
  for (const view of registry.views.values()) {
    if (view.slot === slotName && view.key[0] === "#") count++;
  }
  return count;
}

function takeReserved(slotName, key) {
  const reserved = registry.reserved;
  for (let i = 0; i < reserved.length; i++) {
    const entry = reserved[i];
    if (entry.slot === slotName && entry.key === key) {
      ArrayPrototypeSplice(reserved, i, 1);
      return entry;
    }
  }
  return null;
}

// A single event name is taken as a list of one, so that `on: "agent"` means what it says.
function eventList(on) {
  if (on === null || on === undefined) return [];
  if (ArrayIsArray(on)) return ArrayPrototypeSlice(on);
  return [on];
}

/** The registered view with this id, else the tool view with it. */
export function findView(viewId) {
  const view = registry.views.get(viewId);
  return view !== undefined ? view : toolViewById(viewId);
}

/** Runs a view's render function and returns the element to diff; a throw becomes an error text. */
export function renderElement(view, viewId) {
  const ctx = {
    state: view.state,
    app: parse(current.appStateJson),
    update: () => native.markDirty(viewId),
    plugin: self.plugin,
  };
  let result;
  try {
    result = view.render(ctx);
  } catch (error) {
    report("rendering view " + viewId, error);
    return { type: "empty", text: self.plugin + ": " + errorText(error) };
  }
  if (ArrayIsArray(result)) return { type: "div", children: result };
  return result === undefined ? null : result;
}

/** The kernel lost the view's tree: forget ours, so that its next render is sent whole. */
export function resync(viewId) {
  const view = findView(viewId);
  if (view === undefined) return;
  view.retained = null;
  native.markDirty(view.id);
}

// The kernel's UI traffic: an event as a request is answered with whether a handler ran; as a
// notification nothing is answered. A UI event marks nothing dirty: a handler that changes what its view
// shows calls `update`.

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [["ui/event", (params) => ({ handled: dispatch(params, findView) })]],
  notifications: [
    [
      "ui/event",
      (params) => {
        dispatch(params, findView);
      },
    ],
    [
      "ui/resync",
      (params) => {
        resync(member(params, "view"));
      },
    ],
  ],
};
