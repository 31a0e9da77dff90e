// Tools, hooks and agents as the kernel sees them: registration and its grants, "tools/list" and "agents/list",
// "tool/call" and its results, "tool/cancel", the before-prompt waterfall, the approval gate, the observers, the agent
// dispatcher and its error codes, and the "tools"/"agents" change announcements. Each test loads its own scene plugin
// (tests/driver/scene.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";
import { JSON_VALUES } from "../driver/json-values.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const ALL = ["tools.provide", "agents.provide", "models.use"];
const scene = (setup = "", spec = {}) => Scene.load(kernel, `tools-${++count}`, setup, { grants: ALL, ...spec });
const methods = (step) => step.rest.map((m) => m.method);

// What a synchronous call threw: the error's name and message, or "no throw".
const THROWN = `S.thrown = (fn) => { try { fn(); return "no throw"; } catch (e) { return [e.name, e.message, e.permission]; } };`;

test("registering needs the grant and a proper def; nothing is sent for a refusal", async () => {
  const bare = await scene(THROWN, { grants: [] });
  const refused = await bare.run(`return [
    S.thrown(() => api.tools.register({ name: "t", run() {} })),
    S.thrown(() => api.agents.register({ id: "a" })),
    S.thrown(() => api.subagents.defineType({ id: "s", run() {} })),
  ];`);
  const refusal = (permission) => [
    "PermissionNotGranted",
    `PermissionNotGranted: ${bare.plugin} has no grant for ${permission}`,
    permission,
  ];
  assert.deepEqual(refused.result, [refusal("tools.provide"), refusal("agents.provide"), refusal("models.use")]);
  assert.deepEqual(refused.rest, []);

  const granted = await scene(THROWN);
  const bad = await granted.run(`return [
    S.thrown(() => api.tools.register({ name: "t" })),
    S.thrown(() => api.tools.register({ name: 5, run() {} })),
    S.thrown(() => api.tools.register(null)),
    S.thrown(() => api.agents.register({ name: "no id" })),
    S.thrown(() => api.agents.register(undefined)),
    S.thrown(() => api.hooks.on("before_turn", () => {})),
    S.thrown(() => api.hooks.on("toString", () => {})),
  ];`);
  assert.deepEqual(bad.result, [
    ["TypeError", "a tool needs a name and a run function", null],
    ["TypeError", "a tool needs a name and a run function", null],
    ["TypeError", "a tool needs a name and a run function", null],
    ["TypeError", "an agent needs an id", null],
    ["TypeError", "an agent needs an id", null],
    ["TypeError", "unknown hook before_turn", null],
    ["TypeError", "unknown hook toString", null],
  ]);
});

test("tools/list: registration order, defaults and optional fields; a second def replaces, the first's remove does nothing", async () => {
  const s = await scene(`
    S.first = api.tools.register({ name: "b", description: "first b", run() {} });
    api.tools.register({ name: "a", inputSchema: { type: "object", properties: { x: { type: "string" } } },
      outputSchema: { type: "string" }, title: "A", annotations: { readOnlyHint: true }, scope: "plugins-workspace", run() {} });
    api.tools.register({ name: "c", title: "", annotations: null, run() {} });
    class Echo { name = "d"; run(input) { return input; } }
    api.tools.register(new Echo());
    api.tools.register({ name: "b", description: "second b", run: () => "second" });
    S.first.remove();
    api.subagents.defineType({ id: "researcher", title: "Researcher", inputSchema: { type: "object" }, run() {} });
    api.subagents.defineType({ id: "plain", run() {} });`);
  const listed = await kernel.request(s.plugin, "tools/list");
  assert.deepEqual(listed.result, {
    tools: [
      { name: "b", description: "second b", inputSchema: { type: "object", properties: {} } },
      {
        name: "a",
        description: "",
        inputSchema: { type: "object", properties: { x: { type: "string" } } },
        outputSchema: { type: "string" },
        title: "A",
        annotations: { readOnlyHint: true },
        scope: "plugins-workspace",
      },
      { name: "c", description: "", inputSchema: { type: "object", properties: {} } },
      { name: "d", description: "", inputSchema: { type: "object", properties: {} } },
    ],
    subagentTypes: [
      { id: "researcher", title: "Researcher", description: "", inputSchema: { type: "object" } },
      { id: "plain", title: "plain", description: "" },
    ],
  });
  const call = await kernel.request(s.plugin, "tool/call", { name: "b" });
  assert.deepEqual(call.result, { content: [{ type: "text", text: "second" }] });
  const classy = await kernel.request(s.plugin, "tool/call", { name: "d", input: { n: 1 } });
  assert.deepEqual(classy.result, { content: [{ type: "text", text: '{"n":1}' }], structuredContent: { n: 1 } });
});

test("tool/call: a missing tool, each kind of value and failure, the input and the context", async () => {
  const s = await scene(`
    const values = {
      number: () => 42, text: () => "hi", nothing: () => undefined, none: () => null, yes: () => true,
      result: () => ({ content: [{ type: "image", data: "x" }], isError: false, extra: 1 }),
      record: async () => ({ a: [1] }), big: () => 1n,
      throws: () => { throw new Error("boom"); }, throwsText: () => { throw "plain"; },
      throwsNothing: () => { throw undefined; }, rejects: async () => { throw new TypeError("later"); },
      context: (input, ctx) => ({ input, ctx: { ...ctx, signal: ctx.signal.aborted, subagent: typeof ctx.subagent.start } }),
    };
    for (const [name, run] of Object.entries(values)) api.tools.register({ name, run });`);
  const call = async (name, extra = {}) => (await kernel.request(s.plugin, "tool/call", { name, ...extra })).result;
  const text = (t) => ({ content: [{ type: "text", text: t }] });
  const failed = (t) => ({ content: [{ type: "text", text: t }], isError: true });
  const cases = [
    ["nope", failed(`${s.plugin} has no tool nope`)],
    ["number", { ...text("42"), structuredContent: 42 }],
    ["text", text("hi")],
    ["nothing", { content: [] }],
    ["none", { content: [] }],
    ["yes", { ...text("true"), structuredContent: true }],
    ["result", { content: [{ type: "image", data: "x" }], isError: false, extra: 1 }],
    ["record", { ...text('{"a":[1]}'), structuredContent: { a: [1] } }],
    ["big", failed("BigInt value can't be serialized in JSON")],
    ["throws", failed("boom")],
    ["throwsText", failed("plain")],
    ["throwsNothing", failed("undefined")],
    ["rejects", failed("later")],
  ];
  for (const [name, expected] of cases) {
    const answer = await call(name);
    if (name === "big") assert.equal(answer.isError, true, name);
    else assert.deepEqual(answer, expected, name);
  }
  assert.deepEqual(await call(undefined), failed(`${s.plugin} has no tool undefined`));
  const context = {
    chatId: "c",
    workspaceId: "w",
    workspace: { path: "/w" },
    agentId: "g",
    callId: "k",
    scope: "sc",
    other: 1,
  };
  assert.deepEqual((await call("context", { input: { q: 1 }, context })).structuredContent, {
    input: { q: 1 },
    ctx: {
      chatId: "c",
      workspaceId: "w",
      workspace: { path: "/w" },
      agentId: "g",
      callId: "k",
      scope: "sc",
      signal: false,
      subagent: "function",
    },
  });
  assert.deepEqual((await call("context")).structuredContent, {
    input: {},
    ctx: { signal: false, subagent: "function" },
  });
  const { errors } = await s.barrier();
  assert.deepEqual(errors, []);
});

test("tool/call: each call's context is an ordinary record of its own, with a signal and a frozen starter of its own", async () => {
  const s = await scene(`
    S.seen = [];
    const describe = (o) => Object.getOwnPropertyNames(o).map((k) => [k, Object.getOwnPropertyDescriptor(o, k)]);
    api.tools.register({ name: "look", run: (input, ctx) => {
      S.seen.push(ctx);
      const { signal, subagent } = ctx;
      const shape = {
        ctx: describe(ctx).map(([k, d]) => [k, d.writable, d.enumerable, d.configurable, typeof d.value]),
        plain: Object.getPrototypeOf(ctx) === Object.prototype && Object.isExtensible(ctx),
        signal: [Object.getPrototypeOf(signal) === AbortSignal.prototype, Object.keys(signal), signal.onabort,
          signal.aborted, signal.reason, Object.isExtensible(signal)],
        starter: [Object.isFrozen(subagent), Object.keys(subagent), subagent.start.name, subagent.start.length],
      };
      // What one call does to its context, signal and starter reaches no other call's.
      ctx.extra = 1; delete ctx.chatId; signal.mine = 1; signal.onabort = () => {};
      return shape;
    } });`);
  const shapes = [];
  for (let i = 0; i < 2; i++) {
    const context = { chatId: "c", callId: `k${i}`, other: 1 };
    shapes.push((await kernel.request(s.plugin, "tool/call", { name: "look", context })).result.structuredContent);
  }
  const member = (name, type) => [name, true, true, true, type];
  assert.deepEqual(shapes[0], {
    ctx: [
      member("chatId", "string"),
      member("workspaceId", "undefined"),
      member("workspace", "undefined"),
      member("agentId", "undefined"),
      member("callId", "string"),
      member("scope", "undefined"),
      member("signal", "object"),
      member("subagent", "object"),
    ],
    plain: true,
    signal: [true, ["onabort"], null, false, null, true],
    starter: [true, ["start"], "start", 1],
  });
  assert.deepEqual(shapes[1], shapes[0]);
  const { result } = await s.run(`const [a, b] = S.seen;
    return [a.signal !== b.signal, a.subagent !== b.subagent, a.subagent.start !== b.subagent.start, b.callId];`);
  assert.deepEqual(result, [true, true, true, "k1"]);
});

// A tool's value as its result's text: nothing, text, a result passed on as it is, anything else as its JSON text and
// as structuredContent; what JSON cannot write as its text, what it refuses as a failure.
const TOOL_RESULTS = `
${JSON_VALUES}
  const text = (t) => ({ content: [{ type: "text", text: t }] });
  S.expected = S.values.map((v) => {
    if (v === undefined || v === null) return '{"content":[]}';
    if (typeof v === "string") return JSON.stringify(text(v));
    if (typeof v === "object" && Array.isArray(Object.hasOwn(v, "content") ? v.content : undefined)) return JSON.stringify(v);
    try {
      const json = JSON.stringify(v);
      if (json === undefined) return JSON.stringify(text(String(v)));
      return '{"content":[{"type":"text","text":' + JSON.stringify(json) + '}],"structuredContent":' + json + "}";
    } catch (e) {
      return { error: JSON.stringify({ ...text(e.message), isError: true }) };
    }
  });
  S.getterRuns = 0;
  api.tools.register({ name: "value", run: (input) => S.values[input.i] });`;

test("tool/call: every kind of value is answered as JSON.stringify writes its result, whichever writer writes it", async () => {
  const s = await scene(TOOL_RESULTS);
  const { result: expected } = await s.run(`return S.expected`);
  for (const polluted of [false, true]) {
    // A toJSON the plugin puts on the prototypes changes nothing the glue writes.
    if (polluted) await s.run(`Object.prototype.toJSON = () => "p"; Array.prototype.toJSON = () => "p";`);
    for (let i = 0; i < expected.length; i++) {
      const id = `v-${polluted}-${i}`;
      kernel.post(s.plugin, { jsonrpc: "2.0", id, method: "tool/call", params: { name: "value", input: { i } } });
      const answer = await kernel.message(s.plugin, (m) => m.id === id);
      const head = `{"plugin":${JSON.stringify(s.plugin)},"message":{"jsonrpc":"2.0","id":"${id}",`;
      const text = kernel.payloads.find((payload) => payload.startsWith(head));
      if (typeof expected[i] === "string") assert.equal(text, `${head}"result":${expected[i]}}}`, `value ${i}`);
      // The glue's own writer, which a polluted prototype calls for, words its refusals its own way.
      else if (polluted) assert.equal(answer.result.isError, true, `value ${i}`);
      else assert.equal(text, `${head}"result":${expected[i].error}}}`, `value ${i}`);
    }
  }
  const { result: runs, errors } = await s.run(
    `delete Object.prototype.toJSON; delete Array.prototype.toJSON; return S.getterRuns`,
  );
  assert.equal(runs, 4); // each getter once per answer
  assert.deepEqual(errors, []);
});

test("tool/cancel aborts the call's signal with an AbortError; the call is answered with what run gives; stray ids are ignored", async () => {
  const s = await scene(`
    api.tools.register({ name: "slow", run: (input, ctx) => new Promise((resolve) => {
      ctx.signal.addEventListener("abort", () => resolve("stopped: " + ctx.signal.reason.name + ": " + ctx.signal.reason.message));
    }) });
    api.tools.register({ name: "stubborn", run: (input, ctx) => new Promise((resolve) => { S.finish = () => resolve(ctx.signal.aborted); }) });
    api.tools.register({ name: "quick", run: () => "quick" });`);
  kernel.post(s.plugin, { jsonrpc: "2.0", id: "c1", method: "tool/call", params: { name: "slow" } });
  kernel.post(s.plugin, { jsonrpc: "2.0", id: 7, method: "tool/call", params: { name: "stubborn" } });
  await s.barrier();
  kernel.notify(s.plugin, "tool/cancel", { id: "c1" });
  const slow = await kernel.message(s.plugin, (m) => m.id === "c1");
  assert.deepEqual(slow.result, {
    content: [{ type: "text", text: "stopped: AbortError: the operation was aborted" }],
  });

  // A cancelled call that ignores its signal is still answered when it finishes; "7" is not the id 7.
  kernel.notify(s.plugin, "tool/cancel", { id: "7" });
  kernel.notify(s.plugin, "tool/cancel", { id: 7 });
  kernel.notify(s.plugin, "tool/cancel", { id: 7 });
  const quick = await kernel.request(s.plugin, "tool/call", { name: "quick" });
  assert.deepEqual(quick.result.content, [{ type: "text", text: "quick" }]);
  const stubborn = (await s.run(`S.finish();`)).rest.find((m) => m.id === 7);
  assert.deepEqual(stubborn.result, { content: [{ type: "text", text: "true" }], structuredContent: true });
  // Never seen, already answered, odd params: nothing at all.
  for (const params of [{ id: "c1" }, { id: 7 }, { id: "never" }, {}, null, "x"])
    kernel.notify(s.plugin, "tool/cancel", params);
  const after = await s.barrier();
  assert.deepEqual(after.rest, []);
  assert.deepEqual(after.errors, []);
});

test("ten thousand concurrent tool calls are each answered once, by id", async () => {
  const s = await scene(`
    S.waiting = [];
    api.tools.register({ name: "held", run: (input) => new Promise((resolve) => S.waiting.push(() => resolve(input.n))) });`);
  const total = 10_000;
  let batch = "";
  for (let i = 0; i < total; i++) {
    batch +=
      JSON.stringify({ jsonrpc: "2.0", id: `t${i}`, method: "tool/call", params: { name: "held", input: { n: i } } }) +
      "\n";
  }
  for (const line of batch.trim().split("\n")) kernel.post(s.plugin, line);
  assert.equal((await s.run(`return S.waiting.length;`)).result, total);
  const { rest } = await s.run(`for (const go of S.waiting.reverse()) go(); S.waiting.length = 0;`);
  assert.equal(rest.length, total);
  assert.equal(rest[0].id, `t${total - 1}`);
  for (const message of rest) assert.equal(message.result.structuredContent, Number(message.id.slice(1)));
});

test("the before-prompt waterfall: each hook sees the text so far; one that fails is reported and skipped", async () => {
  const s = await scene(`
    api.hooks.on("before_prompt", (text, context) => text + " please" + (context.tone ?? ""));
    api.hooks.on("before_prompt", () => { throw new Error("hook broke"); });
    api.hooks.on("before_prompt", async (text) => ({ text: text.toUpperCase() }));
    api.hooks.on("before_prompt", () => 42);
    api.hooks.on("before_prompt", async () => { throw "later"; });
    api.hooks.on("before_prompt", () => ({ text: 7 }));
    S.off = api.hooks.on("before_prompt", (text) => text + " twice");
    api.hooks.on("before_prompt", (text) => text + "!");`);
  const answer = await kernel.request(s.plugin, "hook/before_prompt", { text: "hello", context: { tone: "," } });
  assert.deepEqual(answer.result, { text: "HELLO PLEASE, twice!" });
  const { errors } = await s.barrier();
  assert.equal(errors.length, 2);
  assert.match(errors[0], /^a before_prompt hook failed: Error: hook broke/);
  assert.equal(errors[1], "a before_prompt hook failed: later");
  // The remover takes out every occurrence, also of a function added twice.
  await s.run(`api.hooks.on("before_prompt", S.twice = (t) => t + "+"); api.hooks.on("before_prompt", S.twice);
    const off = api.hooks.on("before_prompt", S.twice); S.off(); off(); off();`);
  assert.deepEqual((await kernel.request(s.plugin, "hook/before_prompt", { text: "a", context: {} })).result, {
    text: "A PLEASE!",
  });
  const none = await scene();
  assert.deepEqual((await kernel.request(none.plugin, "hook/before_prompt", { text: "as is", context: {} })).result, {
    text: "as is",
  });
});

test("the approval gate: the last deny, else the first allow, else ask; malformed answers and throws fail the request", async () => {
  const cases = [
    [[], { decision: "ask" }],
    [[{ decision: "allow" }, { decision: "ask" }, { decision: "allow", reason: "second" }], { decision: "allow" }],
    [[{ decision: "allow" }, { decision: "deny", reason: "no" }], { decision: "deny", reason: "no" }],
    [
      [{ decision: "deny", reason: "1" }, { decision: "allow" }, { decision: "deny", reason: "2", extra: true }],
      { decision: "deny", reason: "2", extra: true },
    ],
    [[{ decision: "ask", reason: "why" }], { decision: "ask" }],
    [[{ decision: "maybe" }], "invalid tool_approval answer"],
    [[{ decision: "allow", reason: 5 }], "invalid tool_approval answer"],
    [[{ decision: "allow" }, "allow"], "invalid tool_approval answer"],
    [[null], "invalid tool_approval answer"],
    [[{ decision: "deny" }, "THROW"], "hook broke"],
  ];
  for (const [answers, expected] of cases) {
    const hooks = answers
      .map((a, i) =>
        a === "THROW"
          ? `() => { throw new Error("hook broke"); }`
          : `${i % 2 ? "async " : ""}() => (${JSON.stringify(a)})`,
      )
      .map((fn) => `api.hooks.on("tool_approval", ${fn});`)
      .join("\n");
    const s = await scene(hooks);
    const answer = await kernel.request(s.plugin, "hook/tool_approval", { tool: "rm", input: { path: "/" } });
    if (typeof expected === "string")
      assert.deepEqual(answer.error, { code: -32603, message: expected }, JSON.stringify(answers));
    else assert.deepEqual(answer.result, expected, JSON.stringify(answers));
  }
});

test("observers: every hook is called with the params, in order, none awaited; a failure is reported", async () => {
  const s = await scene(`
    S.seen = [];
    api.hooks.on("after_turn", (p) => { S.seen.push(["turn 1", p]); return new Promise(() => {}); });
    api.hooks.on("after_turn", async () => { throw new Error("turn broke"); });
    api.hooks.on("after_turn", (p) => S.seen.push(["turn 2", p]));
    api.hooks.on("tool_call", () => { throw "call broke"; });
    api.hooks.on("tool_call", (p) => S.seen.push(["call", p]));`);
  kernel.notify(s.plugin, "hook/after_turn", { turn: 1 });
  kernel.notify(s.plugin, "hook/tool_call", { tool: "x" });
  kernel.notify(s.plugin, "hook/after_turn");
  const step = await s.run(`return S.seen;`);
  assert.deepEqual(step.result, [
    ["turn 1", { turn: 1 }],
    ["turn 2", { turn: 1 }],
    ["call", { tool: "x" }],
    ["turn 1", {}],
    ["turn 2", {}],
  ]);
  assert.equal(step.errors.length, 3);
  assert.match(step.errors[0], /^a after_turn hook failed: Error: turn broke/);
  assert.equal(step.errors[1], "a tool_call hook failed: call broke");
});

test("hooks that never settle hold only their own request; the plugin goes on", async () => {
  const s = await scene(`
    api.hooks.on("before_prompt", () => new Promise(() => {}));
    api.hooks.on("tool_approval", () => ({ then() {} }));
    api.tools.register({ name: "t", run: () => "still here" });`);
  kernel.post(s.plugin, { jsonrpc: "2.0", id: "p", method: "hook/before_prompt", params: { text: "x" } });
  kernel.post(s.plugin, { jsonrpc: "2.0", id: "a", method: "hook/tool_approval", params: {} });
  assert.deepEqual((await kernel.request(s.plugin, "tool/call", { name: "t" })).result.content, [
    { type: "text", text: "still here" },
  ]);
  const { rest, errors } = await s.barrier();
  assert.deepEqual(rest, []);
  assert.deepEqual(errors, []);
});

test("agents: agents/list, handlers by snake and camel case, the codes for no agent and no method, events", async () => {
  const s = await scene(`
    S.a = api.agents.register({
      id: "a", name: "Agent A", icon: "bot", description: "", prompt(params, ctx) { return { got: params, ctx: ctx.agentId, self: this.id }; },
      setMode: async (params, ctx) => { ctx.emit({ event: "mode", agentId: "spoof", mode: params.mode }); return "mode set"; },
      set_model: () => "exact name", setModel: () => "camel case", notAFunction: 5,
      fails: () => { throw "plain"; }, failsWithNothing: () => { throw undefined; },
      failsCyclic: () => { const o = { message: undefined }; o.self = o; throw o; },
      rejects: async () => { const e = new Error("coded"); e.rpcCode = -32001; throw e; },
    });
    class Served { constructor() { this.id = "b"; this.description = "class based"; } cancel_turn() { return "from the class"; } }
    api.agents.register(new Served());
    api.agents.register({ id: "c", name: "" });`);
  assert.deepEqual((await kernel.request(s.plugin, "agents/list")).result, {
    agents: [
      { id: "a", name: "Agent A", icon: "bot" },
      { id: "b", name: "b", description: "class based" },
      { id: "c", name: "" },
    ],
  });
  const call = (method, params) => kernel.request(s.plugin, `agent/${method}`, params);
  const cases = [
    ["prompt", { agentId: "a", text: "x" }, { result: { got: { agentId: "a", text: "x" }, ctx: "a", self: "a" } }],
    ["set_mode", { agentId: "a", mode: "plan" }, { result: "mode set" }],
    ["set_model", { agentId: "a" }, { result: "exact name" }],
    ["cancel_turn", { agentId: "b" }, { result: "from the class" }],
    ["prompt", { agentId: "zz" }, { error: { code: -32602, message: `${s.plugin} serves no agent zz` } }],
    ["prompt", {}, { error: { code: -32602, message: `${s.plugin} serves no agent undefined` } }],
    ["nope", { agentId: "a" }, { error: { code: -32601, message: "the agent a does not answer nope" } }],
    [
      "not_a_function",
      { agentId: "a" },
      { error: { code: -32601, message: "the agent a does not answer not_a_function" } },
    ],
    ["toString", { agentId: "a" }, { error: { code: -32601, message: "the agent a does not answer toString" } }],
    ["constructor", { agentId: "b" }, { error: { code: -32601, message: "the agent b does not answer constructor" } }],
    ["fails", { agentId: "a" }, { error: { code: -32603, message: "plain" } }],
    ["fails_with_nothing", { agentId: "a" }, { error: { code: -32603, message: "undefined" } }],
    ["fails_cyclic", { agentId: "a" }, { error: { code: -32603, message: "[object Object]" } }],
    ["rejects", { agentId: "a" }, { error: { code: -32001, message: "coded" } }],
  ];
  for (const [method, params, expected] of cases) {
    const answer = await call(method, params);
    assert.deepEqual(
      { result: answer.result, error: answer.error },
      { result: undefined, error: undefined, ...expected },
      method,
    );
  }
  const events = await s.run(`S.a.emit({ event: "text", agentId: "other", text: "hi" });`);
  assert.deepEqual(
    kernel.seen
      .filter((f) => f.plugin === s.plugin && f.message?.method === "agent/event")
      .map((f) => f.message.params),
    [
      { event: "mode", agentId: "a", mode: "plan" },
      { event: "text", agentId: "a", text: "hi" },
    ],
  );
  assert.deepEqual(events.errors, []);
});

test("agents unregister: a handle only while its def is registered, by id whatever is registered", async () => {
  const s = await scene(`
    S.first = api.agents.register({ id: "a", name: "first" });
    S.second = api.agents.register({ id: "a", name: "second" });`);
  const step =
    await s.run(`return [S.first.unregister(), api.agents.unregister("nope"), S.second.unregister(), S.second.unregister(),
    api.agents.register({ id: "7" }) && api.agents.unregister(7)];`);
  assert.deepEqual(step.result, [false, false, true, false, true]);
  assert.deepEqual((await kernel.request(s.plugin, "agents/list")).result, { agents: [] });
});

test("tools and agents changes are announced once per flush, only after the first load; a reload's release announces tools", async () => {
  const plugin = `tools-${++count}`;
  const code = (label) => `import { h } from "tandril";
    export function activate(api) {
      api.on("run", (e) => new Function("api", e.code)(api));
      api.tools.register({ name: "${label}", run: () => "${label}" });
      api.tools.register({ name: "${label}", run: () => "${label}" });
      api.agents.register({ id: "${label}" });
    }`;
  const load = await kernel.load({ plugin, grants: ALL, files: { "main.js": code("old") } });
  assert.equal(load.error, null);
  const s = new Scene(kernel, plugin);
  const first = s.take();
  assert.deepEqual(
    first.rest.map((m) => m.method),
    ["host/events.subscribe"],
  );

  const changed = await s.run(`api.tools.register({ name: "x", run() {} }); api.tools.register({ name: "y", run() {} });
    api.agents.register({ id: "z" }); api.subagents.defineType({ id: "t", run() {} });`);
  assert.deepEqual(methods(changed), ["host/tools.changed", "host/agents.changed"]);
  assert.deepEqual(methods(await s.run(`api.agents.unregister("z");`)), ["host/agents.changed"]);
  assert.deepEqual(methods(await s.run(`api.agents.unregister("z");`)), []);

  await kernel.load({ plugin, grants: ALL, files: { "main.js": code("new") } });
  assert.deepEqual(methods(s.take()), ["host/events.subscribe"]);
  // Released at the first flush once the subscription is answered.
  assert.deepEqual(methods(await s.barrier()), [
    "ui/views",
    "ui/commands",
    "ui/slash",
    "ui/tool_renderers",
    "ui/mentions",
    "ui/palette",
    "host/tools.changed",
    "host/agents.changed",
  ]);
  assert.deepEqual(
    (await kernel.request(plugin, "tools/list")).result.tools.map((t) => t.name),
    ["new"],
  );
  assert.deepEqual((await kernel.request(plugin, "agents/list")).result.agents, [{ id: "new", name: "new" }]);

  // A reload whose code registers no agent announces the tools alone.
  await kernel.load({ plugin, grants: ALL, files: { "main.js": `export function activate() {}` } });
  s.take();
  assert.deepEqual(
    methods(await s.barrier()).filter((m) => m.startsWith("host/")),
    ["host/tools.changed"],
  );
});
