// The dev kernel's file system: reads inside the plugin's folder and its data folder, writes inside the
// data folder only. A relative path resolves in the data folder, or in the plugin's folder when the call
// names the workspace "dev" (the dev kernel's one workspace is the plugin's folder).
import fs from "node:fs";
import path from "node:path";
import { demand, failure } from "./grants.mjs";

export const WORKSPACE = "dev";

const inside = (root, target) => target === root || target.startsWith(root + path.sep);

// The real path of `target`, following links in its existing part, so that a link cannot lead out.
function realPath(target) {
  let existing = target;
  const rest = [];
  while (!fs.existsSync(existing)) {
    rest.unshift(path.basename(existing));
    const parent = path.dirname(existing);
    if (parent === existing) break;
    existing = parent;
  }
  return path.join(fs.realpathSync(existing), ...rest);
}

export class Files {
  /** `dev` gives `plugin`, `grants`, `folder` and `dataDir`. */
  constructor(dev) {
    this.dev = dev;
    this.watchers = new Map();
    this.nextWatch = 1;
  }

  /** The absolute path a call names, checked against the grants for reading or writing. */
  resolve(params, key, access) {
    const given = params[key];
    if (typeof given !== "string" || given === "") throw failure(`${key} is a non-empty string`);
    const { folder, dataDir, plugin, grants } = this.dev;
    let base = dataDir;
    if (params.workspaceId !== undefined && params.workspaceId !== null) {
      if (params.workspaceId !== WORKSPACE) throw failure(`the dev kernel has one workspace, "${WORKSPACE}"`);
      base = folder;
    }
    const target = realPath(path.resolve(base, given));
    const inData = inside(realPath(dataDir), target);
    const inFolder = !inData && inside(realPath(folder), target);
    if (!inData && !inFolder) {
      throw failure(`the dev kernel serves files only inside the plugin's folder and its data folder, not ${target}`);
    }
    const permission = access === "write" ? "fs.write" : "fs.read";
    if (access === "write" && inFolder) {
      throw failure(
        `the dev kernel writes only inside the data folder ${dataDir}; the plugin's folder is its source: ${target}`,
      );
    }
    // Inside the data folder a grant scoped to "data" does; the plugin's folder needs the bare grant.
    if (inData) demand(plugin, grants, permission, "data");
    else demand(plugin, grants, permission, undefined, () => false);
    return target;
  }

  read(params) {
    const file = this.resolve(params, "path", "read");
    const bytes = attempt(() => fs.readFileSync(file), file);
    return params.encoding === "utf8" ? { text: bytes.toString("utf8") } : { data: bytes.toString("base64") };
  }

  write(params) {
    const file = this.resolve(params, "path", "write");
    const bytes =
      params.encoding === "base64"
        ? Buffer.from(String(params.data ?? ""), "base64")
        : Buffer.from(String(params.text ?? ""), "utf8");
    attempt(() => fs.writeFileSync(file, bytes), file);
    return {};
  }

  list(params) {
    const folder = this.resolve(params, "path", "read");
    const names = attempt(() => fs.readdirSync(folder, { withFileTypes: true }), folder);
    const entries = names
      .map((entry) => ({
        name: entry.name,
        kind: entry.isDirectory() ? "folder" : entry.isSymbolicLink() ? "link" : "file",
      }))
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    return { entries };
  }

  stat(params) {
    const target = this.resolve(params, "path", "read");
    const stat = attempt(() => fs.statSync(target), target);
    return { kind: stat.isDirectory() ? "folder" : "file", size: stat.size, modified: stat.mtimeMs };
  }

  mkdir(params) {
    const folder = this.resolve(params, "path", "write");
    attempt(() => fs.mkdirSync(folder, { recursive: params.recursive !== false }), folder);
    return {};
  }

  remove(params) {
    const target = this.resolve(params, "path", "write");
    if (target === realPath(this.dev.dataDir)) throw failure("the data folder itself cannot be removed");
    attempt(() => fs.rmSync(target, { recursive: params.recursive === true }), target);
    return {};
  }

  rename(params) {
    const from = this.resolve(params, "from", "write");
    const to = this.resolve(params, "to", "write");
    attempt(() => fs.renameSync(from, to), from);
    return {};
  }

  /** "host/fs.watch": changes under the path come as "fs/changed", gathered over 50 ms. */
  watch(params, notify) {
    const target = this.resolve(params, "path", "read");
    const watchId = `watch-${this.nextWatch++}`;
    const isFolder = attempt(() => fs.statSync(target), target).isDirectory();
    let changed = new Set();
    let timer = null;
    const watcher = attempt(
      () =>
        fs.watch(target, { recursive: isFolder }, (event, name) => {
          changed.add(isFolder && name ? path.join(target, String(name)) : target);
          timer ??= setTimeout(() => {
            timer = null;
            const paths = [...changed];
            changed = new Set();
            notify("fs/changed", { watchId, paths });
          }, 50);
        }),
      target,
    );
    watcher.on("error", () => this.unwatch({ watchId }));
    this.watchers.set(watchId, { watcher, cancel: () => clearTimeout(timer) });
    return { watchId };
  }

  unwatch(params) {
    const entry = this.watchers.get(params.watchId);
    if (entry !== undefined) {
      entry.watcher.close();
      entry.cancel();
      this.watchers.delete(params.watchId);
    }
    return {};
  }

  /** Ends every watch: the plugin is gone. */
  unwatchAll() {
    for (const watchId of [...this.watchers.keys()]) this.unwatch({ watchId });
  }
}

const SYSTEM_ERRORS = {
  ENOENT: "no such file or folder",
  EEXIST: "already exists",
  EISDIR: "is a folder",
  ENOTDIR: "is not a folder",
  ENOTEMPTY: "the folder is not empty",
  EACCES: "access denied",
};

// Runs a file operation; a system error becomes one sentence naming the path.
function attempt(operation, target) {
  try {
    return operation();
  } catch (error) {
    const text = SYSTEM_ERRORS[error.code];
    throw failure(text === undefined ? `${target}: ${error.message}` : `${target}: ${text}`);
  }
}
