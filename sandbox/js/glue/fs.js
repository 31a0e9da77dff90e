// The plugin's file system (`api.fs`): every call is a request the kernel brokers under the plugin's file-system
// grants, refused here at once, with nothing sent, when the plugin lacks the permission. Files travel whole; paths
// and `workspaceId` go unchanged (a `workspaceId` left undefined is left out of the JSON).

import { Boolean, PromisePrototypeThen, PromiseReject, PromiseResolve, TypeError } from "./intrinsics.js";
import { native } from "./natives.js";
import { watchers } from "./state.js";
import { request } from "./rpc.js";
import { notifications } from "./dispatch.js";
import { fatal, member } from "./errors.js";
import { guard } from "./log.js";
import { needing } from "./permissions.js";
import { toBytes } from "./bytes.js";

/** Sends a request once the permission is there; `then` turns the kernel's answer into the result. */
function call(permission, method, params, then) {
  return needing(permission, () => {
    const answer = request(method, params);
    return then === undefined ? answer : PromisePrototypeThen(answer, then);
  });
}

function read(path, options) {
  const encoding = options?.encoding ?? "utf8";
  const params = { path, encoding: encoding === "utf8" ? "utf8" : "base64", workspaceId: options?.workspaceId };
  return call("fs.read", "host/fs.read", params, (answer) => {
    if (encoding === "utf8") return member(answer, "text");
    if (encoding === "binary") {
      const data = member(answer, "data");
      return native.b64Decode(typeof data === "string" ? data : "");
    }
    return member(answer, "data");
  });
}

function write(path, data, options) {
  return needing("fs.write", () => {
    const encoding = options?.encoding;
    const params = { path, workspaceId: options?.workspaceId };
    if (typeof data === "string" && encoding !== "base64") {
      params.text = data;
    } else {
      params.encoding = "base64";
      if (typeof data === "string") {
        params.data = data;
      } else {
        try {
          params.data = native.b64Encode(toBytes(data));
        } catch (error) {
          if (fatal(error)) throw error;
          return PromiseReject(error);
        }
      }
    }
    return PromisePrototypeThen(request("host/fs.write", params), () => undefined);
  });
}

function list(path, options) {
  return call("fs.read", "host/fs.list", { path, workspaceId: options?.workspaceId }, (answer) =>
    member(answer, "entries"),
  );
}

function stat(path, options) {
  return call("fs.read", "host/fs.stat", { path, workspaceId: options?.workspaceId });
}

function mkdir(path, options) {
  const recursive = options?.recursive === undefined ? true : Boolean(options.recursive);
  return call("fs.write", "host/fs.mkdir", { path, workspaceId: options?.workspaceId, recursive });
}

function remove(path, options) {
  return call("fs.write", "host/fs.remove", {
    path,
    workspaceId: options?.workspaceId,
    recursive: Boolean(options?.recursive),
  });
}

function rename(from, to, options) {
  return call("fs.write", "host/fs.rename", { from, to, workspaceId: options?.workspaceId });
}

function watch(path, fn, options) {
  return needing("fs.read", () => {
    if (typeof fn !== "function") return PromiseReject(new TypeError("fs.watch takes a function to call on changes"));
    return PromisePrototypeThen(request("host/fs.watch", { path, workspaceId: options?.workspaceId }), (answer) => {
      const watchId = member(answer, "watchId");
      watchers.set(watchId, fn);
      return {
        watchId,
        close() {
          watchers.delete(watchId);
          return request("host/fs.unwatch", { watchId });
        },
      };
    });
  });
}

/** "fs/changed": the watch's callback gets the paths in a later microtask, never inside the delivering call. */
function onChanged(params) {
  const fn = watchers.get(member(params, "watchId"));
  if (fn === undefined) return;
  const paths = member(params, "paths") ?? [];
  PromisePrototypeThen(PromiseResolve(), () => guard("a file watcher", fn, undefined, [paths]));
}

/** The `fs` member of the API object. */
export function fsApi() {
  return { read, write, list, stat, mkdir, remove, rename, watch };
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [["fs/changed", onChanged]],
};
