// One plugin of the baseline host: evaluates the plugin's entry module, calls its `activate` with a
// small API object, answers the JSON-RPC requests the benchmarks send, and hands the main thread
// whole frame payloads as text, batched per turn of the event loop.
import { parentPort, workerData } from "node:worker_threads";

const { plugin, entry, files } = workerData;
const key = JSON.stringify(plugin);
const tools = new Map();

let outgoing = [];
let flushScheduled = false;

function queue(payload) {
  outgoing.push(payload);
  if (!flushScheduled) {
    flushScheduled = true;
    setImmediate(flush);
  }
}

function flush() {
  flushScheduled = false;
  parentPort.postMessage(outgoing);
  outgoing = [];
}

const send = (message) => queue(`{"plugin":${key},"message":${JSON.stringify(message)}}`);
const respond = (id, result) => send({ jsonrpc: "2.0", id, result: result ?? null });
const respondError = (id, code, message) => send({ jsonrpc: "2.0", id, error: { code, message } });

const api = {
  tools: {
    register(def) {
      if (typeof def?.name !== "string" || typeof def.run !== "function") {
        throw new TypeError("a tool needs a name and a run function");
      }
      tools.set(def.name, def);
      return { remove: () => tools.get(def.name) === def && tools.delete(def.name) };
    },
  },
};

function toolResult(value) {
  if (value !== null && typeof value === "object" && Array.isArray(value.content)) return value;
  if (typeof value === "string") return { content: [{ type: "text", text: value }] };
  if (value === undefined || value === null) return { content: [] };
  return { content: [{ type: "text", text: JSON.stringify(value) }], structuredContent: value };
}

const failed = (error) => ({ content: [{ type: "text", text: String(error?.message ?? error) }], isError: true });

function callTool(id, params) {
  const tool = tools.get(params.name);
  if (tool === undefined) return respond(id, failed(`${plugin} has no tool ${params.name}`));
  let value;
  try {
    value = tool.run(params.input ?? {}, { ...(params.context ?? {}) });
  } catch (error) {
    return respond(id, failed(error));
  }
  if (value !== null && typeof value?.then === "function") {
    value.then(
      (settled) => respond(id, toolResult(settled)),
      (error) => respond(id, failed(error)),
    );
  } else {
    respond(id, toolResult(value));
  }
}

function handle(message) {
  if (message === null || typeof message !== "object" || typeof message.method !== "string") return;
  if (message.id === undefined || message.id === null) return; // notifications: nothing the benchmarks send
  const params = message.params ?? {};
  switch (message.method) {
    case "initialize":
    case "shutdown":
      return respond(message.id, {});
    case "tool/call":
      return callTool(message.id, params);
    default:
      return respondError(message.id, -32601, `${plugin} does not answer ${message.method}`);
  }
}

parentPort.on("message", (messages) => {
  for (const message of messages) handle(message);
});

try {
  const source = files?.[entry];
  if (typeof source !== "string") throw new Error(`no file ${entry}`);
  const namespace = await import(`data:text/javascript;base64,${Buffer.from(source, "utf8").toString("base64")}`);
  if (typeof namespace.activate === "function") await namespace.activate(api);
  queue(`{"loaded":${key},"error":null}`);
} catch (error) {
  queue(`{"loaded":${key},"error":${JSON.stringify(String(error?.message ?? error))}}`);
}
