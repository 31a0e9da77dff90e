// The lifecycle and the JSON-RPC layer reach the glue's later parts (views, the patch diff, the app-state store, the
// API object, agents) through this one record. Each of those files fills its members when it is evaluated, e.g.
//
//   import { parts } from "./parts.js";
//   Object.assign(parts, { slot, renderElement });
//
// and index.js imports every file, so the members are set before the plugin runs. Only `agentRequest` may stay null,
// in a glue that serves no agents: a request "agent/<method>" is then answered like any method the plugin does not
// answer.
// (The kernel's requests and notifications have their own tables in dispatch.js, filled the same way.)

export const parts = {
  /** makeApi(): the fresh API object handed to the plugin's `activate`. */
  makeApi: null,
  /** setAppState(json): stores the app state text and calls the app listeners when it changed. */
  setAppState: null,
  /** slot(slotName, render, options): registers a view and returns its handle. */
  slot: null,
  /** renderElement(view, viewId): runs the view's render function and returns the element to diff. */
  renderElement: null,
  /** patchView(view, viewId, element): diffs against the retained tree; the ui/patch params text, or "". */
  patchView: null,
  /** agentRequest(method, params, id): answers a kernel request "agent/<method>"; a result or a thenable. */
  agentRequest: null,
};
