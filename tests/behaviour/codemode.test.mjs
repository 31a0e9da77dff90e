// Code mode through the real program: hello, one run frame, call frames out and result frames in,
// one done frame, and the process's exit status.
import { test } from "node:test";
import assert from "node:assert/strict";

import { Kernel, VERSION } from "../driver/kernel.mjs";

const PREFIX = "tandril-plugin-host: ";

async function startCodeMode() {
  const kernel = await Kernel.start(["--code-mode"]);
  const hello = await kernel.frame();
  assert.deepEqual(Object.keys(hello), ["hello"]);
  return kernel;
}

/**
 * Runs one program. `answer(call)` gives the result record for each call frame (without `id`), or
 * undefined to leave the call unanswered. Resolves with the done frame, the calls seen and the exit.
 */
async function runProgram(code, { tools = [], limits, answer } = {}) {
  const kernel = await startCodeMode();
  kernel.send({ run: limits === undefined ? { code, tools } : { code, tools, limits } });
  const calls = [];
  for (;;) {
    const frame = await kernel.frame(30_000);
    if (frame.call) {
      calls.push(frame.call);
      const result = answer?.(frame.call);
      if (result !== undefined) kernel.send({ result: { id: frame.call.id, ...result } });
      continue;
    }
    assert.deepEqual(Object.keys(frame), ["done"], `unexpected frame ${JSON.stringify(frame)}`);
    const exit = withoutSandboxNotice(await kernel.end());
    return { done: frame.done, calls, exit };
  }
}

// Where no sandbox can be applied (an old kernel, a sanitizer build) the helper says so first; the
// lines these tests check come after it.
function withoutSandboxNotice(exit) {
  return { ...exit, stderr: exit.stderr.replace(/^tandril-plugin-host: plugins run without a sandbox: .*\n/, "") };
}

async function valueOf(code, options) {
  const { done, exit } = await runProgram(code, options);
  assert.equal(done.error, undefined, `the program failed: ${done.error}`);
  assert.equal(exit.code, 0);
  return done.value;
}

/** Sends the frames (objects or raw texts) and resolves with the exit and every frame written. */
async function exchange(frames, { endInput = true } = {}) {
  const kernel = await Kernel.start(["--code-mode"]);
  for (const frame of frames) {
    if (typeof frame === "string") kernel.sendText(frame);
    else if (Buffer.isBuffer(frame)) kernel.sendBytes(frame);
    else kernel.send(frame);
  }
  const exit = withoutSandboxNotice(endInput ? await kernel.end(30_000) : await kernel.exit(30_000));
  return { exit, frames: kernel.seen };
}

test("the hello frame comes first and says the platform and version", async () => {
  const { exit, frames } = await exchange([]);
  assert.equal(exit.code, 0);
  assert.equal(frames.length, 1);
  const { hello } = frames[0];
  assert.deepEqual(Object.keys(hello), ["sandboxed", "platform", "version"]);
  assert.equal(typeof hello.sandboxed, "boolean");
  const platforms = { win32: "windows", darwin: "macos" };
  assert.equal(hello.platform, platforms[process.platform] ?? process.platform);
  assert.equal(hello.version, VERSION);
});

test("a program is an expression, a function body or a function of the tools", async () => {
  const cases = [
    ["1 + 1", 2],
    ["return 1 + 1", 2],
    ["async (t) => 3", 3],
    ["(t) => t === tools && typeof tools === 'object'", true],
    ["({ a: [1, 'x', null] })", { a: [1, "x", null] }],
    ["const x = await Promise.resolve(4); return x * 2", 8],
    ["1 + 1 // a comment on the last line", 2],
    ["undefined", null],
    ["() => {}", null],
    ["'caf\u00e9 \u{1F600}'", "caf\u00e9 \u{1F600}"],
    ["typeof setTimeout + typeof require + typeof process", "undefinedundefinedundefined"],
  ];
  for (const [code, value] of cases) {
    assert.deepEqual(await valueOf(code), value, code);
  }
});

test("the done frame's members come in order, error only when the program failed", async () => {
  const kernel = await startCodeMode();
  kernel.send({ run: { code: "console.log('x'); return 5", tools: [] } });
  const done = await kernel.frame();
  assert.deepEqual(Object.keys(done.done), ["value", "logs", "dropped"]);
  assert.equal((await kernel.end()).code, 0);

  const failed = await runProgram("throw new TypeError('no')");
  assert.deepEqual(Object.keys(failed.done), ["value", "error", "logs", "dropped"]);
  assert.equal(failed.exit.code, 0);
});

test("a program's failures are described in the done frame", async () => {
  const cases = [
    ["throw 'plain text'", (e) => e === "plain text"],
    ["throw { code: 7 }", (e) => e === '{"code":7}'],
    ["throw new RangeError('far')", (e) => e.startsWith("RangeError: far\n")],
    ["return Promise.reject(new Error('later'))", (e) => e.startsWith("Error: later\n")],
    ["1 +", (e) => e.startsWith("SyntaxError: ")],
    ["return {", (e) => e.startsWith("SyntaxError: ")],
  ];
  for (const [code, check] of cases) {
    const { done, exit } = await runProgram(code);
    assert.equal(exit.code, 0);
    assert.equal(done.value, null);
    assert.ok(check(done.error), `${code}: ${done.error}`);
  }
});

test("an expression that throws a SyntaxError while it runs is not run again as a body", async () => {
  const { done, calls } = await runProgram("(tools.a.b({}), JSON.parse('{'))", {
    tools: [{ plugin: "a", name: "b" }],
  });
  assert.equal(calls.length, 1);
  assert.match(done.error, /^SyntaxError: /);
});

test("two calls without a wait between them are both written before any result", async () => {
  const kernel = await startCodeMode();
  kernel.send({
    run: {
      code: "const a = tools.fs.read({ path: 'a' }); const b = tools.fs.list(); return [await a, await b]",
      tools: [
        { plugin: "fs", name: "read" },
        { plugin: "fs", name: "list" },
      ],
    },
  });
  const first = await kernel.frame();
  const second = await kernel.frame();
  assert.deepEqual(first, { call: { id: 1, tool: 0, input: { path: "a" } } });
  assert.deepEqual(second, { call: { id: 2, tool: 1, input: {} } });
  // Results may come in any order; one without `error` and one with a null `error` both resolve.
  kernel.send({ result: { id: 2, value: ["x", "y"], error: null } });
  kernel.send({ result: { id: 1, value: { text: "hi" } } });
  const { done } = await kernel.frame();
  assert.deepEqual(done, { value: [{ text: "hi" }, ["x", "y"]], logs: [], dropped: false });
  assert.equal((await kernel.end()).code, 0);
});

test("tools are reachable by their names and by their identifier forms", async () => {
  const tools = [
    { plugin: "my.plugin", name: "list-files" },
    { plugin: "plain", name: "go" },
  ];
  const code = `
    const forms = [tools["my.plugin"]["list-files"], tools["my.plugin"].list_files,
                   tools.my_plugin["list-files"], tools.my_plugin.list_files];
    const same = forms.every((f) => typeof f === "function" && f === forms[0]);
    await tools.my_plugin.list_files({ n: 1 });
    await tools.plain.go("text");
    return [same, Object.keys(tools).sort(), Object.keys(tools.plain)];`;
  const { done, calls } = await runProgram(code, { tools, answer: () => ({ value: null }) });
  assert.deepEqual(done.value, [true, ["my.plugin", "my_plugin", "plain"], ["go"]]);
  assert.deepEqual(calls, [
    { id: 1, tool: 0, input: { n: 1 } },
    { id: 2, tool: 1, input: "text" },
  ]);
});

test("when two tools give the same names the later one wins", async () => {
  const tools = [
    { plugin: "a", name: "x-y" },
    { plugin: "a", name: "x_y" },
  ];
  const { calls } = await runProgram("await tools.a.x_y(); await tools.a['x-y']()", {
    tools,
    answer: () => ({ value: 1 }),
  });
  assert.deepEqual(
    calls.map((c) => c.tool),
    [1, 0],
  );
});

test("a tool's error reaches the program as an Error with that text", async () => {
  const code = `
    try { await tools.a.b(); return "no error"; }
    catch (e) { return [e instanceof Error, e.message]; }`;
  const value = await valueOf(code, {
    tools: [{ plugin: "a", name: "b" }],
    answer: () => ({ value: 99, error: "the file is missing" }),
  });
  assert.deepEqual(value, [true, "the file is missing"]);
});

test("tool inputs: absent, undefined, functions and values that are not JSON", async () => {
  const code = `
    await tools.a.b();
    await tools.a.b(undefined);
    await tools.a.b(() => 1);
    await tools.a.b({ big: 1e20, when: new Date(0) });
    const cyclic = {}; cyclic.self = cyclic;
    try { await tools.a.b(cyclic); } catch (e) { return [e.name, e.message.startsWith("the input of tools.a.b is not JSON: ")]; }`;
  const { done, calls } = await runProgram(code, {
    tools: [{ plugin: "a", name: "b" }],
    answer: () => ({ value: true }),
  });
  assert.deepEqual(done.value, ["TypeError", true]);
  assert.deepEqual(
    calls.map((c) => c.input),
    [{}, null, null, { big: 1e20, when: "1970-01-01T00:00:00.000Z" }],
  );
});

test("a result for an id that is not pending is ignored", async () => {
  const kernel = await startCodeMode();
  kernel.send({ run: { code: "return await tools.a.b()", tools: [{ plugin: "a", name: "b" }] } });
  assert.deepEqual(await kernel.frame(), { call: { id: 1, tool: 0, input: {} } });
  kernel.send({ result: { id: 7, value: "stray" } });
  kernel.send({ result: { id: 1, value: "real" } });
  kernel.send({ result: { id: 1, value: "again" } });
  assert.deepEqual(await kernel.frame(), { done: { value: "real", logs: [], dropped: false } });
  assert.equal((await kernel.end()).code, 0);
});

test("a program waiting on a promise that nothing resolves ends with the waits error", async () => {
  for (const code of ["new Promise(() => {})", "const p = new Promise(() => {}); await p"]) {
    const { done, exit } = await runProgram(code);
    assert.equal(exit.code, 0);
    assert.deepEqual(done, {
      value: null,
      error: "the program waits for something no tool call will bring (a promise nothing resolves)",
      logs: [],
      dropped: false,
    });
  }
});

test("a program that ends while calls are still out ends at once", async () => {
  const { done, calls } = await runProgram("tools.a.b(); return 'early'", { tools: [{ plugin: "a", name: "b" }] });
  assert.equal(calls.length, 1);
  assert.equal(done.value, "early");
});

test("console lines: prefixes, descriptions and at most six stack lines", async () => {
  const code = `
    function deep(n) { if (n === 0) throw new TypeError("bad"); deep(n - 1); }
    let caught; try { deep(20); } catch (e) { caught = e; }
    console.log("a", 1, { b: [true] }, undefined, null);
    console.info("info");
    console.debug("debug");
    console.warn("x");
    console.error(caught);
    console.log(() => 1, Symbol("s"), 10n);
    const noStack = new Error("plain"); noStack.stack = "   ";
    console.log(noStack);`;
  const { done } = await runProgram(code);
  assert.equal(done.error, undefined, done.error);
  const [first, info, debug, warning, error, described, plain] = done.logs;
  assert.equal(first, 'a 1 {"b":[true]} undefined null');
  assert.equal(info, "info");
  assert.equal(debug, "debug");
  assert.equal(warning, "warning: x");
  const errorLines = error.split("\n");
  assert.equal(errorLines[0], "error: TypeError: bad");
  assert.equal(errorLines.length, 7, error);
  assert.match(errorLines[1], /^at deep /);
  assert.equal(described, "() => 1 Symbol(s) 10");
  assert.equal(plain, "Error: plain");
  assert.equal(done.dropped, false);
});

test("console output is bounded by 65536 characters of whole lines", async () => {
  const code = `
    const line = "y".repeat(1000);
    for (let i = 0; i < 65; i++) console.log(line);
    console.log("z".repeat(600));
    console.log("short");
    for (let i = 0; i < 100000; i++) console.log(line);
    return "flooded";`;
  const { done } = await runProgram(code);
  assert.equal(done.value, "flooded");
  assert.equal(done.dropped, true);
  assert.equal(done.logs.length, 66);
  assert.ok(done.logs.slice(0, 65).every((l) => l.length === 1000));
  assert.equal(done.logs[65], "short");
  assert.ok(done.logs.join("").length <= 65536);
});

test("values that JSON cannot carry: a cycle becomes its string, big integers and functions", async () => {
  assert.equal(await valueOf("const o = {}; o.o = o; return o"), "[object Object]");
  assert.equal(await valueOf("10n ** 30n"), "1000000000000000000000000000000");
  assert.deepEqual(await valueOf("[1e20, 2 ** 64]"), [1e20, 2 ** 64]);
  assert.deepEqual(await valueOf("({ f() {}, n: NaN, d: new Date(0) })"), { n: null, d: "1970-01-01T00:00:00.000Z" });
});

test("a program stuck in a loop is stopped by the busy ceiling; waiting for a tool does not count", async () => {
  // A plain loop, and one that never leaves the job queue.
  for (const code of ["console.log('lost'); for (;;) {}", "for (;;) await null"]) {
    const started = Date.now();
    const { done, exit } = await runProgram(code, { limits: { memoryMb: 64, busyMs: 150 } });
    assert.equal(exit.code, 0);
    assert.deepEqual(done, {
      value: null,
      error: "the program ran JavaScript for more than 150 ms without waiting for a tool, and was stopped",
      logs: [],
      dropped: false,
    });
    assert.ok(Date.now() - started < 10_000);
  }

  // Three waits of 250 ms each, with a 150 ms ceiling: only JavaScript time counts.
  const kernel = await startCodeMode();
  kernel.send({
    run: {
      code: "for (let i = 0; i < 3; i++) await tools.a.b(); return 'waited'",
      tools: [{ plugin: "a", name: "b" }],
      limits: { memoryMb: 64, busyMs: 150 },
    },
  });
  for (let i = 1; i <= 3; i++) {
    const { call } = await kernel.frame();
    assert.equal(call.id, i);
    await new Promise((resolve) => setTimeout(resolve, 250));
    kernel.send({ result: { id: i, value: null } });
  }
  assert.equal((await kernel.frame()).done.value, "waited");
  assert.equal((await kernel.end()).code, 0);
});

test("a program over its memory ceiling is stopped, even when it catches the failure", async () => {
  const cases = [
    "'x'.repeat(100 * 1024 * 1024)",
    "const keep = []; for (;;) keep.push(new Array(10000).fill(1))",
    "const keep = []; try { for (;;) keep.push(new Array(10000).fill(1)) } catch { return 'caught' }",
    // Calls queued without a wait are counted too.
    "const big = 'q'.repeat(1024 * 1024); for (;;) tools.a.b(big)",
  ];
  for (const code of cases) {
    const { done, exit, calls } = await runProgram(code, {
      tools: [{ plugin: "a", name: "b" }],
      limits: { memoryMb: 16, busyMs: 20000 },
    });
    assert.equal(exit.code, 0);
    assert.equal(calls.length, 0, code);
    assert.deepEqual(done, {
      value: null,
      error: "the program used more than its 16 MiB of memory, and was stopped",
      logs: [],
      dropped: false,
    });
  }
});

test("limits: absent means 256 MiB and 10 s; both members are required when given", async () => {
  // 100 MiB fits the default ceiling; the same under 64 MiB does not.
  const code = "const a = 'x'.repeat(100 * 1024 * 1024); return a.length";
  assert.equal(await valueOf(code), 100 * 1024 * 1024);
  const { done } = await runProgram(code, { limits: { memoryMb: 64, busyMs: 10000 } });
  assert.match(done.error, /more than its 64 MiB/);

  for (const limits of [
    { memoryMb: 64 },
    { busyMs: 100 },
    null,
    { memoryMb: -1, busyMs: 1 },
    { memoryMb: 1.5, busyMs: 1 },
  ]) {
    const { exit, frames } = await exchange([{ run: { code: "1", tools: [], limits } }]);
    assert.equal(exit.code, 74, JSON.stringify(limits));
    assert.equal(frames.length, 1);
    assert.ok(exit.stderr.startsWith(`${PREFIX}a frame that cannot be read: `), exit.stderr);
  }
});

test("records ignore unknown members and refuse a member given twice", async () => {
  const kernel = await startCodeMode();
  kernel.sendText(
    '{"run":{"code":"return await tools.a.b()","extra":{"deep":[1,{"x":null}]},' +
      '"tools":[{"plugin":"a","name":"b","note":"ignored"}],"limits":{"memoryMb":64,"busyMs":5000,"other":1}}}',
  );
  assert.equal((await kernel.frame()).call.id, 1);
  kernel.sendText('{"result":{"id":1,"unknown":[],"value":{ "spaced" : [ 1 , 2 ] }}}');
  assert.deepEqual((await kernel.frame()).done.value, { spaced: [1, 2] });
  assert.equal((await kernel.end()).code, 0);

  const refused = [
    '{"run":{"code":"1","code":"2","tools":[]}}',
    '{"run":{"code":"1","tools":[],"limits":{"memoryMb":1,"memoryMb":2,"busyMs":1}}}',
    '{"run":{"code":"1","tools":[{"plugin":"a","plugin":"b","name":"c"}]}}',
    '{"run":{"tools":[]}}',
    '{"run":{"code":"1"}}',
    '{"run":{"code":1,"tools":[]}}',
    '{"run":{"code":"1","tools":[{"plugin":"a"}]}}',
    '{"run":{"code":"1","tools":[]},"result":{"id":1}}',
    '{"walk":{}}',
    "{}",
    "[]",
    '{"run":{"code":"1","tools":[]}} x',
    "",
  ];
  for (const text of refused) {
    const { exit } = await exchange([text]);
    assert.equal(exit.code, 74, text);
    assert.ok(exit.stderr.startsWith(`${PREFIX}a frame that cannot be read: `), `${text}: ${exit.stderr}`);
  }
});

test("frames out of turn and an input that ends early", async () => {
  const cases = [
    {
      name: "a result first",
      frames: [{ result: { id: 1, value: 2 } }],
      stderr: /^tandril-plugin-host: code mode began with a result frame .*id: 1/,
    },
    {
      name: "a second run",
      frames: [
        { run: { code: "await tools.a.b()", tools: [{ plugin: "a", name: "b" }] } },
        { run: { code: "1", tools: [] } },
      ],
      stderr: /^tandril-plugin-host: a second program\n$/,
    },
    {
      name: "the input ends while the program waits",
      frames: [{ run: { code: "await tools.a.b()", tools: [{ plugin: "a", name: "b" }] } }],
      stderr: /^tandril-plugin-host: the host went away while the program ran\n$/,
    },
    {
      name: "a later frame that cannot be read",
      frames: [{ run: { code: "await tools.a.b()", tools: [{ plugin: "a", name: "b" }] } }, "{nope"],
      stderr: /^tandril-plugin-host: a frame that cannot be read: /,
    },
    {
      name: "a result whose error is neither text nor null",
      frames: [
        { run: { code: "await tools.a.b()", tools: [{ plugin: "a", name: "b" }] } },
        { result: { id: 1, error: 5 } },
      ],
      stderr: /^tandril-plugin-host: a frame that cannot be read: /,
    },
    {
      name: "the input ends inside a frame's length",
      frames: [Buffer.from([1, 0])],
      stderr: /^tandril-plugin-host: /,
    },
    {
      name: "a frame over the 64 MiB limit",
      frames: [Buffer.from([1, 0, 0, 4])],
      stderr: /^tandril-plugin-host: a frame of 67108865 bytes is over the 64 MiB limit\n$/,
    },
  ];
  for (const { name, frames, stderr } of cases) {
    const { exit, frames: written } = await exchange(frames);
    assert.equal(exit.code, 74, name);
    assert.match(exit.stderr, stderr, name);
    assert.ok(
      written.every((f) => f.done === undefined),
      name,
    );
  }
});

test("bad input: a large run frame, thousands of tools, deep results, oversized values", async () => {
  // A program of 8 MB.
  const padding = "/*" + "p".repeat(8 * 1024 * 1024) + "*/";
  assert.equal(await valueOf(`${padding} 6 * 7`), 42);

  // Five thousand tools, the last one called.
  const tools = Array.from({ length: 5000 }, (_, i) => ({ plugin: `plugin.${i % 50}`, name: `tool-${i}` }));
  const { calls } = await runProgram("await tools.plugin_49.tool_4999(); return Object.keys(tools).length", {
    tools,
    answer: () => ({ value: null }),
  });
  assert.deepEqual(calls, [{ id: 1, tool: 4999, input: {} }]);

  // A result nested a hundred thousand deep passes the helper; the program's JSON.parse runs out of stack.
  const kernel = await startCodeMode();
  kernel.send({
    run: { code: "const v = await tools.a.b(); return Array.isArray(v)", tools: [{ plugin: "a", name: "b" }] },
  });
  await kernel.frame();
  kernel.sendText(`{"result":{"id":1,"value":${"[".repeat(100000)}${"]".repeat(100000)}}}`);
  const done = (await kernel.frame(30_000)).done;
  assert.equal(done.value, null);
  assert.match(done.error, /^RangeError: Maximum call stack size exceeded\n/);
  assert.equal((await kernel.end()).code, 0);

  // Numbers no 64-bit integer holds still reach the program as JSON numbers.
  const big = await runProgram("return await tools.a.b()", {
    tools: [{ plugin: "a", name: "b" }],
    answer: () => ({ value: 123456789012345678901234567890 }),
  });
  assert.equal(big.done.value, 1.2345678901234568e29);

  // An input too big for one frame fails that call only.
  const { done: refused, calls: none } = await runProgram(
    "try { await tools.a.b('w'.repeat(64 * 1024 * 1024)); } catch (e) { return [e.name, e.message]; }",
    { tools: [{ plugin: "a", name: "b" }] },
  );
  assert.deepEqual(none, []);
  assert.deepEqual(refused.value, [
    "RangeError",
    "the input makes a call frame of 67108901 bytes, over the 64 MiB limit",
  ]);

  // A value too big for one frame still ends with a done frame, its logs kept.
  // Twelve million control characters are 72 MiB once escaped as JSON.
  const { done: oversized } = await runProgram("console.log('kept'); return '\\x01'.repeat(12 * 1024 * 1024)");
  assert.equal(oversized.value, null);
  assert.match(oversized.error, /^the program's end makes a done frame of \d+ bytes, over the 64 MiB limit$/);
  assert.deepEqual(oversized.logs, ["kept"]);
});

test("the program cannot spoil the record the runner reads", async () => {
  const code = `
    JSON.stringify = () => "not json"; JSON.parse = () => ({});
    Array.prototype.push = () => { throw new Error("no"); };
    Object.prototype.toJSON = undefined;
    Promise.prototype.then = function () { throw new Error("no then"); };
    console.log("still logged");
    globalThis.console = undefined;
    return { ok: true };`;
  const { done } = await runProgram(code);
  assert.deepEqual(done, { value: { ok: true }, logs: ["still logged"], dropped: false });
});
