// The lifecycle and the JSON-RPC layer reach the glue's later parts (views, the patch diff, the app-state store, the
// API object, agents) through this one record, which index.js fills before the plugin runs.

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
