// The errors the glue throws and rejects with: web-style named errors, the errors of failed kernel calls, and the one
// error the glue never swallows.

import { DOMException } from "./intrinsics.js";

/** Failure names of the kernel that become the name of the JavaScript error; every other becomes "Error". */
export const ERROR_NAMES = new Set(["PermissionNotGranted", "NeedsReview"]);

/**
 * A DOMException with that message and name: an Error whose `name` tells it apart, with the standard's legacy `code`
 * for the names that have one (20 for "AbortError"), so web code that tests `instanceof DOMException` or `code` works.
 */
export function domError(name, message) {
  return new DOMException(message, name);
}

/** The reason of an abort given none: an "AbortError". */
export function abortError() {
  return domError("AbortError", "the operation was aborted");
}

/**
 * True exactly for the engine's out-of-memory error, which no handler of the glue or the plugin may hide from the
 * runtime.
 */
export function fatal(error) {
  return (
    error !== null &&
    typeof error === "object" &&
    error.name === "InternalError" &&
    error.message === "out of memory"
  );
}

/** Sets an own data member, also one named "__proto__", without touching the prototype (or a setter on it). */
export function define(target, key, value) {
  Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
}

/**
 * The JavaScript error for a failed kernel call, from the `data` of its error answer: a declared service error named
 * for its tag with its details, or an Error named for a known failure with `permission` and `scope`.
 */
export function callError(data) {
  const record = data !== null && typeof data === "object" ? data : {};
  const { code, message, permission, scope, _tag } = record;
  const error = new Error(message);
  if (_tag !== undefined) {
    for (const key of Object.keys(record)) {
      if (key !== "code" && key !== "message" && key !== "permission" && key !== "scope" && key !== "_tag") {
        define(error, key, record[key]);
      }
    }
    const tag = String(_tag);
    error.name = tag;
    error.tag = tag;
    return error;
  }
  error.name = ERROR_NAMES.has(code) ? code : "Error";
  if (permission !== undefined) error.permission = permission;
  if (scope !== undefined) error.scope = scope;
  return error;
}

/** A member of a thrown value; undefined for a value that is not an object (null included). */
export function member(value, key) {
  return value !== null && (typeof value === "object" || typeof value === "function") ? value[key] : undefined;
}

/** An Error whose `rpcCode` chooses the JSON-RPC error code of the answer to the kernel's request that threw it. */
export function rpcError(code, message) {
  const error = new Error(message);
  define(error, "rpcCode", code);
  return error;
}
