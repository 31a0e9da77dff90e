// Whole agents that the plugin serves: `api.agents`, the kernel's listing ("agents/list"), and the dispatcher of every
// other "agent/<method>" request to the agent's handler of that name. A removed agent is stopped by the kernel, which
// ends its sessions.

import {
  ObjectFreeze,
  ObjectGetPrototypeOf,
  ObjectPrototype,
  ReflectApply,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  TypeError,
  hasOwn,
} from "./intrinsics.js";
import { native } from "./natives.js";
import { enter, registry, self } from "./state.js";
import { member, rpcError } from "./errors.js";
import { has, refusal } from "./permissions.js";
import { messageText, notify } from "./rpc.js";
import { requests } from "./dispatch.js";

/** Sends an event of the agent `agentId`: the event's own fields, with `agentId` set to that id. */
function emitAgent(agentId, event) {
  const params = event !== null && typeof event === "object" ? { ...event } : {};
  params.agentId = agentId;
  notify("agent/event", params);
}

/** `api.agents.unregister(id)`: removes whatever agent is registered under the id; whether there was one. */
function unregisterAgent(id) {
  const key = messageText(id);
  if (!registry.agents.has(key)) return false;
  registry.agents.delete(key);
  native.changed("agents");
  return true;
}

/** `api.agents.register(def)`: serves an agent; the handle emits its events and takes back exactly this def. */
export function registerAgent(def) {
  if (!has("agents.provide")) throw refusal("agents.provide");
  const id = def?.id;
  if (typeof id !== "string") throw new TypeError("an agent needs an id");
  return ObjectFreeze({
    emit: (event) => emitAgent(id, event),
    unregister: enter(registry.agents, id, def, "agents"),
  });
}

/** The `agents` member of the API object. */
export function makeAgents() {
  return ObjectFreeze({ register: registerAgent, unregister: unregisterAgent });
}

/** "set_mode" -> "setMode": each underscore followed by a lower-case letter becomes that letter in upper case. */
function camelCase(name) {
  let out = "";
  for (let i = 0; i < name.length; i++) {
    const unit = StringPrototypeCharCodeAt(name, i);
    const after = StringPrototypeCharCodeAt(name, i + 1);
    if (unit === 0x5f && after >= 0x61 && after <= 0x7a) {
      out += StringFromCharCode(after - 0x20);
      i++;
    } else {
      out += name[i];
    }
  }
  return out;
}

/**
 * The agent's handler named `name`: a function of the def or of its class. A class's constructor, and the members
 * every object inherits from Object.prototype (toString), are not handlers.
 */
function handlerOf(def, name) {
  if (name === "constructor") return undefined;
  for (let holder = def; holder !== null && holder !== ObjectPrototype; holder = ObjectGetPrototypeOf(holder)) {
    if (hasOwn(holder, name)) {
      const fn = def[name];
      return typeof fn === "function" ? fn : undefined;
    }
  }
  return undefined;
}

/** Answers the kernel's "agent/<method>" by the agent's handler: -32602 for no such agent, -32601 for no handler. */
export function callAgent(method, params, id) {
  const agentId = member(params, "agentId");
  const def = typeof agentId === "string" ? registry.agents.get(agentId) : undefined;
  if (def === undefined) throw rpcError(-32602, `${self.plugin} serves no agent ${messageText(agentId)}`);
  const handler = handlerOf(def, method) ?? handlerOf(def, camelCase(method));
  if (handler === undefined) throw rpcError(-32601, `the agent ${agentId} does not answer ${method}`);
  const context = { agentId, emit: (event) => emitAgent(agentId, event) };
  return ReflectApply(handler, def, [params, context]);
}

/** One entry of "agents/list": the name defaults to the id; icon and description only when they are non-empty text. */
function listedAgent(id, def) {
  const entry = { id, name: def.name ?? id };
  const icon = def.icon;
  const description = def.description;
  if (typeof icon === "string" && icon !== "") entry.icon = icon;
  if (typeof description === "string" && description !== "") entry.description = description;
  return entry;
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [
    [
      "agents/list",
      () => {
        const agents = [];
        for (const id of registry.agents.keys()) agents[agents.length] = listedAgent(id, registry.agents.get(id));
        return { agents };
      },
    ],
  ],
};
