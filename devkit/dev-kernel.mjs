// The development kernel: runs one plugin folder in the real helper and plays the application around it.
// It reads the manifest, loads the plugin, reloads it when a file of the folder changes, answers the
// plugin's requests (host.mjs) and tells its listeners what the plugin shows and says.
//
//   const dev = await DevKernel.start("examples/counter", { print: console.log });
//   dev.on("patch", (params) => ...);      // also "views", "log", "status", "commands"
//   await dev.load();                      // { error } of the load; the manifest's error too
//   dev.watch();                           // reload on save
//   await dev.close();
import { EventEmitter } from "node:events";
import { randomBytes } from "node:crypto";
import { mkdirSync, watch } from "node:fs";
import os from "node:os";
import path from "node:path";
import { hostPath, Kernel, readPluginFiles } from "../tests/driver/kernel.mjs";
import { defaultSettings, MANIFEST, readManifest } from "./manifest.mjs";
import { failure, HostError } from "./grants.mjs";
import { hostMethods, hostNotifications, secretVariable, toolContext } from "./host.mjs";
import { Files, WORKSPACE } from "./files.mjs";
import { Streams } from "./streams.mjs";

const VIEW_BASE = 1000;
const LOG_KEEP = 300;
const SETTLE_MS = 100;
const PLUGIN_FILE = /\.(m?js|m?ts|json)$/;

// Folders and files of a plugin's folder that are never part of the plugin.
const skipped = (relative) => relative.split("/").some((part) => part.startsWith(".") || part === "node_modules");

export class DevKernel extends EventEmitter {
  /** Starts the helper for `folder`; `options`: `print` (a line of text), `host` (the helper), `dataDir`. */
  static async start(folder, options = {}) {
    const dev = new DevKernel(folder, options);
    await dev.#startHelper();
    return dev;
  }

  constructor(folder, options) {
    super();
    this.folder = path.resolve(folder);
    this.options = options;
    this.print = options.print ?? (() => {});
    this.dataDir = path.resolve(options.dataDir ?? path.join(os.tmpdir(), "tandril-dev", path.basename(this.folder)));
    this.manifest = null;
    this.plugin = null; // the key the helper knows the plugin by: its manifest id
    this.grants = [];
    this.running = false; // the helper holds a runtime for the plugin (its last load may have failed)
    this.status = { state: "starting", message: "" };
    this.views = [];
    this.commands = [];
    this.logs = [];
    this.seq = 0;
    this.nextRequest = 1;
    this.pending = new Map(); // our request id -> resolve(answer)
    this.inFlight = new Map(); // the plugin's request id -> AbortController
    this.storage = new Map();
    this.settings = {};
    this.context = new Map();
    this.services = new Map();
    this.subscriptions = new Set();
    this.children = new Map();
    this.nextTask = 1;
    this.appState = { workspaceId: WORKSPACE, chatId: "chat-1", route: "chat", shared: {} };
    this.lastMessageAt = Date.now();
    this.notify = (method, params) => this.#post({ jsonrpc: "2.0", method, params });
    this.streams = new Streams(this.notify);
    this.files = new Files(this);
    this.methods = hostMethods(this);
    this.notifications = hostNotifications(this);
    this.loading = null;
    this.again = false;
  }

  /** Prints one line of the dev kernel's own. */
  say(text) {
    this.print(`tandril-dev: ${text}`);
  }

  async #startHelper() {
    let hello;
    const helloSeen = new Promise((resolve) => (hello = resolve));
    const host = this.options.host ?? hostPath();
    try {
      this.kernel = await Kernel.start(["--group", "official"], {
        host,
        onFrame: (frame) => {
          if (frame.hello !== undefined) hello(frame.hello);
          else this.#frame(frame);
        },
      });
    } catch (error) {
      throw new Error(`cannot start the helper ${host}: ${error.message}; build it with ./scripts/build.sh`);
    }
    this.kernel.child.stderr.on("data", (chunk) => {
      for (const line of chunk.toString("utf8").split("\n")) if (line !== "") this.print(line);
    });
    this.kernel.exited.then(({ code, signal }) => {
      if (this.closing) return;
      this.emit("loaded-frame", { loaded: this.plugin, error: "the helper ended during the load" });
      this.say(`the helper ended (${signal ?? `status ${code}`}); save a file to start it again`);
      this.kernel = null;
      this.#gone("the helper ended");
    });
    await helloSeen;
  }

  #frame(frame) {
    try {
      if (frame.loaded !== undefined) this.emit("loaded-frame", frame);
      else if (frame.stopped !== undefined && frame.stopped === this.plugin) this.#stopped(frame);
      else if (frame.message !== undefined && frame.plugin === this.plugin) this.#message(frame.message);
    } catch (error) {
      this.say(`could not handle a frame of the helper: ${error.message}`);
    }
  }

  #stopped(frame) {
    frame.message = withoutLoadCounter(frame.message);
    this.say(`${frame.stopped} stopped (${frame.reason}): ${frame.message}; save a file to load it again`);
    this.#gone(frame.message);
    this.#setStatus("stopped", `${frame.reason}: ${frame.message}`);
  }

  // The plugin's runtime is gone: nothing it asked for is answered any more, nothing it opened stays open.
  #gone(why) {
    this.running = false;
    for (const resolve of this.pending.values()) resolve({ error: { code: -32603, message: why } });
    this.pending.clear();
    for (const controller of this.inFlight.values()) controller.abort();
    this.inFlight.clear();
    this.streams.dropAll();
    this.files.unwatchAll();
    for (const child of this.children.values()) child.kill("SIGTERM");
    this.children.clear();
  }

  #message(message) {
    this.lastMessageAt = Date.now();
    if (message.method === undefined) {
      const resolve = this.pending.get(message.id);
      this.pending.delete(message.id);
      resolve?.(message);
    } else if (message.id !== undefined && message.id !== null) {
      this.#answer(message);
    } else {
      this.#notification(message.method, message.params ?? {});
    }
  }

  #notification(method, params) {
    switch (method) {
      case "host/log":
        return this.#log(params);
      case "ui/patch":
        return this.emit("patch", params);
      case "ui/views":
        this.views = Array.isArray(params.views) ? params.views : [];
        return this.emit("views", this.views);
      case "ui/commands":
        this.commands = Array.isArray(params.commands) ? params.commands : [];
        return this.emit("commands", this.commands);
      case "ui/request":
        if (params.kind === "notify") this.notice(params.params?.message, params.params?.level);
        return;
      case "ui/app_update":
        return this.#updateApp(params.patch ?? {});
      case "host/cancel":
        return this.inFlight.get(params.id)?.abort();
      default:
        return this.notifications.get(method)?.(params);
    }
  }

  /** A notice the plugin shows the user: printed, and on the page beside the log. */
  notice(message, level) {
    this.say(`notice (${level ?? "info"}): ${message}`);
    this.emit("log", { level: "notice", message: String(message) });
  }

  #log(params) {
    const entry = { level: String(params.level ?? "info"), message: String(params.message ?? "") };
    this.logs.push(entry);
    if (this.logs.length > LOG_KEEP) this.logs.splice(0, this.logs.length - LOG_KEEP);
    this.print(`[${entry.level}] ${entry.message}`);
    this.emit("log", entry);
  }

  async #answer(message) {
    const controller = new AbortController();
    this.inFlight.set(message.id, controller);
    const handler = this.methods.get(message.method);
    try {
      if (handler === undefined)
        throw new HostError(`the dev kernel does not answer ${message.method}`, { code: "Error" }, -32601);
      const result = await handler(message.params ?? {}, { id: message.id, signal: controller.signal });
      this.#post({ jsonrpc: "2.0", id: message.id, result: result ?? null });
    } catch (thrown) {
      const error = thrown instanceof HostError ? thrown : failure(thrown?.message ?? String(thrown));
      this.say(
        `${message.method} ${error.data.code === "PermissionNotGranted" ? "refused" : "failed"}: ${error.message}`,
      );
      this.#post({
        jsonrpc: "2.0",
        id: message.id,
        error: { code: error.rpcCode, message: error.message, data: error.data },
      });
    } finally {
      this.inFlight.delete(message.id);
    }
  }

  #post(message) {
    if (this.running && this.kernel !== null) this.kernel.post(this.plugin, message);
  }

  /** Sends the plugin a request and resolves with its answer message (`result` or `error`). */
  request(method, params) {
    if (!this.running)
      return Promise.resolve({
        error: { code: -32603, message: `${this.manifest?.id ?? "the plugin"} is not running` },
      });
    const id = `dev-${this.nextRequest++}`;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.#post({ jsonrpc: "2.0", id, method, params });
    });
  }

  /** A click or an input in a view, numbered in the order the dev kernel sends them; the answer carries its `seq`. */
  async uiEvent({ view, node, event, payload }) {
    const seq = ++this.seq;
    const answer = await this.request("ui/event", { view, node, event, payload: payload ?? null, seq });
    return { ...answer, seq };
  }

  /** Asks the plugin to send the whole tree of a view (or of every view) again. */
  resync(view) {
    const ids = view === undefined ? this.views.map((v) => v.id) : [view];
    for (const id of ids) this.notify("ui/resync", { view: id });
  }

  /** Runs one of the plugin's tools as an agent would. */
  callTool(name, input) {
    return this.request("tool/call", { name, input, context: toolContext() });
  }

  /** Runs one of the plugin's commands; the answer's `ran` is false when it has no such command. */
  runCommand(id) {
    return this.request("ui/run_command", { id });
  }

  /** Resolves once the plugin has been quiet for `ms` with none of its requests unanswered. */
  async quiet(ms = SETTLE_MS) {
    for (;;) {
      const since = Date.now() - this.lastMessageAt;
      if (since >= ms && this.inFlight.size === 0) return;
      await new Promise((resolve) => setTimeout(resolve, Math.max(10, ms - since)));
    }
  }

  #setStatus(state, message = "") {
    this.status = { state, message, plugin: this.manifest?.id ?? path.basename(this.folder) };
    this.emit("status", this.status);
  }

  /** Loads the folder again (or for the first time): `{ error }`, null when it loaded. One load at a time. */
  load() {
    if (this.loading !== null) {
      this.again = true;
      return this.loading;
    }
    this.loading = this.#loadOnce().finally(() => (this.loading = null));
    return this.loading.then((outcome) => {
      if (!this.again) return outcome;
      this.again = false;
      return this.load();
    });
  }

  async #loadOnce() {
    const started = Date.now();
    const read = readManifest(this.folder);
    if (read.error !== undefined) {
      this.say(read.error);
      this.#unload();
      this.#setStatus("error", read.error);
      return { error: read.error };
    }
    if (this.kernel === null) await this.#startHelper();
    const manifest = read.manifest;
    if (this.running && manifest.id !== this.plugin) this.#unload();
    this.manifest = manifest;
    this.plugin = manifest.id;
    this.grants = manifest.grants;
    this.settings = { ...defaultSettings(manifest), ...pick(this.settings, Object.keys(defaultSettings(manifest))) };
    this.emit("settings", this.settingsList());
    mkdirSync(this.dataDir, { recursive: true });
    const files = readPluginFiles(
      this.folder,
      "",
      (relative, folder) => !skipped(relative) && (folder || PLUGIN_FILE.test(relative)),
    );
    const reloading = this.running;
    this.#setStatus("loading");
    if (reloading) this.kernel.unload(this.plugin, true);
    this.running = true;
    const loaded = new Promise((resolve) => {
      const seen = (frame) => {
        if (frame.loaded !== this.plugin) return;
        this.off("loaded-frame", seen);
        resolve(frame);
      };
      this.on("loaded-frame", seen);
    });
    this.kernel.send({
      control: "load",
      plugin: this.plugin,
      id: manifest.id,
      entry: manifest.entry,
      files,
      viewBase: VIEW_BASE,
      grants: manifest.grants,
      limits: manifest.limits,
      appState: this.appState,
      seed: randomBytes(32).toString("hex"),
      dataDir: this.dataDir,
      declared: {
        commands: manifest.commands === null ? null : manifest.commands.map((command) => command.id),
        settings: this.settings,
        settingsView: manifest.settingsView,
      },
    });
    const frame = await loaded;
    if (frame.error !== null) frame.error = withoutLoadCounter(frame.error);
    const took = Date.now() - started;
    if (frame.error !== null) {
      this.say(`${reloading ? "reload" : "load"} of ${manifest.id} failed: ${frame.error}`);
      this.#setStatus("error", frame.error);
      return { error: frame.error };
    }
    this.say(`${reloading ? "reloaded" : "loaded"} ${manifest.id} (${manifest.entry}) in ${took} ms`);
    this.#setStatus("loaded");
    return { error: null };
  }

  // Ends the plugin's runtime: a manifest that cannot be used leaves nothing of the last version running.
  #unload() {
    if (!this.running || this.kernel === null) return;
    this.kernel.unload(this.plugin, false);
    this.#gone("the plugin was unloaded");
    this.views = [];
    this.emit("views", this.views);
  }

  /** Reloads whenever a file of the folder changes; changes within 100 ms make one reload. */
  watch() {
    let timer = null;
    const dataInside = path.relative(this.folder, this.dataDir);
    this.watcher = watch(this.folder, { recursive: true }, (event, name) => {
      const relative = String(name ?? "")
        .split(path.sep)
        .join("/");
      if (skipped(relative) || (!dataInside.startsWith("..") && relative.startsWith(dataInside))) return;
      if (!PLUGIN_FILE.test(relative) && relative !== MANIFEST) return;
      clearTimeout(timer);
      timer = setTimeout(() => this.load(), SETTLE_MS);
    });
    this.watcher.on("error", (error) => this.say(`stopped watching ${this.folder}: ${error.message}`));
  }

  #updateApp(patch) {
    const next = { ...this.appState };
    for (const key of ["workspaceId", "chatId"]) {
      if (key in patch) typeof patch[key] === "string" ? (next[key] = patch[key]) : delete next[key];
    }
    if ("route" in patch) next.route = typeof patch.route === "string" ? patch.route : "chat";
    if (typeof patch.shared === "object" && patch.shared !== null) next.shared = { ...next.shared, ...patch.shared };
    this.appState = next;
    this.kernel?.appState(next);
  }

  /** "host/own_settings.set": a declared, non-secret setting; every plugin hears of it as it would in the app. */
  setSetting(key, value) {
    const declared = this.manifest.settings[key];
    if (declared === undefined) throw failure(`the manifest declares no setting "${key}"`);
    if (declared.secret === true) throw failure(`"${key}" is a secret: the dev kernel reads it from the environment`);
    this.settings = { ...this.settings, [key]: value };
    setImmediate(() => this.notify("settings/changed", { values: this.settings }));
    this.emit("settings", this.settingsList());
    return { values: this.settings };
  }

  /** The declared settings with their values, for the preview page; a secret shows where it is read from. */
  settingsList() {
    return Object.entries(this.manifest?.settings ?? {}).map(([key, declared]) => ({
      key,
      title: declared.title ?? key,
      secret: declared.secret === true,
      value: declared.secret === true ? `$${secretVariable(key)}` : (this.settings[key] ?? null),
    }));
  }

  /** Stops watching, ends the plugin and the helper. */
  async close() {
    this.closing = true;
    this.watcher?.close();
    this.#gone("the dev kernel closed");
    if (this.kernel === null) return;
    this.kernel.shutdown();
    await this.kernel.exit().catch(() => this.kernel.kill());
  }
}

// The helper names a module by its path, "?v=" and the load's number; the author knows it by its path.
const withoutLoadCounter = (text) => text.replace(/\?v=\d+(?=[:)'"\s]|$)/g, "");

function pick(object, keys) {
  const picked = {};
  for (const key of keys) if (key in object) picked[key] = object[key];
  return picked;
}
