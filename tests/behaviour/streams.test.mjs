// Read streams as the kernel feeds them (through fetch bodies), acknowledgements, ends and errors, giving a stream up,
// whole bodies and lines; the `fs` member's requests exactly; refusals for missing grants; and a kernel that feeds
// streams wrongly, or without end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

// Logs what a settled promise gave: the value (bytes as a list), or the error's name, message and permission.
const SHOW = `
  const shown = (v) => v === undefined ? "<undefined>" : v instanceof Uint8Array ? { bytes: Array.from(v) } : v;
  S.show = (label, promise) => Promise.resolve(promise).then(
    (value) => console.log("result " + JSON.stringify({ label, value: shown(value) })),
    (e) => console.log("result " + JSON.stringify({ label, error: e instanceof Error
      ? { name: e.name, message: e.message, permission: e.permission } : e })));
  S.reads = async (stream, n) => { const out = []; for (let i = 0; i < n; i++) {
    try { out.push(shown(await stream.read())); } catch (e) { out.push("error " + e.message); } } return out; };`;

const scene = (grants = ["net"], setup = "") => Scene.load(kernel, `streams-${++count}`, SHOW + setup, { grants });
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const sent = (step, method) => step.rest.filter((m) => m.method === method).map((m) => m.params);

/** Starts `api.net.fetch` in the scene as S[name]; returns the request the kernel got. */
async function fetching(s, name = "r") {
  const step = await s.run(`S.${name} = api.net.fetch("https://example.test/${name}");`);
  return step.rest.find((m) => m.method === "host/net.fetch");
}

test("data before the answer waits for its stream; reads acknowledge each chunk's size; an error end after the chunks", async () => {
  const s = await scene();
  const request = await fetching(s);
  kernel.notify(s.plugin, "stream/data", { stream: "b1", data: b64("ab") });
  kernel.notify(s.plugin, "stream/data", { stream: "b1", text: "héllo" });
  kernel.notify(s.plugin, "stream/data", { stream: "b1", data: "" });
  kernel.notify(s.plugin, "stream/end", { stream: "b1", error: "the connection broke" });
  kernel.notify(s.plugin, "stream/end", { stream: "b1" });
  kernel.notify(s.plugin, "stream/data", { stream: "b1", data: b64("late") });
  kernel.answer(s.plugin, request.id, { status: 200, stream: "b1" });
  const step = await s.run(`S.show("reads", S.r.then((r) => S.reads(r.body, 5)));`);
  assert.deepEqual(step.results, [
    {
      label: "reads",
      value: [{ bytes: [97, 98] }, "héllo", { bytes: [] }, "error the connection broke", "error the connection broke"],
    },
  ]);
  // A text chunk counts its UTF-8 length: five letters, one of two bytes.
  assert.deepEqual(sent(step, "host/stream.ack"), [
    { stream: "b1", bytes: 2 },
    { stream: "b1", bytes: 6 },
    { stream: "b1", bytes: 0 },
  ]);
  assert.deepEqual(step.errors, []);
});

test("a chunk reads the same however its params are written: escapes, members repeated, extra or around it", async () => {
  const s = await scene();
  const request = await fetching(s);
  const chunks = [
    '{"data":"YWI=","stream":"c1","extra":{"a":[1,{"b":"}"}],"c":[]}}', // ab
    '{"stream":"c1","data":"Y\\u0057I="}', // ab, escaped
    '{"stream":"c1","d\\u0061ta":"Yw=="}', // c, an escaped key
    '{"stream":"c1","data":"eA==","data":"ZA=="}', // d: the last one counts
    '{"stream":"c1","data":"eA==","text":"t"}', // the text counts
    '{"stream":"c1","data":""}',
  ];
  for (const params of chunks) kernel.post(s.plugin, `{"jsonrpc":"2.0","method":"stream/data","params":${params}}`);
  kernel.answer(s.plugin, request.id, { status: 200, stream: "c1" });
  const step = await s.run(`S.show("reads", S.r.then((r) => S.reads(r.body, 6)));`);
  const bytes = (...list) => ({ bytes: list });
  assert.deepEqual(step.results, [
    { label: "reads", value: [bytes(97, 98), bytes(97, 98), bytes(99), bytes(100), "t", bytes()] },
  ]);
  assert.deepEqual(step.errors, []);
});

test("leaving an iteration early closes the stream once, unacknowledged chunks dropped; an ended stream closes silently", async () => {
  const s = await scene();
  const first = await fetching(s, "a");
  kernel.answer(s.plugin, first.id, { status: 200, stream: "it" });
  for (const word of ["one", "two", "three"]) kernel.notify(s.plugin, "stream/data", { stream: "it", data: b64(word) });
  const broken = await s.run(`S.show("first", S.a.then(async (r) => {
    for await (const chunk of r.body) { S.body = r.body; return new TextDecoder().decode(chunk); } }));`);
  assert.deepEqual(broken.results, [{ label: "first", value: "one" }]);
  assert.deepEqual(
    broken.rest.filter((m) => m.method?.startsWith("host/stream.")).map((m) => [m.method, m.params]),
    [
      ["host/stream.ack", { stream: "it", bytes: 3 }],
      ["host/stream.close", { stream: "it" }],
    ],
  );
  // Closed stays closed: later data and ends for it are dropped, and reads return null.
  kernel.notify(s.plugin, "stream/data", { stream: "it", data: b64("four") });
  kernel.notify(s.plugin, "stream/end", { stream: "it" });
  const after = await s.run(`S.body.cancel(); S.show("after", S.reads(S.body, 2));`);
  assert.deepEqual(after.results, [{ label: "after", value: [null, null] }]);
  assert.deepEqual(after.rest, []);

  const second = await fetching(s, "b");
  kernel.answer(s.plugin, second.id, { status: 200, stream: "done" });
  kernel.notify(s.plugin, "stream/end", { stream: "done" });
  const ended = await s.run(`S.show("cancel", S.b.then((r) => { r.body.cancel(); return r.body.read(); }));`);
  assert.deepEqual(ended.results, [{ label: "cancel", value: null }]);
  assert.deepEqual(ended.rest, []);
});

test("bytes, text and json read the rest; lines split across chunks, CR LF and characters cut in two", async () => {
  const s = await scene();
  const cases = [
    ["bytes", "r.bytes()", [b64("ab"), b64("c")], { bytes: [97, 98, 99] }],
    // The glue joins the chunks by their lengths as the typed-array getter gives them, not as a plugin's getter does.
    [
      "bytes with Uint8Array's length replaced",
      "(Object.defineProperty(Uint8Array.prototype, 'length', { get: () => 0, configurable: true }), r.bytes())" +
        ".finally(() => delete Uint8Array.prototype.length)",
      [b64("ab"), b64("c")],
      { bytes: [97, 98, 99] },
    ],
    [
      "text drops a byte order mark",
      "r.text()",
      [Buffer.from([0xef, 0xbb, 0xbf, 0x68, 0xc3]).toString("base64"), Buffer.from([0xa9]).toString("base64")],
      "hé",
    ],
    ["json", "r.json()", [b64('{"a":'), b64("[1]}")], { a: [1] }],
    ["json of no JSON", "r.json().catch((e) => e.name)", [b64("{")], "SyntaxError"],
    ["lines", "S.lines(r.body)", [b64("a\r\nb"), b64("\nc")], ["a", "b", "c"]],
    ["one line", "S.lines(r.body)", [b64("x\n")], ["x"]],
    ["a lone CR stays", "S.lines(r.body)", [b64("a\rb\n\nc\r")], ["a\rb", "", "c\r"]],
    [
      "a character cut",
      "S.lines(r.body)",
      [Buffer.from([0x61, 0xc3]).toString("base64"), Buffer.from([0xa9, 0x0a, 0x62]).toString("base64")],
      ["aé", "b"],
    ],
    ["text chunks", "S.lines(r.body)", [{ text: "p\nq" }, { text: "r\n" }], ["p", "qr"]],
  ];
  await s.run(
    `S.lines = async (body) => { const out = []; for await (const line of body.lines()) out.push(line); return out; };`,
  );
  for (const [label, read, chunks, expected] of cases) {
    const request = await fetching(s);
    const stream = `lines-${label}`;
    kernel.answer(s.plugin, request.id, { status: 200, stream });
    for (const chunk of chunks)
      kernel.notify(s.plugin, "stream/data", { stream, ...(typeof chunk === "string" ? { data: chunk } : chunk) });
    kernel.notify(s.plugin, "stream/end", { stream });
    const step = await s.run(`S.show(${JSON.stringify(label)}, S.r.then((r) => ${read}));`);
    assert.deepEqual(step.results, [{ label, value: expected }], label);
    assert.deepEqual(sent(step, "host/stream.close"), [], label);
  }
});

test("fs: every request's params exactly, in order, with and without workspaceId, and its result", async () => {
  const s = await scene(["fs.read:data", "fs.write"]);
  const cases = [
    ['api.fs.read("a.txt")', "host/fs.read", { path: "a.txt", encoding: "utf8" }, { text: "hi" }, "hi"],
    [
      'api.fs.read("a", { encoding: "binary", workspaceId: "w" })',
      "host/fs.read",
      { path: "a", encoding: "base64", workspaceId: "w" },
      { data: "AAE=" },
      { bytes: [0, 1] },
    ],
    [
      'api.fs.read("a", { encoding: "base64" })',
      "host/fs.read",
      { path: "a", encoding: "base64" },
      { data: "AAE=" },
      "AAE=",
    ],
    ['api.fs.write("a", "text")', "host/fs.write", { path: "a", text: "text" }, {}, "<undefined>"],
    [
      'api.fs.write("a", "AAE=", { encoding: "base64" })',
      "host/fs.write",
      { path: "a", encoding: "base64", data: "AAE=" },
      {},
      "<undefined>",
    ],
    [
      'api.fs.write("a", new Uint8Array([0, 1]), { workspaceId: "w" })',
      "host/fs.write",
      { path: "a", workspaceId: "w", encoding: "base64", data: "AAE=" },
      {},
      "<undefined>",
    ],
    [
      'api.fs.list("d", { workspaceId: null })',
      "host/fs.list",
      { path: "d", workspaceId: null },
      { entries: [{ name: "x" }] },
      [{ name: "x" }],
    ],
    ['api.fs.stat("d")', "host/fs.stat", { path: "d" }, { size: 3, kind: "file" }, { size: 3, kind: "file" }],
    ['api.fs.mkdir("d")', "host/fs.mkdir", { path: "d", recursive: true }, { made: true }, { made: true }],
    [
      'api.fs.mkdir("d", { recursive: false, workspaceId: "w" })',
      "host/fs.mkdir",
      { path: "d", workspaceId: "w", recursive: false },
      null,
      null,
    ],
    ['api.fs.remove("d")', "host/fs.remove", { path: "d", recursive: false }, {}, {}],
    ['api.fs.remove("d", { recursive: 1 })', "host/fs.remove", { path: "d", recursive: true }, {}, {}],
    [
      'api.fs.rename("a", "b", { workspaceId: "w" })',
      "host/fs.rename",
      { from: "a", to: "b", workspaceId: "w" },
      {},
      {},
    ],
  ];
  const step = await s.run(cases.map(([call], i) => `S.show(${i}, ${call});`).join("\n"));
  const requests = step.rest.filter((m) => m.id !== undefined);
  assert.deepEqual(
    requests.map((m) => m.method),
    cases.map((c) => c[1]),
  );
  cases.forEach(([call, , params], i) =>
    assert.equal(JSON.stringify(requests[i].params), JSON.stringify(params), call),
  );
  cases.forEach(([, , , answer], i) => kernel.answer(s.plugin, requests[i].id, answer));
  const answered = await s.barrier();
  assert.deepEqual(
    answered.results.sort((a, b) => a.label - b.label),
    cases.map(([, , , , value], i) => ({ label: i, value })),
  );

  // Data of no kind the glue can write is refused before anything is sent.
  const refused = await s.run(`S.show("bad", api.fs.write("a", 5));`);
  assert.deepEqual(refused.rest, []);
  assert.deepEqual(refused.results, [
    { label: "bad", error: { name: "TypeError", message: "expected a string, an ArrayBuffer or a typed array" } },
  ]);
});

test("fs.watch: changes reach the callback later, a failing one is reported and stays; close unwatches", async () => {
  const s = await scene(["fs.read"]);
  const watching = await s.run(`S.heard = []; S.show("watch", api.fs.watch("src", (paths) => {
    S.heard.push(paths); if (S.heard.length === 1) throw new Error("watcher broke"); }, { workspaceId: "w" }).then((w) => { S.w = w; return w.watchId; }));`);
  const request = watching.rest.find((m) => m.method === "host/fs.watch");
  assert.equal(JSON.stringify(request.params), JSON.stringify({ path: "src", workspaceId: "w" }));
  kernel.answer(s.plugin, request.id, { watchId: 7 });
  assert.deepEqual((await s.barrier()).results, [{ label: "watch", value: 7 }]);
  kernel.notify(s.plugin, "fs/changed", { watchId: 7, paths: ["a"] });
  kernel.notify(s.plugin, "fs/changed", { watchId: 7 });
  kernel.notify(s.plugin, "fs/changed", { watchId: 8, paths: ["x"] });
  const changed = await s.run(`return S.heard;`);
  assert.deepEqual(changed.result, [["a"], []]);
  assert.equal(changed.errors.length, 1);
  assert.match(changed.errors[0], /^a file watcher failed: Error: watcher broke/);
  const closed = await s.run(`S.w.close(); return S.heard.length;`);
  assert.deepEqual(sent(closed, "host/fs.unwatch"), [{ watchId: 7 }]);
  kernel.notify(s.plugin, "fs/changed", { watchId: 7, paths: ["b"] });
  assert.deepEqual((await s.run(`return S.heard.length;`)).result, 2);
});

test("each missing grant is refused at once with nothing sent; kill needs none, which takes process.any", async () => {
  const s = await scene([]);
  const calls = [
    ["api.fs.read('a')", "fs.read"],
    ["api.fs.list('a')", "fs.read"],
    ["api.fs.stat('a')", "fs.read"],
    ["api.fs.watch('a', () => {})", "fs.read"],
    ["api.fs.write('a', 'x')", "fs.write"],
    ["api.fs.mkdir('a')", "fs.write"],
    ["api.fs.remove('a')", "fs.write"],
    ["api.fs.rename('a', 'b')", "fs.write"],
    ["api.net.fetch('https://x')", "net"],
    ["api.net.websocket('wss://x')", "net"],
    ["api.net.sse('https://x').next()", "net"],
    ["api.process.spawn('ls')", "process"],
    ["api.process.which('ls')", "process"],
    ["api.env.get('HOME')", "env"],
  ];
  const step = await s.run(calls.map(([call], i) => `S.show(${i}, ${call});`).join("\n"));
  assert.deepEqual(step.rest, []);
  assert.deepEqual(
    step.results.sort((a, b) => a.label - b.label),
    calls.map(([, permission], i) => ({
      label: i,
      error: {
        name: "PermissionNotGranted",
        message: `PermissionNotGranted: ${s.plugin} has no grant for ${permission}`,
        permission,
      },
    })),
  );
  const kill = await s.run(`S.show("kill", api.process.kill(12, "SIGTERM"));`);
  assert.deepEqual(sent(kill, "host/process.kill"), [{ pid: 12, signal: "SIGTERM" }]);

  const any = await scene(["process.any"]);
  const which = await any.run(`S.show("which", api.process.which("node"));`);
  assert.deepEqual(sent(which, "host/process.which"), [{ program: "node" }]);
});

test("a kernel's stream mistakes: unnamed and closed ids, a double end, bad base64; nothing reaches the plugin", async () => {
  const s = await scene();
  // No request is out: nothing can ever name these streams, so nothing is kept for them.
  kernel.notify(s.plugin, "stream/data", { stream: "nobody", data: b64("x") });
  kernel.notify(s.plugin, "stream/end", { stream: "nobody" });
  for (const params of [{}, { stream: 5, data: "" }, null, { stream: "odd", data: 5 }])
    kernel.notify(s.plugin, "stream/data", params);
  const request = await fetching(s);
  kernel.notify(s.plugin, "stream/data", { stream: "bad", data: b64("ok") });
  kernel.notify(s.plugin, "stream/data", { stream: "bad", data: "YR==" });
  kernel.notify(s.plugin, "stream/data", { stream: "bad", data: b64("after") });
  kernel.answer(s.plugin, request.id, { status: 200, stream: "bad" });
  const step = await s.run(`S.show("bad", S.r.then((r) => S.reads(r.body, 3)));`);
  assert.deepEqual(step.results, [
    {
      label: "bad",
      value: [
        { bytes: [111, 107] },
        "error not base64: the last symbol 'R' at offset 1 has bits that no byte uses",
        "error not base64: the last symbol 'R' at offset 1 has bits that no byte uses",
      ],
    },
  ]);
  // The kernel is told to stop feeding a stream it broke.
  assert.deepEqual(
    step.rest.filter((m) => m.method !== "host/stream.ack").map((m) => [m.method, m.params]),
    [["host/stream.close", { stream: "bad" }]],
  );
  assert.deepEqual(step.errors, []);
});

test("a stream nobody reads, fed without end, stops its plugin at the memory ceiling; the others go on", async () => {
  const plugin = `streams-${++count}`;
  const loaded = await kernel.load({
    plugin,
    grants: ["net"],
    limits: { memoryMb: 16, busyMs: 10000 },
    files: { "main.js": `export function activate(api) { api.net.fetch("https://example.test/big"); }` },
  });
  assert.equal(loaded.error ?? null, null);
  const request = await kernel.method(plugin, "host/net.fetch");
  kernel.answer(plugin, request.id, { status: 200, stream: "flood" });
  const chunk = Buffer.alloc(64 * 1024, 7).toString("base64");
  const stopped = kernel.stopped(plugin, 60_000);
  let done = false;
  stopped.then(
    () => (done = true),
    () => {},
  );
  for (let i = 0; i < 4000 && !done; i++) {
    kernel.notify(plugin, "stream/data", { stream: "flood", data: chunk });
    if (i % 32 === 31) await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.deepEqual(await stopped, {
    stopped: plugin,
    reason: "memory",
    message: `${plugin} used more than its 16 MiB of memory`,
  });
  const other = await scene();
  assert.equal((await other.run(`return 1 + 1;`)).result, 2);
});
