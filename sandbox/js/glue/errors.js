// The errors the glue throws and rejects with: web-style named errors, the errors of failed kernel calls, and the one
// error the glue never swallows.

import {
  DOMException,
  Error,
  InternalError,
  ObjectGetPrototypeOf,
  ObjectKeys,
  ObjectPrototype,
  SafeSet,
  String,
  defineMember,
  hasOwn,
} from "./intrinsics.js";
import { native } from "./natives.js";

/** Failure names of the kernel that become the name of the JavaScript error; every other becomes "Error". */
export const ERROR_NAMES = new SafeSet(["PermissionNotGranted", "NeedsReview"]);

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
  return error instanceof InternalError && member(error, "message") === "out of memory";
}

/**
 * The JavaScript error for a failed kernel call, from the `data` of its error answer: a declared service error named
 * for its tag with its details, or an Error named for a known failure with `permission` and `scope`.
 */
export function callError(data) {
  const code = member(data, "code");
  const permission = member(data, "permission");
  const scope = member(data, "scope");
  const _tag = member(data, "_tag");
  const error = new Error(member(data, "message"));
  if (_tag !== undefined) {
    const keys = ObjectKeys(data);
    for (let i = 0; i < keys.length; i++) {
      const key = keys[i];
      if (key !== "code" && key !== "message" && key !== "permission" && key !== "scope" && key !== "_tag") {
        defineMember(error, key, data[key]);
      }
    }
    const tag = String(_tag);
    defineMember(error, "name", tag);
    defineMember(error, "tag", tag);
    return error;
  }
  defineMember(error, "name", ERROR_NAMES.has(code) ? code : "Error");
  if (permission !== undefined) defineMember(error, "permission", permission);
  if (scope !== undefined) defineMember(error, "scope", scope);
  return error;
}

/**
 * A member of a value from the kernel or the plugin: an own member, or any member of an error (whose `message` and
 * `name` may come from its class, as a DOMException's do); undefined when there is none or the value is not an object
 * (null included). A member the plugin added to Object.prototype is never read in place of a record's own.
 */
export function member(value, key) {
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return undefined;
  if (hasOwn(value, key)) return value[key];
  // A record (the kernel's are all records) is no error: its prototype answers before the two `instanceof` tests.
  return ObjectGetPrototypeOf(value) !== ObjectPrototype && isError(value) ? value[key] : undefined;
}

/**
 * The own data members of a kernel record that `model` names, read in one step into a fresh record like `model`
 * (undefined where the record has none, or is no object): for a hot path that reads several, where a `member` call
 * each costs more than the whole. Only for the kernel's records, which have no getters and are no errors.
 */
export function members(value, model) {
  return native.recordLike(model, value);
}

function isError(value) {
  return value instanceof Error || (DOMException !== undefined && value instanceof DOMException);
}

/** An Error whose `rpcCode` chooses the JSON-RPC error code of the answer to the kernel's request that threw it. */
export function rpcError(code, message) {
  const error = new Error(message);
  defineMember(error, "rpcCode", code);
  return error;
}
