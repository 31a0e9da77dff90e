// The dev kernel's answers to a plugin's requests: real files, fetch and child programs where the manifest
// grants them, storage and settings in memory, and stated stand-ins for the rest of the application
// (models echo the prompt; chats, workspaces and agents are fixed lists). docs/writing-plugins.md lists
// them; a method that is not here is answered "the dev kernel does not answer <method>".
import { spawn } from "node:child_process";
import { accessSync, constants, realpathSync, statSync } from "node:fs";
import path from "node:path";
import { demand, failure, HostError } from "./grants.mjs";
import { WORKSPACE } from "./files.mjs";

const CHAT = "chat-1";
const ECHO_AGENT = {
  id: "echo",
  name: "Echo (dev kernel)",
  model: "echo",
  effort: null,
  models: [{ value: "echo", name: "Echo", efforts: [] }],
};
// Programs that run whatever they are handed: only "process.any" may start them.
const INTERPRETERS = new Set([
  "sh",
  "bash",
  "dash",
  "zsh",
  "fish",
  "env",
  "node",
  "deno",
  "bun",
  "python",
  "python3",
  "perl",
  "ruby",
  "php",
  "lua",
]);

const string = (value, what) => {
  if (typeof value !== "string" || value === "") throw failure(`${what} is a non-empty string`);
  return value;
};

/** The request table: method to handler(params, request) where request has `id` and `signal`. */
export function hostMethods(dev) {
  const needs = (permission) => demand(dev.plugin, dev.grants, permission, undefined, () => false);
  return new Map([
    ["host/events.subscribe", () => ({})],
    ["host/ui.notify", (p) => (dev.notice(p.message, p.level), {})],
    ["host/ui.context", () => ({ workspaceId: WORKSPACE, chatId: CHAT, route: "chat" })],

    ["host/fs.read", (p) => dev.files.read(p)],
    ["host/fs.write", (p) => dev.files.write(p)],
    ["host/fs.list", (p) => dev.files.list(p)],
    ["host/fs.stat", (p) => dev.files.stat(p)],
    ["host/fs.mkdir", (p) => dev.files.mkdir(p)],
    ["host/fs.remove", (p) => dev.files.remove(p)],
    ["host/fs.rename", (p) => dev.files.rename(p)],
    ["host/fs.watch", (p) => dev.files.watch(p, dev.notify)],
    ["host/fs.unwatch", (p) => dev.files.unwatch(p)],

    ["host/stream.write", (p) => dev.streams.write(p).then(() => ({}))],
    ["host/stream.close", (p) => dev.streams.end(p.stream).then(() => ({}))],

    ["host/net.fetch", (p, request) => fetchFor(dev, p, request.signal)],
    [
      "host/net.websocket",
      () => {
        throw failure("the dev kernel opens no web sockets");
      },
    ],

    ["host/process.spawn", (p) => spawnFor(dev, p)],
    ["host/process.which", (p) => ({ ...which(dev, string(p.program, "program")) })],
    ["host/process.kill", (p) => killFor(dev, p)],
    [
      "host/env.get",
      (p) => {
        const name = string(p.name, "name");
        demand(dev.plugin, dev.grants, "env", name);
        return { value: process.env[name] ?? null };
      },
    ],

    ["host/storage.get", (p) => ({ value: dev.storage.has(String(p.key)) ? dev.storage.get(String(p.key)) : null })],
    ["host/storage.set", (p) => (dev.storage.set(String(p.key), p.value ?? null), {})],
    ["host/own_settings.set", (p) => dev.setSetting(String(p.key), p.value ?? null)],
    ["host/own_settings.secret", (p) => ({ value: secret(dev, String(p.key)) })],
    ["host/settings.get", () => ({ theme: "light" })],
    ["kernel/context.set", (p) => (dev.context.set(String(p.key), p.value ?? null), {})],

    ["host/workspaces.list", () => ({ workspaces: [{ id: WORKSPACE, name: dev.manifest.name, path: dev.folder }] })],
    ["host/chats.list", () => ({ chats: [{ id: CHAT, title: "Dev chat", workspaceId: WORKSPACE }] })],
    ["host/agents.list", () => ({ agents: [ECHO_AGENT] })],
    ["host/agents.all", () => ({ agents: [ECHO_AGENT] })],
    ["host/tools.list", () => dev.request("tools/list", {}).then(resultOf)],
    [
      "host/tools.call",
      (p) => dev.request("tool/call", { name: p.name, input: p.input ?? {}, context: toolContext() }).then(resultOf),
    ],

    ["host/models.list", () => (needs("models.use"), { agents: [ECHO_AGENT] })],
    ["host/models.prompt", (p) => (needs("models.use"), echo(dev, p))],
    ["host/subagent.start", (p) => startSubagent(dev, p)],
    ["host/subagent.update", (p) => (p.status !== undefined && dev.say(`subagent ${p.taskId} ended: ${p.status}`), {})],
    [
      "host/subagents.types",
      () =>
        dev
          .request("tools/list", {})
          .then(resultOf)
          .then((r) => ({ types: ownTypes(dev, r) })),
    ],
    ["host/subagents.run", (p) => (needs("models.use"), runOwnType(dev, p))],
    ["host/slash.run", (p) => (needs("chats.control"), dev.request("slash/run", p).then(resultOf))],

    ["host/services.provide", (p) => provide(dev, p)],
    ["host/services.call", (p) => callService(dev, p)],

    [
      "kernel/open_url",
      (p) => (dev.say(`the plugin asks to open ${p.url}`), { opened: false, reason: "the dev kernel opens no links" }),
    ],
    ["kernel/pick_folder", () => ({ path: null })],
    ["kernel/pick_images", () => ({ images: [] })],
  ]);
}

/** The notification table: what the plugin tells the kernel, besides logs and the user interface. */
export function hostNotifications(dev) {
  return new Map([
    ["host/stream.ack", (p) => dev.streams.ack(p.stream, p.bytes)],
    ["host/stream.close", (p) => dev.streams.close(p.stream)],
    [
      "host/subagent.event",
      (p) => {
        if (p.event?.event === "text_delta") dev.say(`subagent ${p.taskId}: ${p.event.text}`);
      },
    ],
    [
      "host/services.emit",
      (p) => {
        if (dev.subscriptions.has(`${p.name}/${p.event}`))
          dev.notify("services/event", { name: p.name, event: p.event, payload: p.payload });
      },
    ],
    ["host/services.subscribe", (p) => dev.subscriptions.add(`${p.name}/${p.event}`)],
    ["host/services.unsubscribe", (p) => dev.subscriptions.delete(`${p.name}/${p.event}`)],
    ["agent/event", () => {}],
  ]);
}

/** What a tool or a subagent run is told about where it runs. */
export function toolContext() {
  return { chatId: CHAT, workspaceId: WORKSPACE, agentId: ECHO_AGENT.id, callId: `call-${Date.now()}` };
}

// The answer to one of the dev kernel's requests into the plugin: its result, or its error as a failure.
function resultOf(answer) {
  if (answer.error)
    throw new HostError(answer.error.message ?? "the plugin failed", answer.error.data ?? { code: "Error" });
  return answer.result;
}

/** The environment variable a secret setting is read from. */
export const secretVariable = (key) => `TANDRIL_SECRET_${key.replace(/[^A-Za-z0-9]/g, "_").toUpperCase()}`;

function secret(dev, key) {
  const declared = dev.manifest.settings[key];
  if (declared?.secret !== true) throw failure(`the manifest declares no secret setting "${key}"`);
  return process.env[secretVariable(key)] ?? null;
}

async function fetchFor(dev, p, signal) {
  let url;
  try {
    url = new URL(String(p.url));
  } catch {
    throw failure(`not a URL: ${p.url}`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:")
    throw failure(`the dev kernel fetches only http and https URLs, not ${url.protocol}`);
  demand(
    dev.plugin,
    dev.grants,
    "net",
    url.hostname,
    (host) => host === url.hostname || (host.startsWith("*.") && url.hostname.endsWith(host.slice(1))),
  );
  const init = { method: p.method ?? "GET", headers: p.headers ?? {}, signal, redirect: "follow" };
  if (typeof p.body === "string") init.body = Buffer.from(p.body, "base64");
  if (typeof p.bodyStream === "string") {
    let controller;
    init.body = new ReadableStream({ start: (c) => (controller = c) });
    init.duplex = "half";
    dev.streams.sink(p.bodyStream, {
      write: async (chunk) => controller.enqueue(typeof chunk === "string" ? Buffer.from(chunk) : chunk),
      close: async () => controller.close(),
      abort: () => controller.error(new Error("the plugin went away")),
    });
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (error) {
    throw failure(`fetch ${url.href} failed: ${error.cause?.message ?? error.message}`);
  }
  const answer = {
    status: response.status,
    statusText: response.statusText,
    url: response.url,
    headers: [...response.headers],
  };
  if (response.body !== null) {
    answer.stream = dev.streams.id("body");
    dev.streams.feed(answer.stream, response.body, () => response.body.cancel().catch(() => {}));
  }
  return answer;
}

// Where `program` is, and whether the grants let the plugin start it.
function which(dev, program) {
  const bare = !program.includes("/");
  const anyProgram = dev.grants.includes("process.any");
  if (!anyProgram) {
    if (!bare || INTERPRETERS.has(program))
      throw new HostError(`PermissionNotGranted: ${dev.plugin} has no grant for process.any`, {
        code: "PermissionNotGranted",
        permission: "process.any",
      });
    demand(dev.plugin, dev.grants, "process", program);
  }
  const found = bare ? searchPath(program) : path.resolve(dev.dataDir, program);
  if (found === null || !executable(found)) return { path: null, realPath: null };
  return { path: found, realPath: realPathOf(found) };
}

function searchPath(program) {
  for (const folder of (process.env.PATH ?? "").split(path.delimiter)) {
    if (folder !== "" && executable(path.join(folder, program))) return path.join(folder, program);
  }
  return null;
}

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

function realPathOf(file) {
  try {
    return realpathSync(file);
  } catch {
    return file;
  }
}

function spawnFor(dev, p) {
  const program = string(p.program, "program");
  const found = which(dev, program);
  if (found.path === null) throw failure(`no program ${program} was found`);
  const args = Array.isArray(p.args) ? p.args.map(String) : [];
  const child = spawn(found.path, args, {
    cwd: typeof p.cwd === "string" ? path.resolve(dev.dataDir, p.cwd) : dev.dataDir,
    env: p.env && typeof p.env === "object" ? { ...process.env, ...p.env } : process.env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  return new Promise((resolve, reject) => {
    child.once("error", (error) => reject(failure(`${program} could not start: ${error.message}`)));
    child.once("spawn", () => {
      const ids = {
        stdin: dev.streams.id("stdin"),
        stdout: dev.streams.id("stdout"),
        stderr: dev.streams.id("stderr"),
      };
      child.stdin.on("error", () => {});
      dev.streams.sink(ids.stdin, {
        write: (chunk) =>
          new Promise((done, fail) => child.stdin.write(chunk, (error) => (error ? fail(error) : done()))),
        close: () => new Promise((done) => child.stdin.end(done)),
        abort: () => child.stdin.destroy(),
      });
      dev.streams.feed(ids.stdout, child.stdout, () => child.stdout.destroy());
      dev.streams.feed(ids.stderr, child.stderr, () => child.stderr.destroy());
      dev.children.set(child.pid, child);
      child.once("exit", (code, signal) => {
        dev.children.delete(child.pid);
        dev.notify("process/exit", { pid: child.pid, code, signal });
      });
      resolve({ pid: child.pid, ...ids });
    });
  });
}

function killFor(dev, p) {
  const child = dev.children.get(p.pid);
  if (child === undefined) throw failure(`no program of this plugin has the pid ${p.pid}`);
  child.kill(typeof p.signal === "string" ? p.signal : "SIGTERM");
  return {};
}

// A model that answers with the prompt it was given, as one text delta and the final text.
function echo(dev, p) {
  const blocks = Array.isArray(p.blocks)
    ? p.blocks.map((block) => (typeof block?.text === "string" ? block.text : "")).join("\n")
    : "";
  const text = typeof p.prompt === "string" ? p.prompt : blocks;
  if (typeof p.promptId === "string") {
    dev.notify("models/event", {
      promptId: p.promptId,
      event: { event: "text_delta", itemId: "text-1", text, mode: "append" },
    });
  }
  const tokens = text.split(/\s+/).filter(Boolean).length;
  return { text, usage: { inputTokens: tokens, outputTokens: tokens }, status: "completed" };
}

function startSubagent(dev, p) {
  const taskId = `task-${dev.nextTask++}`;
  dev.say(`subagent ${taskId} started: ${p.title ?? "Subagent"}`);
  return { taskId };
}

function ownTypes(dev, listed) {
  return (listed?.subagentTypes ?? []).map((type) => ({ plugin: dev.plugin, ...type }));
}

async function runOwnType(dev, p) {
  const type = String(p.type ?? "").replace(`${dev.plugin}/`, "");
  const answer = await dev.request("subagent/run", {
    type,
    input: p.input ?? {},
    context: { ...toolContext(), scope: p.scope },
  });
  return { result: resultOf(answer) ?? null };
}

function provide(dev, p) {
  const name = string(p.name, "name");
  dev.services.set(name, p.version ?? null);
  queueMicrotask(() => dev.notify("services/available", { name, available: true, version: p.version ?? null }));
  return {};
}

async function callService(dev, p) {
  if (!dev.services.has(p.name)) {
    throw new HostError(`the service ${p.name} is not provided (the dev kernel runs one plugin)`, {
      _tag: "ServiceUnavailable",
    });
  }
  const answer = await dev.request("services/call", {
    name: p.name,
    method: p.method,
    params: p.params ?? {},
    caller: { plugin: dev.plugin, id: dev.manifest.id },
  });
  return resultOf(answer);
}
