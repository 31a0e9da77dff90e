// The network API as the kernel sees it: fetch's request params and bodies (whole and streamed up), aborts before,
// during and after the headers, responses, Headers, server-sent events and web sockets.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const SHOW = `
  const shown = (v) => v === undefined ? "<undefined>" : v instanceof Uint8Array ? { bytes: Array.from(v) } : v;
  const bytes = (key, v) => v instanceof Uint8Array ? { bytes: Array.from(v) } : v;
  S.show = (label, promise) => Promise.resolve(promise).then(
    (value) => console.log("result " + JSON.stringify({ label, value: shown(value) }, bytes)),
    (e) => console.log("result " + JSON.stringify({ label, error: e instanceof Error ? { name: e.name, message: e.message } : e })));
  S.all = async (iterable) => { const out = []; for await (const x of iterable) out.push(shown(x)); return out; };`;

const scene = (grants = ["net"], setup = "") => Scene.load(kernel, `net-${++count}`, SHOW + setup, { grants });
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const methods = (step) => step.rest.map((m) => [m.method, m.params]);

test("fetch sends url, method, merged headers and a whole body; the response reads its answer", async () => {
  const s = await scene();
  const step = await s.run(`
    S.show("a", api.net.fetch({ toString: () => "https://example.test/a" }, {
      method: "post", headers: [["X-One", "1"], ["x-one", 2], ["Accept", "text/plain"]], body: "hé" }).then((r) =>
      r.text().then((text) => ({ status: r.status, ok: r.ok, statusText: r.statusText, url: r.url,
        headers: [...r.headers], type: r.headers.get("content-type"), text }))));
    S.show("b", api.net.fetch("https://example.test/b", { body: new Uint16Array([1]), headers: new Headers({ A: "x" }) })
      .then(async (r) => ({ status: r.status, ok: r.ok, text: await r.text(), again: await r.bytes() })));`);
  const [a, b] = step.rest;
  assert.equal(
    JSON.stringify(a.params),
    JSON.stringify({
      url: "https://example.test/a",
      method: "POST",
      headers: { "x-one": "1, 2", accept: "text/plain" },
      body: b64("hé"),
    }),
  );
  assert.equal(
    JSON.stringify(b.params),
    JSON.stringify({ url: "https://example.test/b", method: "GET", headers: { a: "x" }, body: "AQA=" }),
  );
  kernel.answer(s.plugin, a.id, {
    status: 201,
    statusText: "Created",
    url: "https://example.test/final",
    stream: "ra",
    headers: [
      ["Content-Type", "text/plain"],
      ["set-cookie", "a"],
      ["Set-Cookie", "b"],
      [1, "skipped"],
      "skipped",
      ["x", { no: 1 }],
    ],
  });
  kernel.notify(s.plugin, "stream/data", { stream: "ra", data: b64("body") });
  kernel.notify(s.plugin, "stream/end", { stream: "ra" });
  kernel.answer(s.plugin, b.id, { status: 204, headers: "malformed" });
  const answered = await s.barrier();
  assert.deepEqual(answered.results, [
    {
      label: "a",
      value: {
        status: 201,
        ok: true,
        statusText: "Created",
        url: "https://example.test/final",
        headers: [
          ["content-type", "text/plain"],
          ["set-cookie", "a, b"],
        ],
        type: "text/plain",
        text: "body",
      },
    },
    { label: "b", value: { status: 204, ok: true, text: "", again: { bytes: [] } } },
  ]);
  assert.deepEqual(answered.errors, []);

  const refused = await s.run(`S.show("body", api.net.fetch("https://x", { body: 5 }));`);
  assert.deepEqual(refused.rest, []);
  assert.deepEqual(refused.results, [
    {
      label: "body",
      error: { name: "TypeError", message: "a request body is a string, bytes, or an iterable of them" },
    },
  ]);
});

test("a streamed upload: body-N ids, each write awaited before the next, then the close request", async () => {
  const s = await scene();
  const step = await s.run(`
    S.show("up", api.net.fetch("https://example.test/up", { method: "PUT", body: ["one", new Uint8Array([1, 2])] }).then((r) => r.status));`);
  const [fetch, firstWrite] = step.rest;
  assert.equal(
    JSON.stringify(fetch.params),
    JSON.stringify({ url: "https://example.test/up", method: "PUT", headers: {}, bodyStream: "body-1" }),
  );
  assert.deepEqual(firstWrite.params, { stream: "body-1", data: b64("one") });
  assert.equal(step.rest.length, 2);
  kernel.answer(s.plugin, firstWrite.id, {});
  const second = await s.barrier();
  assert.deepEqual(methods(second), [["host/stream.write", { stream: "body-1", data: "AQI=" }]]);
  kernel.answer(s.plugin, second.rest[0].id, {});
  const close = await s.barrier();
  assert.deepEqual(methods(close), [["host/stream.close", { stream: "body-1" }]]);
  assert.notEqual(close.rest[0].id, undefined);
  kernel.answer(s.plugin, close.rest[0].id, {});
  kernel.answer(s.plugin, fetch.id, { status: 200 });
  assert.deepEqual((await s.barrier()).results, [{ label: "up", value: 200 }]);

  // A generator's chunks go the same way, under the next id; a chunk of no kind stops the pump and gives the request up.
  const gen = await s.run(`
    S.show("gen", api.net.fetch("https://example.test/gen", { body: (function* () { yield "a"; yield 5; })() }));`);
  assert.equal(gen.rest[0].params.bodyStream, "body-2");
  kernel.answer(s.plugin, gen.rest[1].id, {});
  const failed = await s.barrier();
  assert.deepEqual(methods(failed), [["host/cancel", { id: gen.rest[0].id }]]);
  assert.deepEqual(failed.results, [
    { label: "gen", error: { name: "TypeError", message: "expected a string, an ArrayBuffer or a typed array" } },
  ]);
  assert.equal(failed.errors.length, 1);
  assert.match(failed.errors[0], /^sending a request body failed: TypeError: expected a string/);
});

test("an abort before the call, while the request is out, and after the headers", async () => {
  const s = await scene();
  const before = await s.run(`S.show("before", api.net.fetch("https://x", { signal: AbortSignal.abort("early") }));`);
  assert.deepEqual(before.rest, []);
  assert.deepEqual(before.results, [{ label: "before", error: "early" }]);

  const during = await s.run(`S.c = new AbortController();
    S.show("during", api.net.fetch("https://x", { signal: S.c.signal, body: ["a", "b"] })); S.c.abort();`);
  const [fetch, write] = during.rest;
  assert.deepEqual(methods(during).slice(2), [["host/cancel", { id: fetch.id }]]);
  assert.deepEqual(during.results, [
    { label: "during", error: { name: "AbortError", message: "the operation was aborted" } },
  ]);
  // The upload stops silently: no second write and no close.
  kernel.answer(s.plugin, write.id, {});
  kernel.answer(s.plugin, fetch.id, { status: 200, stream: "late" });
  const late = await s.barrier();
  assert.deepEqual(methods(late), [["host/stream.close", { stream: "late" }]]);
  assert.deepEqual(late.errors, []);

  const afterStep = await s.run(
    `S.d = new AbortController(); S.r = api.net.fetch("https://x", { signal: S.d.signal });`,
  );
  kernel.answer(s.plugin, afterStep.rest[0].id, { status: 200, stream: "body" });
  kernel.notify(s.plugin, "stream/data", { stream: "body", data: b64("x") });
  const aborted = await s.run(`S.show("after", S.r.then(async (r) => {
    const first = await r.body.read(); const pending = r.body.read(); S.d.abort(); return [first, await pending, await r.text()]; }));`);
  assert.deepEqual(aborted.results, [{ label: "after", value: [{ bytes: [120] }, null, ""] }]);
  assert.deepEqual(methods(aborted), [
    ["host/stream.ack", { stream: "body", bytes: 1 }],
    ["host/stream.close", { stream: "body" }],
  ]);
});

test("Headers: lower-cased names in insertion order, joined values, null for none", async () => {
  const s = await scene();
  const step = await s.run(`
    const hd = new Headers({ B: "1" }); hd.append("a", "x"); hd.append("A", "y"); hd.set("b", 2); hd.append("__proto__", "p");
    const seen = []; hd.forEach((value, name, self) => seen.push([name, value, self === hd]));
    const copy = new Headers(hd); copy.delete("A");
    return { entries: [...hd], get: [hd.get("a"), hd.get("none"), hd.has("B")], seen, json: JSON.stringify(hd),
      keys: [...hd.keys()], values: [...hd.values()], copy: [...copy.entries()], map: [...new Headers(new Map([["M", "m"]]))] };`);
  assert.deepEqual(step.result, {
    entries: [
      ["b", "2"],
      ["a", "x, y"],
      ["__proto__", "p"],
    ],
    get: ["x, y", null, true],
    seen: [
      ["b", "2", true],
      ["a", "x, y", true],
      ["__proto__", "p", true],
    ],
    json: '{"b":"2","a":"x, y","__proto__":"p"}',
    keys: ["b", "a", "__proto__"],
    values: ["2", "x, y", "p"],
    copy: [
      ["b", "2"],
      ["__proto__", "p"],
    ],
    map: [["m", "m"]],
  });
});

test("sse: accept added, events with carried ids, the last without a blank line; an answer that is not ok throws", async () => {
  const s = await scene();
  const step = await s.run(
    `S.show("events", S.all(api.net.sse("https://example.test/events", { headers: { "X-Key": "k" } })));`,
  );
  const [fetch] = step.rest;
  assert.deepEqual(fetch.params.headers, { "x-key": "k", accept: "text/event-stream" });
  kernel.answer(s.plugin, fetch.id, { status: 200, stream: "ev" });
  const text = ": comment\nid: 7\ndata: a\ndata:b\n\nevent: named\n\nretry: 300\ndata\n\ndata: c";
  kernel.notify(s.plugin, "stream/data", { stream: "ev", data: b64(text.slice(0, 20)) });
  kernel.notify(s.plugin, "stream/data", { stream: "ev", data: b64(text.slice(20)) });
  kernel.notify(s.plugin, "stream/end", { stream: "ev" });
  const events = await s.barrier();
  assert.deepEqual(events.results, [
    {
      label: "events",
      value: [
        { event: "message", data: "a\nb", id: "7" },
        { event: "message", data: "", id: "7", retry: 300 },
        { event: "message", data: "c", id: "7", retry: 300 },
      ],
    },
  ]);

  const missing = await s.run(
    `S.show("404", api.net.sse("https://example.test/gone", { headers: { Accept: "x" } }).next());`,
  );
  assert.deepEqual(missing.rest[0].params.headers, { accept: "x" });
  kernel.answer(s.plugin, missing.rest[0].id, { status: 404, stream: "gone" });
  const thrown = await s.barrier();
  assert.deepEqual(thrown.results, [
    { label: "404", error: { name: "Error", message: "https://example.test/gone answered 404" } },
  ]);
  assert.deepEqual(methods(thrown), [["host/stream.close", { stream: "gone" }]]);

  // Leaving early closes the body; an abort ends a pending read and lets the generator finish.
  const early = await s.run(`S.c = new AbortController(); S.events = api.net.sse("https://x", { signal: S.c.signal });
    S.show("first", S.events.next().then((e) => e.value.data));`);
  kernel.answer(s.plugin, early.rest[0].id, { status: 200, stream: "early" });
  kernel.notify(s.plugin, "stream/data", { stream: "early", data: b64("data: 1\n\n") });
  const first = await s.barrier();
  assert.deepEqual(first.results, [{ label: "first", value: "1" }]);
  const finish = await s.run(`S.show("next", S.events.next()); S.c.abort();`);
  assert.deepEqual(finish.results, [{ label: "next", value: { done: true } }]);
  assert.deepEqual(
    methods(finish).filter(([m]) => m === "host/stream.close"),
    [["host/stream.close", { stream: "early" }]],
  );
});

test("websocket: protocols as a list, text and binary messages both ways, close", async () => {
  const s = await scene();
  const step = await s.run(
    `S.show("open", api.net.websocket("wss://example.test/ws", "chat").then((ws) => { S.ws = ws; return ws.protocol; }));`,
  );
  assert.equal(
    JSON.stringify(step.rest[0].params),
    JSON.stringify({ url: "wss://example.test/ws", protocols: ["chat"] }),
  );
  kernel.answer(s.plugin, step.rest[0].id, { stream: "ws1", protocol: "chat" });
  assert.deepEqual((await s.barrier()).results, [{ label: "open", value: "chat" }]);
  kernel.notify(s.plugin, "stream/data", { stream: "ws1", text: "hi" });
  kernel.notify(s.plugin, "stream/data", { stream: "ws1", data: "AQI=" });
  kernel.notify(s.plugin, "stream/end", { stream: "ws1" });
  const used = await s.run(
    `S.show("in", S.all(S.ws)); S.ws.send("text"); S.ws.send(new Uint8Array([3])); S.ws.close();`,
  );
  assert.deepEqual(used.results, [{ label: "in", value: ["hi", { bytes: [1, 2] }] }]);
  assert.deepEqual(
    methods(used).filter(([m]) => m !== "host/stream.ack"),
    [
      ["host/stream.write", { stream: "ws1", text: "text" }],
      ["host/stream.write", { stream: "ws1", data: "Aw==" }],
      ["host/stream.close", { stream: "ws1" }],
    ],
  );
  const plain = await s.run(`api.net.websocket("wss://x");`);
  assert.deepEqual(plain.rest[0].params, { url: "wss://x", protocols: [] });
});

test("fetch, sse and websocket take a URL as its href", async () => {
  const s = await scene();
  const step = await s.run(`const u = new URL("https://Example.test/a/../b?q=1#f");
    api.net.fetch(u); api.net.sse(u).next(); api.net.websocket(new URL("wss://example.test/ws"), ["a", 2]);`);
  assert.deepEqual(
    step.rest.map((m) => [m.method, m.params.url]),
    [
      ["host/net.fetch", "https://example.test/b?q=1#f"],
      ["host/net.fetch", "https://example.test/b?q=1#f"],
      ["host/net.websocket", "wss://example.test/ws"],
    ],
  );
  assert.deepEqual(step.rest[2].params.protocols, ["a", "2"]);
});
