// The glue's own permission check before a call. It looks only at the permission part of each grant; the kernel
// checks the whole grant, scope included, on every call regardless.

import { PromiseReject } from "./intrinsics.js";
import { self } from "./state.js";
import { callError } from "./errors.js";

/** Whether the plugin's grants hold the permission `permission`. */
export function has(permission) {
  return self.permissions.has(permission);
}

/** The error for a call whose permission the plugin lacks: named "PermissionNotGranted", with `permission`. */
export function refusal(permission) {
  return callError({
    code: "PermissionNotGranted",
    permission,
    message: `PermissionNotGranted: ${self.plugin} has no grant for ${permission}`,
  });
}

/** Runs `work()` when the plugin has the permission; otherwise a promise rejected with the refusal, sending nothing. */
export function needing(permission, work) {
  return has(permission) ? work() : PromiseReject(refusal(permission));
}
