// The dev kernel's grant checks and the error answers it sends. A grant is a permission name, optionally
// followed by ":" and a scope; the dev kernel tests the whole grant, scope included, on every call, and a
// refusal names the grant that would have allowed the call.

/** An error answer: `message` for the plugin, `data` with the failure's name (and permission and scope). */
export class HostError extends Error {
  constructor(message, data = { code: "Error" }, rpcCode = -32000) {
    super(message);
    this.data = { ...data, message };
    this.rpcCode = rpcCode;
  }
}

/** The scopes of every grant of `permission`: undefined stands for the bare grant (no scope). */
export function scopesOf(grants, permission) {
  const scopes = [];
  for (const grant of grants) {
    const colon = grant.indexOf(":");
    if (colon === -1 ? grant === permission : grant.slice(0, colon) === permission) {
      scopes.push(colon === -1 ? undefined : grant.slice(colon + 1));
    }
  }
  return scopes;
}

/** The refusal of a call that needed `permission` (with `scope`, when one grant scope would have done). */
export function refusal(plugin, permission, scope) {
  const grant = scope === undefined ? permission : `${permission}:${scope}`;
  const data = { code: "PermissionNotGranted", permission };
  if (scope !== undefined) data.scope = scope;
  return new HostError(`PermissionNotGranted: ${plugin} has no grant for ${grant}`, data);
}

/** Throws the refusal unless some grant of `permission` is bare or has a scope that `fits`. */
export function demand(plugin, grants, permission, scope, fits = (granted) => granted === scope) {
  const scopes = scopesOf(grants, permission);
  if (scopes.some((granted) => granted === undefined || fits(granted))) return;
  throw refusal(plugin, permission, scope);
}

/** A plain failure of the dev kernel, as an error answer. */
export function failure(message) {
  return new HostError(message);
}
