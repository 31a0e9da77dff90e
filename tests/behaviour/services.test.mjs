// Services between plugins through the real program: a provider and a consumer in two plugins, with the test playing
// the kernel that relays calls, answers, cancellations, events and availability between them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const load = (setup = "", spec = {}) => Scene.load(kernel, `services-${++count}`, setup, spec);
const requestsOf = (step, method) => step.rest.filter((m) => m.method === method && m.id !== undefined);
const notificationsOf = (step, method) =>
  step.rest.filter((m) => m.method === method && m.id === undefined).map((m) => m.params);

// Logs how each settled promise ended: the value, or the error's name, message and the members the glue sets.
const SHOW = `
  S.show = (label, promise) => promise.then(
    (value) => console.log("result " + JSON.stringify({ label, value })),
    (e) => console.log("result " + JSON.stringify({ label, error: { name: e.name, message: e.message, tag: e.tag, id: e.id } })));`;

// The provider: a contract whose "find" declares the error "NotFound" and whose "busy" declares "Busy" as a bare value.
const PROVIDER = `
  S.def = { name: "svc", version: "1.2.0", json: {
    methods: {
      echo: { params: {}, result: {}, errors: [] },
      find: { params: {}, result: {}, errors: [{ type: "object", properties: { _tag: { const: "NotFound" }, id: {} } }] },
      busy: { params: {}, result: {}, errors: [{ type: "object", properties: { _tag: { type: "string", enum: ["Busy", "Closed"] } } }] },
    },
    events: { ping: {} } } };
  S.aborts = [];
  S.impl = {
    echo: (params, context) => ({ params, caller: context.caller, signal: context.signal.aborted }),
    find(params) { throw S.def.error("NotFound", { id: params.id, _tag: "ignored" }); },
    async busy(params) { if (params.bare) throw { _tag: params.bare, retry: 2, message: params.message }; throw new Error("plain"); },
    slow: (params, context) => new Promise((resolve) => context.signal.addEventListener("abort", () => {
      S.aborts.push(context.signal.reason.name); resolve("stopped"); })),
  };
  api.services.provide(S.def, S.impl).then((handle) => { S.handle = handle; });`;

/** Loads a provider, accepts its service, and a consumer. */
async function pair(consumerSetup = "") {
  const provider = await load(PROVIDER);
  const [provide] = requestsOf(provider.first, "host/services.provide");
  kernel.answer(provider.plugin, provide.id, {});
  const consumer = await load(SHOW + consumerSetup);
  await provider.barrier();
  return { provider, consumer, provide };
}

/** Plays the kernel for one consumer request: the provider answers "services/call", and the answer goes back. */
async function relay(consumer, provider, call) {
  const answer = await kernel.request(provider.plugin, "services/call", {
    ...call.params,
    caller: { plugin: consumer.plugin, id: "c-id" },
  });
  if (answer.error) kernel.answerError(consumer.plugin, call.id, answer.error);
  else kernel.answer(consumer.plugin, call.id, answer.result);
  return answer;
}

test("provide: what goes to the kernel, the handle, and bad arguments", async () => {
  const { provider, provide } = await pair();
  assert.deepEqual(provide.params, {
    name: "svc",
    version: "1.2.0",
    access: "any",
    methods: {
      echo: { params: {}, result: {}, errors: [] },
      find: {
        params: {},
        result: {},
        errors: [{ type: "object", properties: { _tag: { const: "NotFound" }, id: {} } }],
      },
      busy: {
        params: {},
        result: {},
        errors: [{ type: "object", properties: { _tag: { type: "string", enum: ["Busy", "Closed"] } } }],
      },
    },
    events: { ping: {} },
  });
  const made = await provider.run(`
    const e = S.handle.error("Gone", { why: "x" });
    S.handle.emit("ping", { n: 1 });
    return [S.handle.error === S.def.error, e instanceof Error, e.message, e.serviceError]`);
  assert.deepEqual(made.result, [true, true, "Gone", { _tag: "Gone", why: "x" }]);
  assert.deepEqual(notificationsOf(made, "host/services.emit"), [{ name: "svc", event: "ping", payload: { n: 1 } }]);

  const refused = await provider.run(`
    const out = [];
    for (const [def, impl] of [[{}, {}], [{ name: "x" }, null], [{ name: "x" }, () => {}], [null, {}]]) {
      try { api.services.provide(def, impl); out.push("no throw"); } catch (e) { out.push(e.constructor.name + ": " + e.message); }
    }
    const own = (tag) => { const e = new Error("mine"); e.serviceError = { _tag: tag }; return e; };
    api.services.provide({ name: "other", access: ["a"], error: own }, {}).catch(() => {});
    return out`);
  assert.deepEqual(
    refused.result,
    Array(4).fill("TypeError: provide takes a definition and its implementation object"),
  );
  assert.deepEqual(
    requestsOf(refused, "host/services.provide").map((m) => m.params),
    [{ name: "other", access: ["a"], methods: {}, events: {} }],
  );
});

test("calls relayed between two plugins: values, declared errors as -32010 with their data, general failures", async () => {
  const { provider, consumer } = await pair();
  const step = await consumer.run(`
    const svc = api.services.get("svc");
    S.show("echo", svc.echo({ a: 1 }));
    S.show("none", svc.echo());
    S.show("find", svc.find({ id: 3 }));
    svc.find.result({ id: 4 }).then((o) => console.log("result " + JSON.stringify({ label: "outcome", ok: o.ok, name: o.error.name, id: o.error.id })));
    S.show("bare", svc.busy({ bare: "Busy", message: "try later" }));
    S.show("bare2", svc.busy({ bare: "Closed" }));
    S.show("undeclared", svc.busy({ bare: "Other" }));
    S.show("plain", svc.busy({}));
    return [typeof svc.anything, typeof svc.then, svc[Symbol.iterator] === undefined]`);
  assert.deepEqual(step.result, ["function", "function", true]);
  const calls = requestsOf(step, "host/services.call");
  assert.deepEqual(
    calls.map((c) => c.params),
    [
      { name: "svc", method: "echo", params: { a: 1 } },
      { name: "svc", method: "echo", params: {} },
      { name: "svc", method: "find", params: { id: 3 } },
      { name: "svc", method: "find", params: { id: 4 } },
      { name: "svc", method: "busy", params: { bare: "Busy", message: "try later" } },
      { name: "svc", method: "busy", params: { bare: "Closed" } },
      { name: "svc", method: "busy", params: { bare: "Other" } },
      { name: "svc", method: "busy", params: {} },
    ],
  );
  const answers = [];
  for (const call of calls) answers.push(await relay(consumer, provider, call));
  assert.deepEqual(answers[0].result, {
    params: { a: 1 },
    caller: { plugin: consumer.plugin, id: "c-id" },
    signal: false,
  });
  assert.deepEqual(answers[2].error, { code: -32010, message: "NotFound", data: { _tag: "NotFound", id: 3 } });
  assert.deepEqual(answers[4].error, {
    code: -32010,
    message: "try later",
    data: { _tag: "Busy", retry: 2, message: "try later" },
  });
  assert.deepEqual(answers[5].error, { code: -32010, message: "Closed", data: { _tag: "Closed", retry: 2 } });
  assert.deepEqual(answers[6].error, { code: -32603, message: "[object Object]" });
  assert.deepEqual(answers[7].error, { code: -32603, message: "plain" });

  const results = (await consumer.barrier()).results;
  const by = Object.fromEntries(results.map((r) => [r.label, r]));
  assert.deepEqual(by.echo.value.params, { a: 1 });
  assert.deepEqual(by.none.value.params, {});
  assert.deepEqual(by.find.error, { name: "NotFound", message: "NotFound", tag: "NotFound", id: 3 });
  assert.deepEqual(by.outcome, { label: "outcome", ok: false, name: "NotFound", id: 4 });
  assert.deepEqual(by.bare.error, { name: "Busy", message: "try later", tag: "Busy" });
  assert.deepEqual(by.bare2.error, { name: "Closed", message: "Closed", tag: "Closed" });
  assert.deepEqual(by.plain.error, { name: "Error", message: "plain" });
});

test("a service call's text is what JSON.stringify makes of the call record, whatever the name and params", async () => {
  const { consumer } = await pair();
  const cases = [
    ["svc", String.raw`{ a: [1, -0, 1e21, 0.5, "q\"\n\u2028\ud800😀"], b: { c: null } }`],
    ["svc", "undefined"],
    ["svc", "{ skip: undefined, f() {}, s: Symbol('x'), keep: true }"],
    ["svc", "() => 1"],
    ["svc", "'text'"],
    ["svc", "new (class { constructor() { this.own = 1; } })()"],
    ["svc", "{ toJSON: () => 'mine' }"],
    ["svc", "{ get g() { return 2; } }"],
    [5, "{}"],
    [undefined, "{}"],
  ];
  const step = await consumer.run(
    cases.map(([name, params]) => `api.services.get(${JSON.stringify(name)}).m(${params}).catch(() => {});`).join("\n"),
  );
  const calls = requestsOf(step, "host/services.call");
  assert.equal(calls.length, cases.length);
  const prefix = `{"plugin":${JSON.stringify(consumer.plugin)},"message":`;
  const texts = kernel.payloads.filter((p) => p.startsWith(prefix) && p.includes('"host/services.call"'));
  const expected = calls.map((call) => {
    // The params as a plain record, in the order the glue makes them; the kernel read them as JSON.
    const { name, method, params } = call.params;
    return JSON.stringify({
      jsonrpc: "2.0",
      id: call.id,
      method: "host/services.call",
      params: { name, method, params },
    });
  });
  assert.deepEqual(
    texts.slice(-cases.length).map((p) => p.slice(prefix.length, -1)),
    expected,
  );
  assert.deepEqual(
    calls.map((c) => c.params.params),
    [
      { a: [1, 0, 1e21, 0.5, 'q"\n\u2028\ud800😀'], b: { c: null } },
      {},
      { keep: true },
      undefined,
      "text",
      { own: 1 },
      "mine",
      { g: 2 },
      {},
      {},
    ],
  );
  assert.deepEqual(
    calls.map((c) => c.params.name),
    ["svc", "svc", "svc", "svc", "svc", "svc", "svc", "svc", 5, undefined],
  );
});

test("a provider answers unknown services and methods with -32601, and follows the kernel's cancellations", async () => {
  const { provider } = await pair();
  for (const [name, method] of [
    ["nope", "echo"],
    ["svc", "missing"],
    ["svc", "toString"],
    ["svc", "constructor"],
    [7, null],
  ]) {
    const answer = await kernel.request(provider.plugin, "services/call", { name, method, params: {} });
    assert.deepEqual(answer.error, { code: -32601, message: `the service ${name} does not answer ${method}` });
  }
  assert.deepEqual((await kernel.request(provider.plugin, "services/call", { name: "svc", method: "echo" })).result, {
    params: {},
    caller: {},
    signal: false,
  });

  kernel.post(provider.plugin, {
    jsonrpc: "2.0",
    id: "slow-1",
    method: "services/call",
    params: { name: "svc", method: "slow", params: {} },
  });
  kernel.notify(provider.plugin, "services/cancel", { id: "slow-2" }); // no such call
  kernel.notify(provider.plugin, "services/cancel", { id: "slow-1" });
  kernel.notify(provider.plugin, "services/cancel", { id: "slow-1" });
  const answered = await kernel.message(provider.plugin, (m) => m.id === "slow-1");
  assert.equal(answered.result, "stopped");
  kernel.notify(provider.plugin, "services/cancel", { id: "slow-1" }); // finished already
  const after = await provider.run(`return S.aborts`);
  assert.deepEqual(after.result, ["AbortError"]);
  assert.deepEqual(after.errors, []);
});

test("a consumer gives calls up: aborted before, during, and after the answer", async () => {
  const { consumer } = await pair();
  const early = await consumer.run(`
    const svc = api.services.get("svc");
    const c = new AbortController(); c.abort();
    S.show("early", svc.slow({}, { signal: c.signal }));
    svc.slow.result({}, { signal: c.signal }).then((o) => console.log("result " + JSON.stringify({ label: "earlyOutcome", ok: o.ok, message: o.error.message })));
    S.late = new AbortController();
    S.show("late", svc.slow({}, { signal: S.late.signal }));
    S.done = new AbortController();
    S.show("done", svc.echo({}, { signal: S.done.signal }));`);
  const calls = requestsOf(early, "host/services.call");
  assert.deepEqual(
    calls.map((c) => c.params.method),
    ["slow", "echo"],
  );
  const late = await consumer.run(`S.late.abort();`);
  assert.deepEqual(notificationsOf(late, "host/cancel"), [{ id: calls[0].id }]);
  kernel.answer(consumer.plugin, calls[0].id, "too late");
  kernel.answer(consumer.plugin, calls[1].id, "answered");
  const done = await consumer.run(`S.done.abort();`);
  assert.deepEqual(notificationsOf(done, "host/cancel"), []);
  const results = [...early.results, ...late.results, ...done.results];
  assert.deepEqual(results, [
    { label: "early", error: { name: "Error", message: "aborted" } },
    { label: "earlyOutcome", ok: false, message: "aborted" },
    { label: "late", error: { name: "Error", message: "the call of svc.slow was given up" } },
    { label: "done", value: "answered" },
  ]);
});

test("events: subscribed each time, unsubscribed once, listeners hear payloads and failures are reported", async () => {
  const { consumer } = await pair();
  const step = await consumer.run(`
    const svc = api.services.get("svc");
    S.heard = [];
    const f = (p) => S.heard.push(["f", p]);
    S.offF = svc.on("ping", f);
    S.offF2 = svc.on("ping", f);
    svc.on("ping", () => { throw new Error("listener broke"); });
    svc.on("ping", (p) => S.heard.push(["g", p]));`);
  assert.deepEqual(notificationsOf(step, "host/services.subscribe"), Array(4).fill({ name: "svc", event: "ping" }));
  kernel.notify(consumer.plugin, "services/event", { name: "svc", event: "ping", payload: { n: 1 } });
  kernel.notify(consumer.plugin, "services/event", { name: "svc", event: "other", payload: 1 });
  kernel.notify(consumer.plugin, "services/event", { name: "unknown", event: "ping" });
  const heard = await consumer.run(`S.offF(); S.offF2(); S.offF(); return S.heard`);
  assert.deepEqual(heard.result, [
    ["f", { n: 1 }],
    ["g", { n: 1 }],
  ]);
  assert.equal(heard.errors.length, 1);
  assert.match(heard.errors[0], /^a service listener failed: Error: listener broke/);
  assert.deepEqual(notificationsOf(heard, "host/services.unsubscribe"), [{ name: "svc", event: "ping" }]);
});

test("availability: when handlers run with a client, each run is cleaned up before the next, flapping included", async () => {
  const { consumer } = await pair();
  const setup = await consumer.run(`
    S.log = [];
    S.runs = 0; S.cleans = 0;
    S.off = api.services.when("svc", (client) => {
      const run = ++S.runs;
      S.log.push("run " + run + " " + typeof client.echo);
      return () => { S.cleans++; S.log.push("clean " + run); };
    });
    api.services.when("svc", () => { throw new Error("handler broke"); });
    return [api.services.available("svc"), api.services.available("never named"), S.log]`);
  assert.deepEqual(setup.result, [false, false, []]);

  const flip = (available) =>
    kernel.notify(consumer.plugin, "services/available", { name: "svc", available, version: "1.2.0" });
  flip(true);
  flip(true);
  flip(false);
  const first = await consumer.run(`return [S.log, api.services.available("svc")]`);
  assert.deepEqual(first.result, [["run 1 function", "clean 1", "run 2 function", "clean 2"], false]);
  assert.equal(first.errors.length, 2);
  assert.match(first.errors[0], /^a handler of svc failed: Error: handler broke/);

  // A handler added while the service is available runs at once; one removed runs no more, its cleanup still does.
  flip(true);
  const late = await consumer.run(`
    S.log.length = 0;
    S.offLate = api.services.when("svc", () => { S.log.push("late"); return () => S.log.push("late clean"); });
    S.off();
    return S.log`);
  assert.deepEqual(late.result, ["late"]);
  flip(false);
  assert.deepEqual((await consumer.run(`return S.log`)).result, ["late", "clean 3", "late clean"]);

  // A thousand quick flips: every run cleaned up exactly once, nothing left behind.
  await consumer.run(`S.offLate(); S.log.length = 0; S.runs = 0; S.cleans = 0;
    S.when2 = api.services.when("svc", () => { S.runs++; return () => { S.cleans++; }; });`);
  for (let i = 0; i < 1000; i++) flip(i % 2 === 0);
  const flapped = await consumer.run(`return [S.runs, S.cleans, S.log.length, api.services.available("svc")]`);
  assert.deepEqual(flapped.result, [500, 500, 0, false]);
  assert.equal(flapped.errors.length, 500);
});
