// Subagents and models as the kernel sees them: a subagent's transcript under a tool call and its end before the
// call's answer, the user's stop, prompts through the user's agents with their events and aborts, subagent types
// defined, listed, run by the kernel and run through it, and a plugin whose tables return to their level after a
// storm of calls. Each test loads its own scene plugin (tests/driver/scene.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const ALL = ["tools.provide", "models.use"];
const scene = (setup = "", spec = {}) => Scene.load(kernel, `models-${++count}`, setup, { grants: ALL, ...spec });

// Logs what a settled promise gave: the value, or the error's name and message.
const SHOW = `
  S.show = (label, promise) => promise.then(
    (value) => console.log("result " + JSON.stringify({ label, value })),
    (e) => console.log("result " + JSON.stringify({ label, error: e instanceof Error ? [e.name, e.message] : e })));`;

/** Starts a "tool/call" of `name` with a scope, answers its "host/subagent.start" with `taskId`; the step's messages. */
async function startShown(s, name, taskId = "task-1") {
  kernel.post(s.plugin, {
    jsonrpc: "2.0",
    id: `call-${name}`,
    method: "tool/call",
    params: { name, context: { scope: "sc" } },
  });
  const start = await kernel.method(s.plugin, "host/subagent.start");
  kernel.answer(s.plugin, start.id, { taskId });
  return { start, step: await s.barrier() };
}

const events = (step) => step.rest.filter((m) => m.method === "host/subagent.event").map((m) => m.params.event);

test("a subagent's transcript: item numbering, steps, tool rows, updates; its end request before the call's answer", async () => {
  const s = await scene(`
    api.tools.register({ name: "work", run: async (input, ctx) => {
      const h = await ctx.subagent.start({ title: 5, model: "m" });
      h.text("a"); h.text(); h.reasoning("think"); h.text("b");
      h.step("look"); h.step();
      const row = h.tool({ name: "grep", input: { q: 1 } });
      row.output("found"); row.update({ status: "running", id: "other", event: "x" }); row.end("failed", { type: "text", text: "t" });
      const named = h.tool({ id: 9, title: "Nine", kind: "read", status: "pending", content: [1], locations: [2] });
      named.end();
      h.usage({ input: 3, event: "not usage" }); h.notice("careful"); h.notice(undefined, "warning");
      h.event({ event: "plan", entries: [] }); h.event({ kind: "no event" }); h.event("text");
      h.update({ title: "T", status: "completed", summary: "s" });
      h.end({ status: "failed", summary: 7 });
      h.text("after the end"); h.end();
      return "done";
    } });`);
  const { start, step } = await startShown(s, "work");
  assert.deepEqual(start.params, { scope: "sc", title: "5", model: "m" });
  assert.ok(
    step.rest.every((m) => m.method !== "host/subagent.event" || Object.keys(m.params).join() === "scope,taskId,event"),
  );
  assert.deepEqual(events(step), [
    { event: "text_delta", itemId: "text-1", text: "a", mode: "append" },
    { event: "text_delta", itemId: "text-1", text: "", mode: "append" },
    { event: "reasoning_delta", itemId: "reasoning-2", text: "think", mode: "append" },
    { event: "text_delta", itemId: "text-3", text: "b", mode: "append" },
    {
      event: "tool_call_started",
      id: "step-4",
      name: "step",
      kind: "other",
      title: "look",
      status: "running",
      input: {},
      content: [],
      locations: [],
    },
    { event: "tool_call_updated", id: "step-4", status: "completed" },
    {
      event: "tool_call_started",
      id: "step-5",
      name: "step",
      kind: "other",
      title: "step",
      status: "running",
      input: {},
      content: [],
      locations: [],
    },
    {
      event: "tool_call_started",
      id: "tool-6",
      name: "grep",
      kind: "other",
      title: "grep",
      status: "running",
      input: { q: 1 },
      content: [],
      locations: [],
    },
    { event: "tool_call_updated", id: "tool-6", outputDelta: "found" },
    { event: "tool_call_updated", id: "tool-6", status: "running" },
    { event: "tool_call_updated", id: "tool-6", status: "failed", content: [{ type: "text", text: "t" }] },
    {
      event: "tool_call_started",
      id: "9",
      name: "tool",
      kind: "read",
      title: "Nine",
      status: "pending",
      input: {},
      content: [1],
      locations: [2],
    },
    { event: "tool_call_updated", id: "9", status: "completed" },
    { event: "usage", input: 3 },
    { event: "notice", level: "info", message: "careful" },
    { event: "notice", level: "warning", message: "" },
    { event: "plan", entries: [] },
    { event: "tool_call_updated", id: "step-5", status: "failed" },
  ]);
  const updates = step.rest.filter((m) => m.method === "host/subagent.update");
  assert.deepEqual(
    updates.map((m) => [m.id, m.params]),
    [
      [undefined, { scope: "sc", taskId: "task-1", activity: "look" }],
      [undefined, { scope: "sc", taskId: "task-1", activity: "" }],
      [undefined, { scope: "sc", taskId: "task-1", toolUses: 1, activity: "grep" }],
      [undefined, { scope: "sc", taskId: "task-1", toolUses: 2, activity: "Nine" }],
      [undefined, { scope: "sc", taskId: "task-1", title: "T", summary: "s" }],
      [updates.at(-1).id, { scope: "sc", taskId: "task-1", status: "failed", summary: "7" }],
    ],
  );
  // The end is a request, the last message; the call waits for its answer.
  assert.equal(step.rest.at(-1), updates.at(-1));
  assert.equal(
    kernel.frames.some((f) => f.message?.id === "call-work"),
    false,
  );
  kernel.answerError(s.plugin, updates.at(-1).id, { code: 1, message: "no such task" });
  const answer = await kernel.message(s.plugin, (m) => m.id === "call-work");
  assert.deepEqual(answer.result, { content: [{ type: "text", text: "done" }] });
  const { errors } = await s.barrier();
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^ending a subagent failed: Error: no such task(\n|$)/);
});

test("a subagent without a scope is not shown and sends nothing; its signal still aborts with the call's", async () => {
  const s = await scene(`
    api.tools.register({ name: "hidden", run: async (input, ctx) => {
      const h = await ctx.subagent.start({ title: "x" });
      h.text("a"); h.step("s"); h.tool({}).end(); h.update({ title: "t" }); h.end();
      return new Promise((resolve) => h.signal.addEventListener("abort", () =>
        resolve([h.shown, h.id, h.scope, h.signal.reason.name, Object.isFrozen(h)])));
    } });
    api.tools.register({ name: "unshown", run: async (input, ctx) => {
      const h = await ctx.subagent.start();
      h.text("a"); h.end();
      return [h.shown, h.id];
    } });`);
  kernel.post(s.plugin, {
    jsonrpc: "2.0",
    id: "h",
    method: "tool/call",
    params: { name: "hidden", context: { chatId: "c" } },
  });
  assert.deepEqual((await s.barrier()).rest, []);
  kernel.notify(s.plugin, "tool/cancel", { id: "h" });
  const answer = await kernel.message(s.plugin, (m) => m.id === "h");
  assert.deepEqual(answer.result.structuredContent, [false, null, null, "AbortError", true]);
  // A kernel that answers the start without a task id gives a handle that is not shown.
  kernel.post(s.plugin, {
    jsonrpc: "2.0",
    id: "u",
    method: "tool/call",
    params: { name: "unshown", context: { scope: "sc" } },
  });
  const start = await kernel.method(s.plugin, "host/subagent.start");
  assert.deepEqual(start.params, { scope: "sc", title: "Subagent" });
  kernel.answer(s.plugin, start.id, {});
  assert.deepEqual((await kernel.message(s.plugin, (m) => m.id === "u")).result.structuredContent, [false, null]);
  assert.deepEqual((await s.barrier()).rest, []);
});

test("the user's stop aborts a subagent's signal; the tool still ends it; stray stops are ignored", async () => {
  const s = await scene(`
    api.tools.register({ name: "stoppable", run: async (input, ctx) => {
      const h = await ctx.subagent.start();
      const reason = await new Promise((resolve) => h.signal.addEventListener("abort", () => resolve(h.signal.reason)));
      h.end({ status: "cancelled" });
      return [reason.name, reason.message, ctx.signal.aborted];
    } });`);
  await startShown(s, "stoppable", "t-stop");
  for (const params of [{ taskId: "other" }, {}, null]) kernel.notify(s.plugin, "subagent/cancelled", params);
  kernel.notify(s.plugin, "subagent/cancelled", { taskId: "t-stop" });
  kernel.notify(s.plugin, "subagent/cancelled", { taskId: "t-stop" });
  const end = await kernel.method(s.plugin, "host/subagent.update");
  assert.deepEqual(end.params, { scope: "sc", taskId: "t-stop", status: "cancelled" });
  kernel.answer(s.plugin, end.id, {});
  const answer = await kernel.message(s.plugin, (m) => m.id === "call-stoppable");
  assert.deepEqual(answer.result.structuredContent, ["AbortError", "The subagent was stopped", false]);
  const { rest, errors } = await s.barrier();
  assert.deepEqual([rest, errors], [[], []]);
});

test("a failing start rejects; a failing tool is answered without waiting for its ends", async () => {
  const s = await scene(`
    api.tools.register({ name: "refused", run: async (input, ctx) => ctx.subagent.start() });
    api.tools.register({ name: "breaks", run: async (input, ctx) => {
      const h = await ctx.subagent.start(); h.end(); throw new Error("broke after the end");
    } });`);
  kernel.post(s.plugin, {
    jsonrpc: "2.0",
    id: "r",
    method: "tool/call",
    params: { name: "refused", context: { scope: "sc" } },
  });
  const start = await kernel.method(s.plugin, "host/subagent.start");
  kernel.answerError(s.plugin, start.id, {
    code: 1,
    message: "x",
    data: { code: "PermissionNotGranted", message: "no subagents" },
  });
  assert.deepEqual((await kernel.message(s.plugin, (m) => m.id === "r")).result, {
    content: [{ type: "text", text: "no subagents" }],
    isError: true,
  });
  // The end request is not answered: the failed call does not wait for it.
  const { step } = await startShown(s, "breaks");
  assert.deepEqual(
    step.rest.map((m) => m.method ?? m.id),
    ["host/subagent.update", "call-breaks"],
  );
  assert.deepEqual(step.rest[1].result, { content: [{ type: "text", text: "broke after the end" }], isError: true });
});

test("models: the grant is checked first; list and prompt send their params; events reach onEvent until the prompt settles", async () => {
  const bare = await scene(SHOW, { grants: [] });
  const refused = await bare.run(`S.show("list", api.models.list()); S.show("prompt", api.models.prompt({}));
    S.show("run", api.subagents.run({ type: "x" }, {}));`);
  const refusal = ["PermissionNotGranted", `PermissionNotGranted: ${bare.plugin} has no grant for models.use`];
  assert.deepEqual(refused.results, [
    { label: "list", error: refusal },
    { label: "prompt", error: refusal },
    { label: "run", error: refusal },
  ]);
  assert.deepEqual(refused.rest, []);

  const s = await scene(`${SHOW} S.events = [];`);
  const sent = await s.run(`S.show("list", api.models.list({ workspaceId: "w" }));
    S.show("prompt", api.models.prompt({ agentId: "a", model: "m", effort: "high", prompt: "hi", workspaceId: "w",
      onEvent: (e) => { S.events.push(e); if (e.n === 2) throw new Error("handler broke"); } }));
    S.show("quiet", api.models.prompt({ blocks: [{ type: "text", text: "b" }] }));`);
  const [list, prompt, quiet] = sent.rest;
  assert.deepEqual([list.method, list.params], ["host/models.list", { workspaceId: "w" }]);
  assert.equal(prompt.method, "host/models.prompt");
  const { promptId } = prompt.params;
  assert.match(promptId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(prompt.params, {
    agentId: "a",
    model: "m",
    effort: "high",
    prompt: "hi",
    workspaceId: "w",
    promptId,
  });
  assert.deepEqual(Object.keys(quiet.params), ["blocks", "promptId"]);
  for (let n = 1; n <= 3; n++) kernel.notify(s.plugin, "models/event", { promptId, event: { n } });
  kernel.notify(s.plugin, "models/event", { promptId: quiet.params.promptId, event: { n: 9 } });
  kernel.answer(s.plugin, prompt.id, { text: "answer", usage: {}, status: "completed" });
  kernel.notify(s.plugin, "models/event", { promptId, event: { n: 4 } });
  kernel.answer(s.plugin, list.id, { agents: [] });
  const settled = await s.run(`console.log("result " + JSON.stringify(S.events));`);
  assert.deepEqual(settled.results.at(-1), [{ n: 1 }, { n: 2 }, { n: 3 }]);
  assert.deepEqual(settled.results.slice(0, -1), [
    { label: "prompt", value: { text: "answer", usage: {}, status: "completed" } },
    { label: "list", value: { agents: [] } },
  ]);
  assert.equal(settled.errors.length, 1);
  assert.match(settled.errors[0], /^an onEvent handler failed: Error: handler broke/);
});

test("a prompt aborted before it starts sends nothing; aborted during its run it sends host/cancel; a shown subagent displays it", async () => {
  const s = await scene(`${SHOW}
    api.tools.register({ name: "prompting", run: async (input, ctx) => {
      const subagent = await ctx.subagent.start();
      S.subagent = subagent;
      const text = await api.models.prompt({ prompt: "p", subagent }).then((r) => r.text, (e) => e.name);
      subagent.end();
      return text;
    } });`);
  const early = await s.run(`S.show("signal", api.models.prompt({ signal: AbortSignal.abort("mine") }));
    S.show("bad signal", api.models.prompt({ signal: {} }));
    const c = new AbortController(); S.c = c;
    S.show("during", api.models.prompt({ prompt: "x", signal: c.signal, onEvent: () => {} }));`);
  assert.deepEqual(early.results, [
    { label: "signal", error: ["AbortError", "the operation was aborted"] },
    { label: "bad signal", error: ["TypeError", "a prompt's signal must be an AbortSignal"] },
  ]);
  const during = early.rest.find((m) => m.method === "host/models.prompt");
  const aborted = await s.run(`S.c.abort("why");`);
  assert.deepEqual(aborted.rest, [{ jsonrpc: "2.0", method: "host/cancel", params: { id: during.id } }]);
  assert.deepEqual(aborted.results, [{ label: "during", error: ["AbortError", "the operation was aborted"] }]);
  kernel.notify(s.plugin, "models/event", { promptId: during.params.promptId, event: {} });
  kernel.answer(s.plugin, during.id, { text: "late" });
  assert.deepEqual(await s.barrier().then((b) => [b.rest, b.errors, b.results]), [[], [], []]);

  const { step } = await startShown(s, "prompting", "task-p");
  const shown = step.rest.find((m) => m.method === "host/models.prompt");
  assert.deepEqual(shown.params.display, { scope: "sc", taskId: "task-p" });
  // The user stops the subagent: its signal gives the prompt up.
  kernel.notify(s.plugin, "subagent/cancelled", { taskId: "task-p" });
  const stopped = await s.barrier();
  assert.deepEqual(
    stopped.rest.map((m) => [m.method, m.params.id ?? m.params.status]),
    [
      ["host/cancel", shown.id],
      ["host/subagent.update", "completed"],
    ],
  );
  kernel.answer(s.plugin, stopped.rest[1].id, {});
  assert.deepEqual((await kernel.message(s.plugin, (m) => m.id === "call-prompting")).result.content, [
    { type: "text", text: "AbortError" },
  ]);
  // An already stopped subagent handle gives a prompt up before it starts.
  const again = await s.run(`S.show("stopped", api.models.prompt({ subagent: S.subagent }));`);
  assert.deepEqual(
    [again.rest, again.results],
    [[], [{ label: "stopped", error: ["AbortError", "the operation was aborted"] }]],
  );
});

test("subagent types: bad defs, types, run through the kernel and its abort; subagent/run answered, failed and cancelled", async () => {
  const s = await scene(`${SHOW}
    S.thrown = (fn) => { try { fn(); return "no throw"; } catch (e) { return [e.name, e.message]; } };
    api.subagents.defineType({ id: "writer", run: (input, ctx) => ({ wrote: input, scope: ctx.scope }) });
    api.subagents.defineType({ id: "quiet", run: () => undefined });
    api.subagents.defineType({ id: "broken", run: async () => { throw new Error("type broke"); } });
    api.subagents.defineType({ id: "waits", run: (input, ctx) => new Promise((resolve) =>
      ctx.signal.addEventListener("abort", () => resolve(ctx.signal.reason.name))) });
    api.tools.register({ name: "delegates", run: (input, ctx) => { S.ctx = ctx; return api.subagents.run({ type: "other/t", input: { q: 1 } }, ctx); } });`);
  const bad = "a subagent type needs an id of 1 to 64 letters, digits, _ or -, and a run function";
  const defs = await s.run(`return [
    S.thrown(() => api.subagents.defineType({ id: "x".repeat(65), run() {} })),
    S.thrown(() => api.subagents.defineType({ id: "a b", run() {} })),
    S.thrown(() => api.subagents.defineType({ id: "", run() {} })),
    S.thrown(() => api.subagents.defineType({ id: "ok" })),
    S.thrown(() => api.subagents.defineType({ id: "x".repeat(64), run() {} }).remove()),
    S.thrown(() => api.subagents.defineType({ id: "A-z_0", run() {} }).remove()),
  ];`);
  assert.deepEqual(defs.result, [
    ["TypeError", bad],
    ["TypeError", bad],
    ["TypeError", bad],
    ["TypeError", bad],
    "no throw",
    "no throw",
  ]);

  const types = await s.run(`S.show("types", api.subagents.types()); S.show("none", api.subagents.types());`);
  kernel.answer(s.plugin, types.rest[0].id, { types: [{ plugin: "p", id: "t" }] });
  kernel.answer(s.plugin, types.rest[1].id, {});
  assert.deepEqual((await s.barrier()).results, [
    { label: "types", value: [{ plugin: "p", id: "t" }] },
    { label: "none", value: [] },
  ]);
  assert.deepEqual(
    types.rest.map((m) => [m.method, m.params]),
    [
      ["host/subagents.types", {}],
      ["host/subagents.types", {}],
    ],
  );

  const run = async (type, extra = {}) => kernel.request(s.plugin, "subagent/run", { type, ...extra });
  assert.deepEqual((await run("writer", { input: { prompt: "p", n: 1 }, context: { scope: "sc" } })).result, {
    wrote: { prompt: "p", n: 1 },
    scope: "sc",
  });
  assert.deepEqual((await run("writer")).result, { wrote: {} });
  const quiet = await run("quiet");
  assert.equal(Object.hasOwn(quiet, "result") && quiet.result, null);
  assert.deepEqual((await run("broken")).error, { code: -32603, message: "type broke" });
  assert.deepEqual((await run("missing")).error, { code: -32603, message: `${s.plugin} has no subagent type missing` });
  kernel.post(s.plugin, { jsonrpc: "2.0", id: "w", method: "subagent/run", params: { type: "waits" } });
  await s.barrier();
  kernel.notify(s.plugin, "tool/cancel", { id: "w" });
  assert.equal((await kernel.message(s.plugin, (m) => m.id === "w")).result, "AbortError");

  kernel.post(s.plugin, {
    jsonrpc: "2.0",
    id: "d",
    method: "tool/call",
    params: { name: "delegates", context: { scope: "sc" } },
  });
  const delegated = await kernel.method(s.plugin, "host/subagents.run");
  assert.deepEqual(delegated.params, { type: "other/t", input: { q: 1 }, scope: "sc" });
  kernel.answer(s.plugin, delegated.id, { result: { done: true } });
  assert.deepEqual((await kernel.message(s.plugin, (m) => m.id === "d")).result.structuredContent, { done: true });
  kernel.post(s.plugin, {
    jsonrpc: "2.0",
    id: "d2",
    method: "tool/call",
    params: { name: "delegates", context: { scope: "sc" } },
  });
  const second = await kernel.method(s.plugin, "host/subagents.run");
  kernel.notify(s.plugin, "tool/cancel", { id: "d2" });
  assert.deepEqual(await kernel.message(s.plugin, (m) => m.method === "host/cancel"), {
    jsonrpc: "2.0",
    method: "host/cancel",
    params: { id: second.id },
  });
  assert.deepEqual((await kernel.message(s.plugin, (m) => m.id === "d2")).result, {
    content: [{ type: "text", text: "the operation was aborted" }],
    isError: true,
  });
});

test("after a storm of calls, stops, prompts and cancellations the plugin's tables return to their level", async () => {
  // Every call ties 20 KB to its signal, its subagent's signal and its prompt's listener. Under a ceiling of 16 MiB,
  // 3,000 calls that left any of those in the abort, subagent or listener tables would use the ceiling up; calls that
  // leave nothing behind go on for as long as the test runs them.
  const s = await scene(
    `
    api.tools.register({ name: "storm", run: async (input, ctx) => {
      const held = "x".repeat(input.pad) + input.n;
      ctx.signal.addEventListener("abort", () => held);
      const h = await ctx.subagent.start();
      h.signal.addEventListener("abort", () => held);
      const prompt = api.models.prompt({ subagent: h, onEvent: () => held, signal: ctx.signal }).catch(() => {});
      if (input.n % 3 === 0) await new Promise((resolve) => h.signal.addEventListener("abort", resolve));
      h.end();
      await prompt;
      return input.n;
    } });`,
    { limits: { memoryMb: 16, busyMs: 10000 } },
  );
  const ROUNDS = 60;
  const CALLS = 50;
  for (let round = 0; round < ROUNDS; round++) {
    const ids = [];
    for (let i = 0; i < CALLS; i++) {
      const id = `s${round}-${i}`;
      ids.push(id);
      kernel.post(s.plugin, {
        jsonrpc: "2.0",
        id,
        method: "tool/call",
        params: { name: "storm", input: { n: i, pad: 20_000 }, context: { scope: "sc" } },
      });
    }
    const starts = await taken(s, CALLS, (m) => m.method === "host/subagent.start");
    starts.forEach((m, i) => kernel.answer(s.plugin, m.id, { taskId: `task-${round}-${i}` }));
    const prompts = await taken(s, CALLS, (m) => m.method === "host/models.prompt");
    prompts.forEach((m, i) => {
      if (i % 3 === 0) kernel.notify(s.plugin, "subagent/cancelled", { taskId: m.params.display.taskId });
      kernel.notify(s.plugin, "models/event", { promptId: m.params.promptId, event: { i } });
      if (i % 3 === 1) kernel.notify(s.plugin, "tool/cancel", { id: ids[i] });
      else kernel.answer(s.plugin, m.id, { text: "t" });
    });
    const ends = await taken(s, CALLS, (m) => m.method === "host/subagent.update" && m.id !== undefined);
    for (const m of ends) kernel.answer(s.plugin, m.id, {});
    const answers = await taken(s, CALLS, (m) => typeof m.id === "string" && m.id.startsWith(`s${round}-`));
    assert.deepEqual(
      answers.map((m) => m.result.structuredContent).sort((a, b) => a - b),
      ids.map((_, i) => i),
    );
    for (const id of ids) kernel.notify(s.plugin, "tool/cancel", { id });
    s.take();
  }
  const last = await s.barrier();
  assert.deepEqual(last.errors, []);
  assert.equal(
    kernel.seen.some((f) => f.stopped === s.plugin),
    false,
  );
});

/** Waits for `n` messages of the scene's plugin that `accept` takes, and takes them; fails when the plugin stops. */
async function taken(s, n, accept) {
  const messages = [];
  while (messages.length < n) {
    const frame = await kernel.take(
      (f) => f.stopped === s.plugin || (f.plugin === s.plugin && f.message !== undefined && accept(f.message)),
    );
    if (frame.stopped !== undefined) throw new Error(`the plugin stopped: ${frame.message}`);
    messages.push(frame.message);
  }
  return messages;
}
