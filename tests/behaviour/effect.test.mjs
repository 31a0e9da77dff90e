// "tandril/effect" and "tandril/effect/testing" through the real program: plugins written with `runPlugin` (in
// TypeScript), with the test playing the kernel. Typed failures from refusals and failed calls, a tool checked by its
// schemas, scopes that release only their own registrations, spawned programs killed at release (also by an unload,
// before it completes), settings changes as pairs, an idempotent disposer, the test kit's fakes, and a service defined
// once with "tandril/services" shared by a provider and a consumer with a declared error crossing between them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const PRELUDE = `
import * as Effect from "effect/Effect";
import * as Exit from "effect/Exit";
import * as Fiber from "effect/Fiber";
import * as Layer from "effect/Layer";
import * as Option from "effect/Option";
import * as Scope from "effect/Scope";
import * as Stream from "effect/Stream";
import * as z from "zod";
import * as T from "tandril/effect";
const say = (x: unknown): void => console.log("result " + JSON.stringify(x));
/** How an effect ended: its value, or its failure's tag and fields. */
const ended = <A, E, R>(effect: Effect.Effect<A, E, R>) =>
  Effect.match(effect, {
    onSuccess: (value) => ({ value }),
    onFailure: (e: any) => ({ failed: e._tag, method: e.method, code: e.code, message: e.message, permission: e.permission, what: e.what, issues: e.issues }),
  });
`;

/** Loads a plugin whose main.ts is the prelude and `body`; resolves with its key once loaded. */
async function load(body, spec = {}) {
  const plugin = `effect-${++count}`;
  const files = { "main.ts": PRELUDE + body, ...spec.files };
  const loaded = await kernel.load({ plugin, entry: "main.ts", ...spec, files });
  assert.equal(loaded.error, null, JSON.stringify(loaded));
  return plugin;
}

/** The next "result" line of the plugin; an error logged first fails the test with its text. */
async function result(plugin) {
  const entry = await kernel.log(plugin, (p) => p.message.startsWith("result ") || p.level === "error");
  assert.ok(entry.message.startsWith("result "), entry.message);
  return JSON.parse(entry.message.slice(7));
}

/** Answers the plugin's next request of `method`, with a result or (given `error`) an error; resolves with its params. */
async function answer(plugin, method, result, error) {
  const request = await kernel.method(plugin, method);
  if (error) kernel.answerError(plugin, request.id, error);
  else kernel.answer(plugin, request.id, result);
  return request.params;
}

/** A result without the members that came out undefined. */
const shown = (value) => JSON.parse(JSON.stringify(value));

test("refusals and failed calls are typed failures; storage and settings are parsed", async () => {
  const plugin = await load(
    `export const activate = T.runPlugin(Effect.gen(function* () {
      const fs = yield* T.Fs;
      const host = yield* T.Host;
      const kernel = yield* T.Kernel;
      const storage = yield* T.Storage;
      const settings = yield* T.Settings;
      say(yield* ended(fs.read("a.txt")));
      say(yield* ended(host.call("host/thing.do", { a: 1 })));
      say(yield* ended(kernel.call("open_url", { url: "x" })));
      say(yield* ended(storage.get("none", z.number())));
      say(yield* ended(storage.get("n", z.number())));
      say(yield* ended(storage.get("ok", z.object({ n: z.number() }))));
      say(yield* ended(settings.get("size", z.number())));
      say(yield* ended(settings.get("missing", z.object({ a: z.string() }))));
    }));`,
    { declared: { settings: { size: 3 } } },
  );
  const refused = await result(plugin);
  assert.equal(refused.failed, "PermissionNotGranted");
  assert.equal(refused.permission, "fs.read");
  assert.deepEqual(await answer(plugin, "host/thing.do", null, { code: -32000, message: "no such thing" }), { a: 1 });
  assert.deepEqual(await result(plugin), {
    failed: "HostCallFailed",
    method: "host/thing.do",
    code: -32603,
    message: "no such thing",
  });
  assert.deepEqual(await answer(plugin, "kernel/open_url", null, { code: -32000, message: "closed" }), { url: "x" });
  assert.deepEqual(await result(plugin), { failed: "KernelCallFailed", method: "open_url", message: "closed" });
  // An absent value is undefined without parsing; a present one is parsed.
  assert.deepEqual(await answer(plugin, "host/storage.get", { value: null }), { key: "none" });
  assert.deepEqual(await result(plugin), {});
  await answer(plugin, "host/storage.get", { value: "x" });
  const mismatch = await result(plugin);
  assert.equal(mismatch.failed, "ParseFailed");
  assert.equal(mismatch.what, "storage.n");
  assert.deepEqual(mismatch.issues, [": Invalid input: expected number, received string"]);
  await answer(plugin, "host/storage.get", { value: { n: 2 } });
  assert.deepEqual(await result(plugin), { value: { n: 2 } });
  assert.deepEqual(await result(plugin), { value: 3 });
  const missing = await result(plugin);
  assert.equal(missing.what, "settings.missing");
  assert.equal(missing.failed, "ParseFailed");
});

test("a tool's input and output are checked by its schemas; a failing input never runs the effect", async () => {
  const plugin = await load(
    `let runs = 0;
    export const activate = T.runPlugin(Effect.gen(function* () {
      const tools = yield* T.Tools;
      yield* tools.register({
        name: "add",
        description: "adds",
        input: z.object({ a: z.number(), b: z.number() }),
        output: z.number(),
        run: ({ a, b }) => Effect.sync(() => { runs++; return a === 0 ? ("zero" as unknown as number) : a + b; }),
      });
      yield* tools.register({ name: "runs", input: z.object({}), run: () => Effect.succeed(String(runs)) });
    }));`,
    { grants: ["tools.provide"] },
  );
  const listed = (await kernel.request(plugin, "tools/list")).result;
  const add = listed.tools.find((tool) => tool.name === "add");
  assert.deepEqual(add.inputSchema.required, ["a", "b"]);
  assert.equal(add.outputSchema.type, "number");
  const call = async (name, input) => (await kernel.request(plugin, "tool/call", { name, input })).result;
  assert.equal((await call("add", { a: 1, b: 2 })).content[0].text, "3");
  const bad = await call("add", { a: "1", b: 2 });
  assert.equal(bad.isError, true);
  assert.match(bad.content[0].text, /^tool\.add does not match its schema: a: Invalid input: expected number/);
  const badResult = await call("add", { a: 0, b: 2 });
  assert.equal(badResult.isError, true);
  assert.match(badResult.content[0].text, /^tool\.add\.result does not match its schema/);
  assert.equal((await call("runs", {})).content[0].text, "2");
});

test("a closing scope removes only its own registration; the disposer is idempotent and releases once", async () => {
  const plugin = await load(
    `export const activate = (api: any) => {
      const dispose = T.runPlugin(Effect.gen(function* () {
        const commands = yield* T.Commands;
        yield* commands.register("keep", Effect.void, { title: "Keep" });
        const inner = yield* Scope.make();
        yield* Scope.provide(commands.register("drop", Effect.void), inner);
        yield* Effect.yieldNow;
        yield* Scope.close(inner, Exit.void);
        yield* Effect.addFinalizer(() => Effect.sync(() => say("released")));
        yield* Effect.never;
      }))(api);
      api.on("dispose", () => {
        const first = dispose();
        say(first === dispose());
        first.then(() => say("disposed"));
      });
    };`,
  );
  const lists = [];
  for (;;) {
    const list = (await kernel.method(plugin, "ui/commands")).params.commands.map((c) => c.id);
    lists.push(list);
    if (list.length === 1) break;
  }
  assert.deepEqual(lists.at(-1), ["keep"]);
  kernel.notify(plugin, "host/event", { event: "dispose" });
  // The disposal needs no timer: the plugin's scope is released before the first call returns.
  assert.equal(await result(plugin), "released");
  assert.equal(await result(plugin), true);
  assert.equal(await result(plugin), "disposed");
  assert.deepEqual((await kernel.method(plugin, "ui/commands")).params.commands, []);
  await kernel.drain();
  assert.equal(kernel.logs(plugin).filter((l) => l.message === 'result "released"').length, 1);
});

const SPAWNING = `export const activate = T.runPlugin(Effect.gen(function* () {
  const processes = yield* T.Process;
  const ended = yield* Scope.make();
  const exited = yield* Scope.provide(processes.spawn("sleep", ["1"]), ended);
  yield* Effect.promise(() => exited.exited);
  yield* Scope.close(ended, Exit.void);
  say("first released");
  yield* processes.spawn("sleep", ["100"]);
  // Enough registrations that releasing them all takes the disposal past effect's yield point.
  const commands = yield* T.Commands;
  for (let i = 0; i < 1000; i++) yield* commands.register("c" + i, Effect.void);
  say("second spawned");
  yield* Effect.never;
}));`;

test("a spawned program is killed at release unless it has exited, also by an unload before it completes", async () => {
  const plugin = await load(SPAWNING, { grants: ["process"] });
  await answer(plugin, "host/process.spawn", { pid: 7 });
  kernel.notify(plugin, "process/exit", { pid: 7, code: 0 });
  assert.equal(await result(plugin), "first released");
  await answer(plugin, "host/process.spawn", { pid: 8 });
  assert.equal(await result(plugin), "second spawned");
  kernel.unload(plugin);
  // The plugin's thread ends with the unload, whose disposal yields many times: a kill that waited for a timer would
  // never be sent.
  assert.deepEqual((await kernel.method(plugin, "host/process.kill")).params, { pid: 8 });
  await kernel.drain();
  const kills = kernel.seen.filter((f) => f.plugin === plugin && f.message?.method === "host/process.kill");
  assert.deepEqual(
    kills.map((f) => f.message.params.pid),
    [8],
  );
});

test("settings changes are a stream of pairs, one per setting on every change", async () => {
  const plugin = await load(
    `export const activate = T.runPlugin(Effect.gen(function* () {
      const settings = yield* T.Settings;
      yield* Effect.forkScoped(Stream.runForEach(settings.changes, (pair) => Effect.sync(() => say(pair))));
      yield* Effect.yieldNow; // the fork subscribes
      say("listening");
    }));`,
    { declared: { settings: { a: 1, b: "x" } } },
  );
  assert.equal(await result(plugin), "listening");
  kernel.notify(plugin, "settings/changed", { values: { a: 2, b: "x" } });
  assert.deepEqual(
    [await result(plugin), await result(plugin)],
    [
      ["a", 2],
      ["b", "x"],
    ],
  );
});

test("the test kit's fakes, with their calls recorded", async () => {
  const plugin = await load(
    `import { testLayer } from "tandril/effect/testing";
    const bytes = new Uint8Array([104, 105]);
    const layer = testLayer({
      storage: { seeded: { n: 1 } },
      net: { fetch: (url: string) => Promise.resolve({ status: 204, url }) as any },
    });
    const program = Effect.gen(function* () {
      const fs = yield* T.Fs;
      yield* fs.write("s.txt", "é");
      yield* fs.write("b.bin", bytes);
      const read = [Array.from(yield* fs.read("s.txt", { encoding: "binary" })), yield* fs.read("b.bin"), yield* fs.read("never")];
      yield* fs.rename("nothing", "there");
      say({ read, files: [...layer.files.keys()] });
      say(yield* ended(fs.stat("s.txt")));
      const net = yield* T.Net;
      say((yield* net.fetch("https://example.test/")).status);
      say(yield* ended((yield* T.Host).call("host/x.y", { a: 1 })));
      say(yield* ended((yield* T.Kernel).call("open_url", {})));
      const storage = yield* T.Storage;
      say([yield* storage.get("seeded", z.object({ n: z.number() })), yield* storage.get("unseeded", z.number())]);
      const events = yield* T.Events;
      const all = yield* Effect.forkScoped(Stream.runCollect(Stream.take(events.all, 2)));
      const agent = yield* Effect.forkScoped(Stream.runCollect(Stream.take(events.stream("agent"), 1)));
      const other = yield* Effect.forkScoped(Stream.runCollect(Stream.take(events.stream("other"), 1)));
      yield* Effect.yieldNow;
      layer.emit({ event: "agent", n: 1 });
      layer.emit({ event: "x", n: 2 });
      say({ all: yield* Fiber.join(all), agent: yield* Fiber.join(agent), other: other.pollUnsafe() === undefined });
      say(layer.calls.map((call) => call.method));
      const fetched = layer.calls.find((call) => call.method === "net.fetch")?.args as any[];
      say([fetched[0], fetched[1].signal instanceof AbortSignal]);
    });
    export function activate() {
      Effect.runPromise(Effect.scoped(Effect.provide(program, layer))).catch((error) => console.error(String(error)));
    }`,
  );
  assert.deepEqual(await result(plugin), { read: [[195, 169], "hi", ""], files: ["s.txt", "b.bin"] });
  assert.deepEqual(await result(plugin), {
    failed: "HostCallFailed",
    method: "fs.stat",
    code: -32603,
    message: "Provide a fake for fs.stat",
  });
  assert.equal(await result(plugin), 204);
  assert.deepEqual(await result(plugin), {
    failed: "HostCallFailed",
    method: "host/x.y",
    code: -32603,
    message: "Provide a fake for host/x.y",
  });
  assert.deepEqual(await result(plugin), {
    failed: "KernelCallFailed",
    method: "open_url",
    message: "Provide a fake for kernel.open_url",
  });
  assert.deepEqual(await result(plugin), [{ n: 1 }, null]);
  assert.deepEqual(await result(plugin), {
    all: [
      { event: "agent", n: 1 },
      { event: "x", n: 2 },
    ],
    agent: [{ event: "agent", n: 1 }],
    other: true,
  });
  assert.deepEqual(await result(plugin), [
    "fs.write",
    "fs.write",
    "fs.read",
    "fs.read",
    "fs.read",
    "fs.rename",
    "net.fetch",
    "host/x.y",
    "open_url",
    "host/storage.get",
    "host/storage.get",
  ]);
  assert.deepEqual(await result(plugin), ["https://example.test/", true]);
});

// The contract, written once and shipped in both plugins.
const CONTRACT = `
import * as z from "zod";
import { defineService } from "tandril/services";
export const NotFound = z.object({ _tag: z.literal("NotFound"), id: z.string() });
export const Notes = defineService("notes", "1.0.0", {
  methods: { get: { params: z.object({ id: z.string() }), result: z.object({ id: z.string(), text: z.string() }), errors: [NotFound] } },
});
`;

test("a service defined once: a provider and a consumer, with a declared error arriving typed", async () => {
  const provider = await load(
    `import * as Data from "effect/Data";
    import { Notes } from "./contract.ts";
    class Missing extends Data.TaggedError("NotFound")<{ readonly id: string }> {}
    export const activate = T.runPlugin(Effect.gen(function* () {
      const services = yield* T.Services;
      yield* services.provide(Notes, {
        get: ({ id }) => (id === "a" ? Effect.succeed({ id, text: "A", extra: 1 }) : Effect.fail(new Missing({ id }))),
      });
      say("provided");
    }));`,
    { files: { "contract.ts": CONTRACT } },
  );
  const provide = await kernel.method(provider, "host/services.provide");
  assert.deepEqual(provide.params.methods.get.errors[0].properties._tag, { type: "string", const: "NotFound" });
  kernel.answer(provider, provide.id, {});
  assert.equal(await result(provider), "provided");

  const consumer = await load(
    `import { Notes } from "./contract.ts";
    export const activate = T.runPlugin(Effect.gen(function* () {
      const notes = (yield* T.Services).client<typeof Notes>("notes");
      say(yield* notes.get({ id: "a" }));
      say(yield* notes.get({ id: "b" }).pipe(
        Effect.catchTag("NotFound", (error) => Effect.succeed({ caught: error._tag, id: error.id })),
      ));
    }));`,
    { files: { "contract.ts": CONTRACT } },
  );
  for (const expected of [
    { id: "a", text: "A", extra: 1 },
    { caught: "NotFound", id: "b" },
  ]) {
    const call = await kernel.method(consumer, "host/services.call");
    const answered = await kernel.request(provider, "services/call", {
      ...call.params,
      caller: { plugin: consumer, id: consumer },
    });
    if (answered.error) {
      assert.equal(answered.error.code, -32010);
      assert.deepEqual(answered.error.data, { _tag: "NotFound", id: "b" });
      kernel.answerError(consumer, call.id, answered.error);
    } else kernel.answer(consumer, call.id, answered.result);
    assert.deepEqual(await result(consumer), expected);
  }
});

test("a failing program and a failing view effect are error notices; interruptions are silent", async () => {
  const plugin = await load(
    `export const activate = T.runPlugin(Effect.gen(function* () {
      const views = yield* T.Views;
      let started = false;
      yield* views.slot("sidebar", (ctx) => {
        if (!started) {
          started = true;
          ctx.run(Effect.fail(new Error("view broke")));
          ctx.run(Effect.never);
        }
        return null;
      }, { title: "Main" });
      return yield* Effect.fail(new TypeError("program broke"));
    }));`,
  );
  const notices = [];
  for (let i = 0; i < 2; i++) notices.push((await kernel.method(plugin, "ui/request")).params);
  assert.deepEqual(
    notices.sort((a, b) => a.params.message.localeCompare(b.params.message)),
    [
      { kind: "notify", params: { message: `Plugin ${plugin}: TypeError: program broke`, level: "error" } },
      { kind: "notify", params: { message: "View Main: Error: view broke", level: "error" } },
    ],
  );
  kernel.unload(plugin);
  await kernel.drain();
  assert.equal(kernel.seen.filter((f) => f.plugin === plugin && f.message?.method === "ui/request").length, 2);
});

test("stopping an event stream waiting on an idle connection finishes at once and closes the body", async () => {
  const plugin = await load(
    `export const activate = T.runPlugin(Effect.gen(function* () {
      const net = yield* T.Net;
      const stop = yield* Effect.forkScoped(Stream.runHead((yield* T.Events).stream("stop")));
      yield* Effect.yieldNow; // subscribed
      const reading = yield* Effect.forkScoped(
        Stream.runForEach(net.sse("https://example.test/events"), (event) => Effect.sync(() => say(event.data))),
      );
      yield* Fiber.join(stop);
      yield* Fiber.interrupt(reading);
      say("stopped");
    }));`,
    { grants: ["net"] },
  );
  const fetch = await kernel.method(plugin, "host/net.fetch");
  kernel.answer(plugin, fetch.id, { status: 200, stream: "ev" });
  kernel.notify(plugin, "stream/data", { stream: "ev", data: Buffer.from("data: 1\n\n").toString("base64") });
  assert.equal(await result(plugin), "1");
  // The reader now waits for the next event on an idle connection.
  kernel.notify(plugin, "host/event", { event: "stop" });
  assert.equal(await result(plugin), "stopped");
  assert.deepEqual((await kernel.method(plugin, "host/stream.close")).params, { stream: "ev" });
});

test("a custom layer given to runPlugin builds on the plugin's services and provides its own to the program", async () => {
  const plugin = await load(
    `import * as Context from "effect/Context";
    class Greeter extends Context.Service<Greeter, { readonly greet: (who: string) => string }>()("test/Greeter") {}
    const GreeterLive = Layer.effect(Greeter, Effect.gen(function* () {
      const plugin = yield* T.Plugin;
      return { greet: (who: string) => plugin.name + " greets " + who };
    }));
    export const activate = T.runPlugin(GreeterLive, Effect.gen(function* () {
      say((yield* Greeter).greet("you"));
    }));`,
  );
  assert.equal(await result(plugin), `${plugin} greets you`);
});
