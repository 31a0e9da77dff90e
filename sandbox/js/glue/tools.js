// Tools that agents call: `api.tools.register`, the kernel's listing ("tools/list", with the subagent types) and its
// calls ("tool/call"). A tool's failure is a result with `isError`, never a JSON-RPC error: the kernel shows it to the
// agent.

import { ArrayIsArray, ObjectFreeze, TypeError } from "./intrinsics.js";
import { native, stringify } from "./natives.js";
import { enter, registry, self } from "./state.js";
import { fatal, member, members } from "./errors.js";
import { has, refusal } from "./permissions.js";
import { jsonText, messageText } from "./rpc.js";
import { ANSWERED } from "./dispatch.js";
import { runCall } from "./calls.js";
import { listSubagentTypes } from "./models.js";

/** `api.tools.register(def)`: offers a tool to agents; the handle's `remove` takes back exactly this def. */
export function registerTool(def) {
  if (!has("tools.provide")) throw refusal("tools.provide");
  // The plugin's own object: its class may define `run`.
  const name = def?.name;
  if (typeof name !== "string" || typeof def.run !== "function") {
    throw new TypeError("a tool needs a name and a run function");
  }
  const remove = enter(registry.tools, name, def, "tools");
  return ObjectFreeze({
    remove: () => {
      remove();
    },
  });
}

/** The `tools` member of the API object. */
export function makeTools() {
  return ObjectFreeze({ register: registerTool });
}

/** The content of a result of one text item. */
function textContent(text) {
  return [{ type: "text", text }];
}

/**
 * A tool's value as a tool result: a result as it is, text as a text item, anything else as its JSON text in a text
 * item and as `structuredContent`. A value the native writer takes is written again by the answer's writer, which
 * costs less than keeping its text aside; any other is written as JSON text here, so that it is walked once.
 */
function toolResult(value) {
  if (value === undefined || value === null) return { content: [] };
  if (typeof value === "string") return { content: textContent(value) };
  if (typeof value === "object" && ArrayIsArray(member(value, "content"))) return value;
  const plain = native.writeJson(value);
  if (plain !== undefined) return { content: textContent(plain), structuredContent: value };
  const json = stringify(value);
  if (json === undefined) return { content: textContent(messageText(value)) };
  return jsonText('{"content":[{"type":"text","text":' + stringify(json) + '}],"structuredContent":' + json + "}");
}

/** The result of a failed call: the error's message, or the thrown value, as one text item, with `isError`. */
function failedResult(error) {
  if (fatal(error)) throw error;
  const message = member(error, "message");
  return { content: textContent(messageText(message === undefined ? error : message)), isError: true };
}

/** The answer for a tool's value; a value that cannot be made a result (a BigInt) fails the call. */
function answerWith(value) {
  try {
    return toolResult(value);
  } catch (error) {
    return failedResult(error);
  }
}

/**
 * The answer for a synchronous tool's value: data (a number, a boolean, a record or a list) is answered at once by the
 * native, which writes its JSON text once for both the text item and `structuredContent`.
 */
function answerNow(id, value) {
  try {
    if (native.respondStructured(id, value)) return ANSWERED;
  } catch (error) {
    return failedResult(error);
  }
  return answerWith(value);
}

// A tool's value answered: a synchronous one at once, a later one when it settles; a failure as a result too.
const SETTLE_TOOL = { now: answerNow, later: answerWith, failed: failedResult };

// What "tool/call" reads of its params.
const CALL_MODEL = { name: undefined, input: undefined, context: undefined };

/** "tool/call": runs the named tool; answers with its result, or with `isError` when it fails or does not exist. */
function callTool(params, id) {
  const { name, input, context } = members(params, CALL_MODEL);
  const def = typeof name === "string" ? registry.tools.get(name) : undefined;
  if (def === undefined) return failedResult(`${self.plugin} has no tool ${messageText(name)}`);
  try {
    return runCall(id, def, input ?? {}, context, SETTLE_TOOL);
  } catch (error) {
    return failedResult(error);
  }
}

const OPTIONAL_FIELDS = ["outputSchema", "title", "annotations", "scope"];

/** One entry of "tools/list": the schema defaults to an object with no properties; optional fields when truthy. */
function listedTool(name, def) {
  const entry = {
    name,
    description: def.description ?? "",
    inputSchema: def.inputSchema ?? { type: "object", properties: {} },
  };
  for (let i = 0; i < OPTIONAL_FIELDS.length; i++) {
    const value = def[OPTIONAL_FIELDS[i]];
    if (value) entry[OPTIONAL_FIELDS[i]] = value;
  }
  return entry;
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  requests: [
    [
      "tools/list",
      () => {
        const tools = [];
        for (const name of registry.tools.keys()) tools[tools.length] = listedTool(name, registry.tools.get(name));
        return { tools, subagentTypes: listSubagentTypes() };
      },
    ],
    ["tool/call", callTool],
  ],
};
