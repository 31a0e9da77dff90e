// The web globals a plugin finds, through the real program: text encoding, base64, abort signals, crypto,
// structuredClone, timers, console, and the natives kept out of the plugin's reach. Most cases are expressions run
// inside a scene plugin (tests/driver/scene.mjs) and compared with what the web platform gives.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const scene = (setup = "", spec = {}) => Scene.load(kernel, `web-${++count}`, setup, spec);

// Runs each expression in the plugin and compares its value (or the name and message of what it threw).
async function expectValues(s, cases) {
  const code = `
    const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.name + ": " + e.message }; } };
    return [${cases.map(([expression]) => `attempt(() => ${expression})`).join(",\n")}];`;
  const step = await s.run(code);
  assert.deepEqual(step.errors, []);
  cases.forEach(([expression, expected], i) => assert.deepEqual(step.result[i], expected, expression));
}

const ok = (value) => ({ value });
const thrown = (error) => ({ error });
const bytes = (expression) => `Array.from(${expression})`;

test("TextDecoder: streaming, byte order marks, labels and fatal; TextEncoder", async () => {
  const s = await scene(`S.u8 = (...b) => new Uint8Array(b);`);
  await expectValues(s, [
    // A four-byte character split 1 and 3 across streaming calls, and the same split without streaming.
    [
      `(() => { const d = new TextDecoder(); return [d.decode(S.u8(0xf0), { stream: true }), d.decode(S.u8(0x9f, 0x98, 0x80), { stream: true })]; })()`,
      ok(["", "😀"]),
    ],
    [
      `(() => { const d = new TextDecoder(); return [d.decode(S.u8(0xf0)), d.decode(S.u8(0x9f, 0x98, 0x80))]; })()`,
      ok(["\ufffd", "\ufffd\ufffd\ufffd"]),
    ],
    [
      `(() => { const d = new TextDecoder(); return [d.decode(S.u8(0xe2, 0x82), { stream: true }), d.decode()]; })()`,
      ok(["", "\ufffd"]),
    ],
    // Bytes that no later chunk can complete are decoded at once, as the web's decoder does.
    [
      `(() => { const d = new TextDecoder(); return [d.decode(S.u8(0x41, 0xff), { stream: true }), d.decode(S.u8(0x41, 0xe0, 0x80), { stream: true }), d.decode()]; })()`,
      ok(["A\ufffd", "A\ufffd\ufffd", ""]),
    ],
    [
      `new TextDecoder("utf-8", { fatal: true }).decode(S.u8(0x41, 0xc0), { stream: true })`,
      thrown("TypeError: The encoded data was not valid UTF-8"),
    ],
    [`new TextDecoder().decode(S.u8(0xef, 0xbb, 0xbf, 0x41))`, ok("A")],
    [`new TextDecoder("utf-8", { ignoreBOM: true }).decode(S.u8(0xef, 0xbb, 0xbf, 0x41))`, ok("\ufeffA")],
    [
      `(() => { const d = new TextDecoder(); return d.decode(S.u8(0x41), { stream: true }) + d.decode(S.u8(0xef, 0xbb, 0xbf), { stream: true }); })()`,
      ok("A\ufeff"),
    ],
    [
      `(() => { const d = new TextDecoder(); return d.decode(S.u8(0xef), { stream: true }) + d.decode(S.u8(0xbb, 0xbf, 0x42), { stream: true }); })()`,
      ok("B"),
    ],
    [
      `(() => { const d = new TextDecoder(); return [d.decode(S.u8(0xef, 0xbb, 0xbf, 0x41)), d.decode(S.u8(0xef, 0xbb, 0xbf, 0x41))]; })()`,
      ok(["A", "A"]),
    ],
    [`new TextDecoder(" \\tUTF8\\n").encoding`, ok("utf-8")],
    [`new TextDecoder("Unicode-1-1-UTF-8").encoding`, ok("utf-8")],
    [`new TextDecoder("latin1")`, thrown("RangeError: the encoding latin1 is not supported; only UTF-8 is")],
    [`new TextDecoder("utf-16le")`, thrown("RangeError: the encoding utf-16le is not supported; only UTF-8 is")],
    [
      `new TextDecoder("utf-8", { fatal: true }).decode(S.u8(0xc3, 0x28))`,
      thrown("TypeError: The encoded data was not valid UTF-8"),
    ],
    [`new TextDecoder().decode(S.u8(0xc3, 0x28))`, ok("\ufffd(")],
    [`[new TextDecoder("utf-8", { fatal: 1 }).fatal, new TextDecoder().ignoreBOM]`, ok([true, false])],
    [`new TextDecoder().decode(S.u8(0, 104, 105, 0).subarray(1, 3))`, ok("hi")],
    [`new TextDecoder().decode(new DataView(S.u8(0, 104, 105, 0).buffer, 1, 2))`, ok("hi")],
    [`new TextDecoder().decode(S.u8(104, 105).buffer)`, ok("hi")],
    [`new TextDecoder().decode()`, ok("")],
    [`new TextDecoder().decode(new TextEncoder().encode("aé€😀\\udc00\\ud800x"))`, ok("aé€😀\ufffd\ufffdx")],
    [`new TextDecoder().decode(S.u8(0x61, 0xc3, 0xa9, 0xf0, 0x9f, 0x98))`, ok("aé\ufffd")],
    [`new TextDecoder().decode(5)`, thrown("TypeError: expected a string, an ArrayBuffer or a typed array")],
    [bytes(`new TextEncoder().encode("é€😀")`), ok([195, 169, 226, 130, 172, 240, 159, 152, 128])],
    [bytes(`new TextEncoder().encode()`), ok([])],
    [bytes(`new TextEncoder().encode("a\\ud800b")`), ok([97, 239, 191, 189, 98])],
    [`new TextEncoder().encoding`, ok("utf-8")],
    [`new TextEncoder().encode(Symbol())`, thrown("TypeError: cannot convert symbol to string")],
    [`btoa(Symbol())`, thrown("TypeError: cannot convert symbol to string")],
    [
      `(() => { const out = new Uint8Array(4); const r = new TextEncoder().encodeInto("a€😀", out); return [r, Array.from(out)]; })()`,
      ok([{ read: 2, written: 4 }, [97, 226, 130, 172]]),
    ],
  ]);
});

test("btoa and atob", async () => {
  const s = await scene();
  await expectValues(s, [
    [`btoa("\\u00e9")`, ok("6Q==")],
    [`btoa("abc")`, ok("YWJj")],
    [`btoa("\\u20ac")`, thrown("InvalidCharacterError: btoa takes characters in the Latin-1 range only")],
    [`atob(" YW\\nJj\\t\\r\\f")`, ok("abc")],
    [`atob("*")`, thrown("InvalidCharacterError: atob takes base64 text only")],
    [`[atob("YQ"), atob("YQ=="), atob("YWI="), atob("")]`, ok(["a", "a", "ab", ""])],
    // The native decoder's rules: padding optional and possibly incomplete, spare bits zero.
    [`atob("YQ=")`, ok("a")],
    [`atob("YR==")`, thrown("InvalidCharacterError: atob takes base64 text only")],
    [`atob("ab")`, thrown("InvalidCharacterError: atob takes base64 text only")],
    [`atob("Y")`, thrown("InvalidCharacterError: atob takes base64 text only")],
    [`atob("Y=Q=")`, thrown("InvalidCharacterError: atob takes base64 text only")],
    [
      `(() => { let all = ""; for (let i = 0; i < 256; i++) all += String.fromCharCode(i); return atob(btoa(all)) === all; })()`,
      ok(true),
    ],
    [`atob(btoa("x".repeat(100001))).length`, ok(100001)],
  ]);
});

test("abort signals: once only, onabort then listeners, a failing listener logged once", async () => {
  const s = await scene();
  const step = await s.run(`
    const calls = [];
    const c = new AbortController();
    const signal = c.signal;
    signal.onabort = (e) => calls.push(["onabort", e.type, e.target === signal]);
    const twice = () => calls.push("twice");
    signal.addEventListener("abort", twice);
    signal.addEventListener("abort", twice);
    signal.addEventListener("abort", () => { throw new Error("listener broke"); });
    const gone = () => calls.push("gone");
    signal.addEventListener("abort", gone);
    signal.addEventListener("abort", gone);
    signal.removeEventListener("abort", gone);
    signal.addEventListener("other", () => calls.push("other"));
    signal.addEventListener("abort", function () { calls.push(["last", this === signal, signal.aborted]); });
    c.abort();
    c.abort("second");
    let rethrown;
    try { signal.throwIfAborted(); } catch (e) { rethrown = e === signal.reason; }
    const given = new AbortController();
    given.abort("mine");
    let constructed;
    try { new AbortSignal(); } catch (e) { constructed = e.name; }
    return { calls, reason: [signal.reason.name, signal.reason.message], rethrown, given: given.signal.reason,
      fresh: new AbortController().signal.aborted, already: AbortSignal.abort().aborted, constructed };`);
  assert.deepEqual(step.result, {
    calls: [["onabort", "abort", true], "twice", "twice", ["last", true, true]],
    reason: ["AbortError", "the operation was aborted"],
    rethrown: true,
    given: "mine",
    fresh: false,
    already: true,
    constructed: "TypeError",
  });
  assert.equal(step.errors.length, 1);
  assert.match(step.errors[0], /^an abort listener failed: Error: listener broke(\n|$)/);
});

test("crypto: the seeded generator, getRandomValues' limits, randomUUID's version bits", async () => {
  const s = await scene();
  // The driver seeds with 32 zero bytes: the first 16 bytes are ChaCha20's published keystream for that key.
  assert.equal((await s.run(`return crypto.randomUUID();`)).result, "76b8e0ad-a0f1-4d90-805d-6ae55386bd28");
  await expectValues(s, [
    [
      `crypto.getRandomValues(new Float64Array(1))`,
      thrown("TypeMismatchError: crypto.getRandomValues takes an integer typed array"),
    ],
    [
      `crypto.getRandomValues([1, 2])`,
      thrown("TypeMismatchError: crypto.getRandomValues takes an integer typed array"),
    ],
    [
      `crypto.getRandomValues(new Uint8Array(65537))`,
      thrown("QuotaExceededError: crypto.getRandomValues fills at most 65536 bytes, not 65537"),
    ],
    [
      `crypto.getRandomValues(new Uint32Array(16385))`,
      thrown("QuotaExceededError: crypto.getRandomValues fills at most 65536 bytes, not 65540"),
    ],
    [
      `(() => { const a = new Uint8Array(65536); return crypto.getRandomValues(a) === a && a.some((b) => b !== 0); })()`,
      ok(true),
    ],
    [
      `(() => { const a = new Uint8Array(8); crypto.getRandomValues(a.subarray(2, 6)); return [a[0], a[1], a[6], a[7], a.subarray(2, 6).some((b) => b !== 0)]; })()`,
      ok([0, 0, 0, 0, true]),
    ],
    [`crypto.getRandomValues(new BigInt64Array(2)).length`, ok(2)],
    [
      `Array.from({ length: 50 }, () => crypto.randomUUID()).every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u))`,
      ok(true),
    ],
    [`[Object.isFrozen(crypto), crypto.subtle]`, ok([true, null])],
  ]);
});

test("structuredClone keeps cycles and shared parts, and refuses what cannot be cloned", async () => {
  const s = await scene();
  await expectValues(s, [
    [
      `(() => { const a = { n: 1 }; a.self = a; const c = structuredClone(a); return [c !== a, c.self === c, c.n]; })()`,
      ok([true, true, 1]),
    ],
    [
      `(() => { const k = { k: 1 }; const c = structuredClone({ m: new Map([[k, k]]), k }); const [[ck, cv]] = c.m; return [ck === c.k, cv === c.k, ck !== k]; })()`,
      ok([true, true, true]),
    ],
    [
      `(() => { class P { constructor() { this.x = 1; } get y() { return 2; } } const c = structuredClone(new P()); return [Object.getPrototypeOf(c) === Object.prototype, c]; })()`,
      ok([true, { x: 1 }]),
    ],
    [`structuredClone({ f() {} })`, thrown("DataCloneError: a function cannot be cloned")],
    [`structuredClone([Symbol("s")])`, thrown("DataCloneError: a symbol cannot be cloned")],
    [`structuredClone({ p: Promise.resolve() })`, thrown("DataCloneError: [object Promise] cannot be cloned")],
    [`structuredClone(new WeakMap())`, thrown("DataCloneError: [object WeakMap] cannot be cloned")],
    [
      `(() => { class MyErr extends Error { constructor(m) { super(m); this.name = "MyErr"; } } const c = structuredClone(new MyErr("m")); return [c.name, c.message, c.constructor === Error]; })()`,
      ok(["Error", "m", true]),
    ],
    [
      `(() => { const c = structuredClone(new TypeError("t", { cause: { a: 1 } })); return [c instanceof TypeError, c.message, c.cause, typeof c.stack]; })()`,
      ok([true, "t", { a: 1 }, "string"]),
    ],
    [
      `(() => { const b = new ArrayBuffer(8); const x = new Uint8Array(b, 2, 4); const y = new Uint16Array(b); const c = structuredClone({ x, y }); c.x[0] = 9; return [c.x.buffer === c.y.buffer, c.x.byteOffset, c.x.length, c.y[1], x[0]]; })()`,
      ok([true, 2, 4, 9, 0]),
    ],
    [
      `(() => { const v = new DataView(new ArrayBuffer(4), 1, 2); const c = structuredClone(v); return [c instanceof DataView, c.byteOffset, c.byteLength, c.buffer.byteLength]; })()`,
      ok([true, 1, 2, 4]),
    ],
    [`(() => { const c = structuredClone([1, , 3]); return [1 in c, c.length]; })()`, ok([false, 3])],
    [
      `(() => { const c = structuredClone([new Date(5), /a+/gi, new Number(3), new String("s"), new Boolean(false), new Set([3, 1, 2])]); return [c[0].getTime(), c[1].source + "/" + c[1].flags, typeof c[2], c[2] + 0, c[3] + "", c[4].valueOf(), [...c[5]]]; })()`,
      ok([5, "a+/gi", "object", 3, "s", false, [3, 1, 2]]),
    ],
    [
      `(() => { const c = structuredClone(JSON.parse('{"__proto__": {"polluted": 1}}')); return [Object.getPrototypeOf(c) === Object.prototype, Object.keys(c), c.polluted]; })()`,
      ok([true, ["__proto__"], null]),
    ],
    [`[structuredClone(null), structuredClone("s"), structuredClone(1n) === 1n]`, ok([null, "s", true])],
    // An error keeps only an own message: one made without a message does not gain an empty one.
    [
      `(() => { const c = structuredClone(new RangeError()); return [c instanceof RangeError, Object.hasOwn(c, "message")]; })()`,
      ok([true, false]),
    ],
    [
      `(() => { const c = structuredClone(new Error("")); return [Object.hasOwn(c, "message"), c.message]; })()`,
      ok([true, ""]),
    ],
    [
      `(() => { const b = new ArrayBuffer(2, { maxByteLength: 8 }); new Uint8Array(b)[1] = 7; const c = structuredClone(b); c.resize(8); return [c.resizable, c.maxByteLength, new Uint8Array(c)[1], b.byteLength]; })()`,
      ok([true, 8, 7, 2]),
    ],
    [
      `(() => { const b = new ArrayBuffer(8, { maxByteLength: 8 }); const v = new Uint8Array(b, 2, 4); b.resize(4); return structuredClone(v); })()`,
      thrown("DataCloneError: a Uint8Array outside its buffer cannot be cloned"),
    ],
    [
      `(() => { const b = new ArrayBuffer(8, { maxByteLength: 8 }); const v = new DataView(b, 4); b.resize(2); return structuredClone(v); })()`,
      thrown("DataCloneError: a DataView outside its buffer cannot be cloned"),
    ],
    [
      `(() => { const b = new ArrayBuffer(4); b.transfer(); return structuredClone(b); })()`,
      thrown("DataCloneError: a detached ArrayBuffer cannot be cloned"),
    ],
    // transfer: the copy has the bytes and shares them with its views; the source is detached, only once the copy is made.
    [
      `(() => { const b = new Uint8Array([1, 2, 3]).buffer; const v = new Uint8Array(b, 1); const c = structuredClone({ b, v }, { transfer: [b] }); return [b.detached, b.byteLength, Array.from(c.v), c.v.buffer === c.b]; })()`,
      ok([true, 0, [2, 3], true]),
    ],
    [
      `(() => { const b = new ArrayBuffer(4); try { structuredClone({ b, f() {} }, { transfer: [b] }); } catch (e) { return [e.name, b.detached]; } })()`,
      ok(["DataCloneError", false]),
    ],
    [
      `(() => { const b = new ArrayBuffer(4); return structuredClone(1, { transfer: [b, b] }); })()`,
      thrown("DataCloneError: an ArrayBuffer listed twice cannot be transferred"),
    ],
    [
      `structuredClone(1, { transfer: [{}] })`,
      thrown("DataCloneError: [object Object] cannot be transferred; structuredClone transfers ArrayBuffers"),
    ],
    [`structuredClone(1, { transfer: 5 })`, thrown("TypeError: the transfer option of structuredClone is a list")],
    [`[structuredClone(1, {}), structuredClone(2, null), structuredClone(3, { transfer: [] })]`, ok([1, 2, 3])],
    // Members are defined on the copy, never assigned through Object.prototype; a getter may clone meanwhile.
    [
      `(() => { Object.defineProperty(Object.prototype, "hidden", { set() { throw new Error("setter"); }, configurable: true }); try { return structuredClone({ hidden: 1 }).hidden; } finally { delete Object.prototype.hidden; } })()`,
      ok(1),
    ],
    [
      `(() => { const inner = { i: 1 }; const o = { get g() { return structuredClone([inner, inner]); }, inner }; const c = structuredClone(o); return [c.g[0] === c.g[1], c.g[0] !== c.inner, c.inner.i]; })()`,
      ok([true, true, 1]),
    ],
    [
      `(() => { const s = { s: 1 }; const c = structuredClone([s, new Map([[1, [s]]]), s]); return [c[0] === c[2], c[1].get(1)[0] === c[0]]; })()`,
      ok([true, true]),
    ],
    [
      `(() => { let v = 0; for (let i = 0; i < 200000; i++) v = [v]; try { structuredClone(v); return "copied"; } catch (e) { return e.name + ": " + e.message; } })()`,
      ok("RangeError: Maximum call stack size exceeded"),
    ],
    [
      `(() => { const p = new Proxy({ a: [1] }, {}); const c = structuredClone({ p, q: p }); return [c.p.a, c.p === c.q]; })()`,
      ok([[1], true]),
    ],
  ]);
});

test("the glue's named errors are DOMExceptions with the standard's codes", async () => {
  const s = await scene();
  await expectValues(s, [
    [
      `(() => { const c = new AbortController(); c.abort(); const r = c.signal.reason; return [r instanceof DOMException, r instanceof Error, r.name, r.message, r.code]; })()`,
      ok([true, true, "AbortError", "the operation was aborted", 20]),
    ],
    [
      `(() => { try { structuredClone(() => 1); } catch (e) { return [e instanceof DOMException, e.code, e.name]; } })()`,
      ok([true, 25, "DataCloneError"]),
    ],
    [`(() => { try { atob("*"); } catch (e) { return [e instanceof DOMException, e.code]; } })()`, ok([true, 5])],
    [
      `(() => { try { crypto.getRandomValues(new Uint8Array(65537)); } catch (e) { return [e instanceof DOMException, e.code]; } })()`,
      ok([true, 22]),
    ],
  ]);
});

test("timers: bad delays count as 0, intervals repeat until cleared, a failing callback is logged once", async () => {
  const s = await scene(`S.say = (x) => console.log("result " + JSON.stringify(x));`);
  const step = await s.run(`
    setTimeout(S.say, -5, "negative");
    setTimeout(S.say, "abc", "not a number");
    S.ticks = 0;
    S.interval = setInterval(() => { S.ticks++; if (S.ticks === 3) { clearInterval(S.interval); S.say("interval"); } }, 0);
    clearTimeout(setTimeout(() => S.say("cleared"), 0));
    clearTimeout(123456);
    setTimeout(() => { throw new Error("timer broke"); }, 0);
    setTimeout(async () => { throw new Error("async timer broke"); }, 0);
    setTimeout(() => S.say("after"), 2);
    queueMicrotask(() => { throw new Error("microtask broke"); });
    const first = setTimeout(() => {}, 0);
    let refused;
    try { setTimeout("code", 1); } catch (e) { refused = e.name + ": " + e.message; }
    return { refused, gap: setTimeout(() => {}, 0) - first };`);
  assert.deepEqual(step.result, { refused: "TypeError: a timer needs a function", gap: 1 });
  const seen = [...step.results.slice(1)];
  const errors = [...step.errors];
  while (!seen.includes("after") || !seen.includes("interval")) {
    const entry = await kernel.log(s.plugin);
    if (entry.message.startsWith("result ")) seen.push(JSON.parse(entry.message.slice(7)));
    else errors.push(entry.message);
  }
  const rest = await s.barrier();
  seen.push(...rest.results);
  errors.push(...rest.errors);
  assert.deepEqual(seen.filter((x) => x !== "interval").sort(), ["after", "negative", "not a number"]);
  assert.deepEqual(
    errors.map((e) => e.split("\n")[0]),
    [
      "a microtask failed: Error: microtask broke",
      "a timer failed: Error: timer broke",
      "a timer failed: Error: async timer broke",
    ],
  );
  // The interval cleared itself although it was armed again before its callback ran.
  await new Promise((resolve) => setTimeout(resolve, 30));
  assert.equal((await s.run(`return S.ticks;`)).result, 3);
});

test("console: one entry per call at its level, arguments described and joined by blanks", async () => {
  const s = await scene();
  const step = await s.run(`
    console.log("a", 1, { b: 2 });
    console.info(undefined, null, [1, "x"]);
    console.warn(1n, Symbol("s"));
    console.error(new RangeError("range"));
    console.debug((() => { const o = {}; o.o = o; return o; })());
    console.log();`);
  const logs = step.messages.filter((m) => m.method === "host/log").map((m) => m.params);
  assert.deepEqual(logs.slice(0, 3), [
    { level: "info", message: 'a 1 {"b":2}' },
    { level: "info", message: 'undefined null [1,"x"]' },
    { level: "warn", message: "1 Symbol(s)" },
  ]);
  assert.equal(logs[3].level, "error");
  assert.match(logs[3].message, /^RangeError: range(\n {4}at |$)/);
  assert.deepEqual(logs.slice(4), [
    { level: "debug", message: "[object Object]" },
    { level: "info", message: "" },
  ]);
});

test("console counters and timers log through the same path as console.log", async () => {
  const s = await scene();
  const step = await s.run(`
    console.count(); console.count(); console.count("x"); console.countReset(); console.count();
    console.countReset("nope");
    console.time("t"); console.time("t");
    console.timeLog("t", "and", { n: 1 });
    console.timeEnd("t"); console.timeEnd("t"); console.timeLog();
    console.time(); console.timeEnd();`);
  const logs = step.messages.filter((m) => m.method === "host/log").map((m) => m.params);
  const timed = /^(t|default): \d+\.\d{3}ms/;
  assert.deepEqual(
    logs.map((l) => [l.level, l.message.replace(timed, "$1: <ms>")]),
    [
      ["info", "default: 1"],
      ["info", "default: 2"],
      ["info", "x: 1"],
      ["info", "default: 1"],
      ["warn", "console.countReset: no count named nope"],
      ["warn", "console.time: the timer t is running already"],
      ["info", 't: <ms> and {"n":1}'],
      ["info", "t: <ms>"],
      ["warn", "console.timeEnd: no timer named t"],
      ["warn", "console.timeLog: no timer named default"],
      ["info", "default: <ms>"],
    ],
  );
});

test("the natives and __glue are out of reach, and replacing JSON changes nothing the plugin sends", async () => {
  const s = await scene(`S.results = [typeof __send, typeof __mark_dirty, typeof __random_bytes, typeof __glue,
    typeof __url_parse, typeof __lazy_part, typeof performance.now(), Math.abs(performance.timeOrigin + performance.now() - Date.now()) < 1000];
    const stringify = JSON.stringify;
    JSON.stringify = () => "not json";
    JSON.parse = () => { throw new Error("no parse"); };
    console.log("still", { a: 1 }, stringify(S.results));`);
  const log = s.first.messages.find((m) => m.method === "host/log");
  assert.deepEqual(log.params, {
    level: "info",
    message: 'still {"a":1} ["undefined","undefined","undefined","undefined","undefined","undefined","number",true]',
  });
  assert.deepEqual(await kernel.request(s.plugin, "initialize", {}), {
    jsonrpc: "2.0",
    id: `k${kernel.nextId - 1}`,
    result: {},
  });
});

test("running out of memory inside a listener stops the plugin with the reason memory, caught or not", async () => {
  const cases = [
    ["thrown", `for (const keep = [];;) keep.push("x".repeat(1 << 20) + keep.length);`],
    ["swallowed", `try { for (const keep = [];;) keep.push("x".repeat(1 << 20) + keep.length); } catch {}`],
  ];
  for (const [label, code] of cases) {
    const plugin = `web-memory-${label}`;
    const loaded = await kernel.load({
      plugin,
      limits: { memoryMb: 16, busyMs: 10000 },
      files: { "main.js": `export function activate(api) { api.on("boom", () => { ${code} }); }` },
    });
    assert.equal(loaded.error, null, label);
    kernel.notify(plugin, "host/event", { event: "boom" });
    const stopped = await kernel.stopped(plugin);
    assert.deepEqual(
      stopped,
      { stopped: plugin, reason: "memory", message: `${plugin} used more than its 16 MiB of memory` },
      label,
    );
    assert.deepEqual(
      kernel.logs(plugin).filter((l) => l.level === "error"),
      [],
      label,
    );
  }
});
