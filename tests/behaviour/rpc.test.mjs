// The plugin's JSON-RPC as the kernel sees it: envelopes in member order, request ids, giving a request up, the
// errors a plugin gets for the kernel's error answers, the answers to the kernel's requests, host-event listeners, and
// a kernel that makes mistakes. Each test loads its own scene plugin (tests/driver/scene.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";
import { JSON_VALUES } from "../driver/json-values.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const scene = (setup = "", spec = {}) => Scene.load(kernel, `rpc-${++count}`, setup, spec);

// Logs what a settled promise gave: the value, or the error's name, message and the members the glue sets.
const SHOW = `
  S.show = (label, promise) => promise.then(
    (value) => console.log("result " + JSON.stringify({ label, value })),
    (e) => console.log("result " + JSON.stringify({ label, error: e instanceof Error
      ? { name: e.name, message: e.message, permission: e.permission, scope: e.scope, tag: e.tag, path: e.path, code: e.code }
      : e })));`;

test("requests carry ids counting from 1, the subscription first; every envelope keeps its member order", async () => {
  const s = await scene(
    `${SHOW} S.show("a", api.host.call("x/first", { a: 1 })); S.show("b", api.host.call("x/second"));`,
  );
  const requests = s.first.rest.filter((m) => m.id !== undefined);
  assert.deepEqual(requests, [
    { jsonrpc: "2.0", id: 1, method: "host/events.subscribe", params: {} },
    { jsonrpc: "2.0", id: 2, method: "x/first", params: { a: 1 } },
    { jsonrpc: "2.0", id: 3, method: "x/second", params: {} },
  ]);
  for (const m of requests) assert.deepEqual(Object.keys(m), ["jsonrpc", "id", "method", "params"]);

  kernel.answer(s.plugin, 3, { ok: true });
  kernel.post(s.plugin, { jsonrpc: "2.0", id: 2 }); // no result: null
  const answered = await s.barrier();
  assert.deepEqual(answered.results, [
    { label: "b", value: { ok: true } },
    { label: "a", value: null },
  ]);

  const log = kernel.seen.find((f) => f.plugin === s.plugin && f.message?.method === "host/log").message;
  assert.deepEqual(Object.keys(log), ["jsonrpc", "method", "params"]);
  assert.deepEqual(Object.keys(log.params), ["level", "message"]);
  const answer = await kernel.request(s.plugin, "initialize", {});
  assert.deepEqual(Object.keys(answer), ["jsonrpc", "id", "result"]);
  const refused = await kernel.request(s.plugin, "no/such", {});
  assert.deepEqual(Object.keys(refused), ["jsonrpc", "id", "error"]);
  assert.deepEqual(Object.keys(refused.error), ["code", "message"]);

  // A new runtime counts from 1 again; a reload of the same one goes on counting.
  const t = await scene(`S.show("c", api.host.call("x/third"));`);
  assert.deepEqual(
    t.first.rest.filter((m) => m.id !== undefined).map((m) => m.id),
    [1, 2],
  );
  await kernel.load({
    plugin: s.plugin,
    files: { "main.js": `export function activate(api) { api.host.call("x/after"); }` },
  });
  const reloaded = s.take().rest.filter((m) => m.id !== undefined);
  assert.deepEqual(
    reloaded.map((m) => [m.id, m.method]),
    [
      [4, "host/events.subscribe"],
      [5, "x/after"],
    ],
  );
});

test("error answers become the errors the plugin sees", async () => {
  const cases = [
    [
      {
        code: -32000,
        message: "outer",
        data: { code: "NeedsReview", message: "inner", permission: "fs.read", scope: "/x" },
      },
      { name: "NeedsReview", message: "inner", permission: "fs.read", scope: "/x" },
    ],
    [
      { code: -32000, message: "outer", data: { code: "PermissionNotGranted", message: "no", permission: "net" } },
      { name: "PermissionNotGranted", message: "no", permission: "net" },
    ],
    [
      { code: -32000, message: "outer", data: { code: "Unknown", message: "other", path: "/p" } },
      { name: "Error", message: "other" },
    ],
    [
      { code: -32000, message: "outer" },
      { name: "Error", message: "outer" },
    ],
    [
      { code: -32000, message: "outer", data: null },
      { name: "Error", message: "outer" },
    ],
    [
      { code: -32000, message: "outer", data: "text" },
      { name: "Error", message: "outer" },
    ],
    [
      { code: -32010, message: "outer", data: { _tag: "NotFound", path: "/a" } },
      { name: "NotFound", message: "outer", tag: "NotFound", path: "/a" },
    ],
    [
      {
        code: -32010,
        message: "outer",
        data: { _tag: "Busy", message: "inner", code: "X", permission: "p", scope: "s" },
      },
      { name: "Busy", message: "inner", tag: "Busy" },
    ],
  ];
  const s = await scene(
    `${SHOW} S.calls = ${cases.length}; for (let i = 0; i < S.calls; i++) S.show(i, api.host.call("x/" + i));`,
  );
  const ids = s.first.rest.filter((m) => m.method?.startsWith("x/")).map((m) => m.id);
  cases.forEach(([error], i) => kernel.answerError(s.plugin, ids[i], error));
  const { results } = await s.barrier();
  cases.forEach(([, expected], i) => assert.deepEqual(results[i], { label: i, error: expected }, `case ${i}`));
  // An answer with both an error and a result counts as an error.
  const both = await s.run(`S.show("both", api.host.call("x/both"));`);
  const bothId = both.rest.find((m) => m.method === "x/both").id;
  kernel.post(s.plugin, { jsonrpc: "2.0", id: bothId, result: 1, error: { code: 1, message: "failed" } });
  assert.deepEqual((await s.barrier()).results, [{ label: "both", error: { name: "Error", message: "failed" } }]);
});

test("a request given up: host/cancel, the signal's reason, and a late answer dropped with its stream closed", async () => {
  const s = await scene(SHOW);
  const given = await s.run(`
    const c = new AbortController(); S.c = c;
    S.show("slow", api.host.call("x/slow", {}, { signal: c.signal }));
    c.abort();
    const d = new AbortController();
    S.show("why", api.host.call("x/why", null, { signal: d.signal }));
    d.abort("why not");`);
  const slow = given.rest.find((m) => m.method === "x/slow");
  const why = given.rest.find((m) => m.method === "x/why");
  assert.deepEqual(
    given.rest.filter((m) => m.method === "host/cancel"),
    [
      { jsonrpc: "2.0", method: "host/cancel", params: { id: slow.id } },
      { jsonrpc: "2.0", method: "host/cancel", params: { id: why.id } },
    ],
  );
  assert.deepEqual(given.results, [
    { label: "slow", error: { name: "AbortError", message: "the operation was aborted", code: 20 } },
    { label: "why", error: "why not" },
  ]);

  kernel.answer(s.plugin, slow.id, { stream: "s9" });
  kernel.answer(s.plugin, why.id, { nothing: true });
  const late = await s.barrier();
  assert.deepEqual(late.rest, [{ jsonrpc: "2.0", method: "host/stream.close", params: { stream: "s9" } }]);
  assert.deepEqual(late.results, []);
  // The second late answer finds the id no longer given up: nothing at all.
  kernel.answer(s.plugin, slow.id, { stream: "s9" });
  assert.deepEqual((await s.barrier()).rest, []);

  // An already aborted signal sends nothing; aborting after the answer changes nothing.
  const early = await s.run(`S.show("early", api.host.call("x/never", {}, { signal: AbortSignal.abort("gone") }));
    S.e = new AbortController(); S.show("quick", api.host.call("x/quick", {}, { signal: S.e.signal }));`);
  assert.deepEqual(
    early.rest.map((m) => m.method),
    ["x/quick"],
  );
  assert.deepEqual(early.results, [{ label: "early", error: "gone" }]);
  kernel.answer(s.plugin, early.rest[0].id, 7);
  assert.deepEqual((await s.barrier()).results, [{ label: "quick", value: 7 }]);
  const after = await s.run(`S.e.abort();`);
  assert.deepEqual(after.rest, []);
  assert.deepEqual(after.errors, []);
});

test("the kernel's requests get exactly one answer, with the id as it came", async () => {
  const s = await scene();
  const cases = [
    ["initialize", 7, { result: {} }],
    ["shutdown", "k-x", { result: {} }],
    ["no/such", { deep: [1] }, { error: { code: -32601, message: `${s.plugin} does not answer no/such` } }],
    ["", 0, { error: { code: -32601, message: `${s.plugin} does not answer ` } }],
    ["x/unknown", 1.5, { error: { code: -32601, message: `${s.plugin} does not answer x/unknown` } }],
  ];
  for (const [method, id, expected] of cases) {
    kernel.post(s.plugin, { jsonrpc: "2.0", id, method });
    const answer = await kernel.message(s.plugin, (m) => m.method === undefined);
    assert.deepEqual(answer, { jsonrpc: "2.0", id, ...expected }, method);
  }
  const { rest, errors } = await s.barrier();
  assert.deepEqual(rest, []);
  assert.deepEqual(errors, []);
});

// Results a provider answers, from values the answer's native writer takes to ones it leaves to the glue: each
// answer's text must be what the engine's JSON.stringify writes, a getter must run once, and a value that cannot be
// written must fail the call as it always did.
const RESULTS = `
${JSON_VALUES}
  S.expected = S.values.map((v) => { try { return JSON.stringify(v) ?? "null"; } catch (e) { return { error: e.message }; } });
  S.getterRuns = 0;
  api.services.provide(
    { name: "values", version: "1.0.0", json: { methods: { get: { params: {}, result: {}, errors: [] } }, events: {} } },
    { get: (params) => S.values[params.i] });`;

test("answers carry the result as JSON.stringify writes it, whichever writer writes it", async () => {
  const s = await scene(RESULTS);
  const [provide] = s.first.rest.filter((m) => m.method === "host/services.provide");
  kernel.answer(s.plugin, provide.id, {});
  const { result: expected } = await s.run(`return S.expected`);
  for (const polluted of [false, true]) {
    // A toJSON the plugin puts on the prototypes changes nothing the glue writes.
    if (polluted) await s.run(`Object.prototype.toJSON = () => "p"; Array.prototype.toJSON = () => "p";`);
    for (let i = 0; i < expected.length; i++) {
      const id = `r-${polluted}-${i}`;
      kernel.post(s.plugin, {
        jsonrpc: "2.0",
        id,
        method: "services/call",
        params: { name: "values", method: "get", params: { i } },
      });
      const answer = await kernel.message(s.plugin, (m) => m.id === id);
      const head = `{"plugin":${JSON.stringify(s.plugin)},"message":{"jsonrpc":"2.0","id":"${id}",`;
      const text = kernel.payloads.find((payload) => payload.startsWith(head));
      if (typeof expected[i] === "string") {
        assert.equal(text, `${head}"result":${expected[i]}}}`, `value ${i}`);
      } else {
        // The glue's own writer, which a polluted prototype calls for, words its refusals its own way.
        const message = polluted ? answer.error?.message : expected[i].error;
        assert.deepEqual(answer.error, { code: -32603, message }, `value ${i}`);
      }
    }
  }
  const { result: runs, errors } = await s.run(
    `delete Object.prototype.toJSON; delete Array.prototype.toJSON; return S.getterRuns`,
  );
  assert.equal(runs, 4); // each getter once per answer
  assert.deepEqual(errors, []);
});

test("requests in any JSON shape are read as JSON.parse reads them: escapes, repeated members, ids rewritten", async () => {
  const s = await scene(`api.on("probe", (event) => console.log("event " + JSON.stringify(event)));`);
  const cases = [
    ['{"jsonrpc":"2.0","id":3,"method":"initialize","params":null}', 3, { result: {} }],
    ['{"jsonrpc":"2.0","id":"a\\"b","method":"init\\u0069alize"}', 'a"b', { result: {} }],
    ['{"method":"x/unknown","id":1.0,"method":"initialize"}', 1, { result: {} }],
    ['{"id":1e3,"method":"initialize","id":-0}', 0, { result: {} }],
    ['{"id":12345678901234567,"method":"initialize"}', 12345678901234567, { result: {} }],
    [
      '{"id":-42,"method":"no/such","params":{"a":[1]}}',
      -42,
      { error: { code: -32601, message: `${s.plugin} does not answer no/such` } },
    ],
  ];
  for (const [text, id, expected] of cases) {
    kernel.post(s.plugin, text);
    const answer = await kernel.message(s.plugin, (m) => m.method === undefined);
    assert.deepEqual(answer, { jsonrpc: "2.0", id, ...expected }, text);
  }
  kernel.post(s.plugin, '{"method":"host/event","params":{"event":"probe","n":1},"params":{"event":"probe","n":2}}');
  kernel.post(s.plugin, '{"method":"host/\\u0065vent","id":null,"params":{"event":"probe","n":3}}');
  assert.equal(
    (await kernel.log(s.plugin, (l) => l.message.startsWith("event "))).message,
    'event {"event":"probe","n":2}',
  );
  assert.equal(
    (await kernel.log(s.plugin, (l) => l.message.startsWith("event "))).message,
    'event {"event":"probe","n":3}',
  );
  const { rest, errors } = await s.barrier();
  assert.deepEqual(rest, []);
  assert.deepEqual(errors, []);
});

test("host events reach listeners by name and '*', in order; one that fails is logged once and the rest run", async () => {
  const s = await scene(`
    const say = (what) => (e) => console.log("result " + JSON.stringify([what, e.event]));
    api.on("ping", say("first"));
    api.on("ping", () => { throw new Error("listener broke"); });
    api.on("*", say("star"));
    api.on("ping", async () => { throw new TypeError("later"); });
    S.off = api.on("ping", say("removed"));
    api.on("pong", say("pong"));
    api.on("ping", (e) => { S.off(); say("last")(e); });`);
  kernel.notify(s.plugin, "host/event", { event: "ping" });
  const step = await s.barrier();
  assert.deepEqual(step.results, [
    ["first", "ping"],
    ["star", "ping"],
    ["removed", "ping"],
    ["last", "ping"],
  ]);
  assert.equal(step.errors.length, 2);
  assert.match(step.errors[0], /^a listener failed: Error: listener broke(\n|$)/);
  assert.match(step.errors[1], /^a listener failed: TypeError: later(\n|$)/);
  kernel.notify(s.plugin, "host/event", { event: "ping" });
  assert.deepEqual((await s.barrier()).results, [
    ["first", "ping"],
    ["star", "ping"],
    ["last", "ping"],
  ]);
});

test("a kernel's mistakes are ignored: answers to nothing, twice, odd params and messages, a flood of events", async () => {
  const s = await scene(`${SHOW} S.n = 0; api.on("*", () => { S.n++; }); S.show("one", api.host.call("x/one"));`);
  const one = s.first.rest.find((m) => m.method === "x/one");
  kernel.answer(s.plugin, one.id, 1);
  kernel.answer(s.plugin, one.id, 2);
  kernel.answer(s.plugin, 999, 3);
  kernel.answer(s.plugin, String(one.id), 4);
  kernel.answerError(s.plugin, 1000, null);
  kernel.post(s.plugin, { jsonrpc: "2.0", id: 1001, error: 5 });
  for (const params of ["text", 5, [1, 2], true]) kernel.notify(s.plugin, "host/event", params);
  kernel.post(s.plugin, { jsonrpc: "2.0", method: "host/event", params: null });
  for (const message of ["5", '"text"', "[1,2]", "true", "{}", '{"method":"ui/resync"}'])
    kernel.post(s.plugin, message);
  for (let i = 0; i < 2000; i++) kernel.notify(s.plugin, "host/event", { event: i % 2 ? "agent" : "tick", i });
  const step = await s.barrier();
  assert.deepEqual(step.results, [{ label: "one", value: 1 }]);
  assert.deepEqual(step.errors, []);
  assert.deepEqual(step.rest, []);
  assert.deepEqual((await s.run(`return S.n;`)).result, 2005);
});
