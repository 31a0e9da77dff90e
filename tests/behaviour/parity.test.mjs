// effect and zod behave in a plugin as under Node.js: each program of the table runs once under Node.js (with the
// pinned packages of node_modules) and once as a plugin's activate, and prints one JSON line; the lines must be equal.
// The programs touch what depends on the engine and the global object rather than on the libraries: errors (their
// stacks, equality and hashing), timers, schedules, fibers, scopes, layers, streams, Schema decoding and zod.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Kernel } from "../driver/kernel.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

const EFFECT = [
  "Effect",
  "Data",
  "Equal",
  "Hash",
  "HashMap",
  "HashSet",
  "Cause",
  "Exit",
  "Fiber",
  "Schedule",
  "Scope",
  "Layer",
  "Context",
  "Stream",
  "Schema",
  "Duration",
  "Ref",
  "Queue",
  "Option",
];
const IMPORTS =
  EFFECT.map((name) => `import * as ${name} from "effect/${name}";`).join("\n") + '\nimport * as z from "zod";\n';

// The first line of each failure of a cause, which names the error the way effect reports it.
const PRETTY_HEADS = `const heads = (cause) => Cause.pretty(cause).split("\\n").filter((line) => !line.startsWith("    at ")).join("|");\n`;

/** Each program's body runs with `print(value)` in scope, in an async function. */
const PROGRAMS = {
  "tagged errors made at different places are equal, also as keys": `
    class E extends Data.TaggedError("E") {}
    const make = (n) => new E({ n });
    const a = make(1);
    const b = (() => new E({ n: 1 }))();
    const map = HashMap.make([a, "found"]);
    print([Equal.equals(a, b), Equal.equals(a, new E({ n: 2 })), Hash.hash(a) === Hash.hash(b), HashMap.get(map, b),
      HashSet.size(HashSet.make(a, b)), a._tag, a.n, Object.keys(a)]);`,
  "a failure's pretty cause starts with its name and message": `
    class Missing extends Data.TaggedError("Missing") {}
    const exit = await Effect.runPromiseExit(Effect.fail(new Missing({ message: "no such thing" })));
    print(${"heads(exit.cause)"});`,
  "a thrown error's pretty cause keeps its head and its own frame": `
    function thrower() { throw new TypeError("bad input"); }
    const exit = await Effect.runPromiseExit(Effect.sync(() => thrower()));
    // V8 names the anonymous frames below by the receiver that calls them, which the engine does not: the first two.
    print(Cause.pretty(exit.cause).split("\\n").slice(0, 2).map((line) => line.replace(/ \\(.*\\)$/, "")));`,
  "an error's stack starts with its name and message, read when first read": `
    class MyError extends Error { constructor(message) { super(message); this.name = "MyError"; } }
    const e = new MyError("m");
    const plain = new Error("x");
    const empty = new Error();
    print([e.stack.split("\\n")[0], plain.stack.split("\\n")[1].startsWith("    at "), empty.stack.split("\\n")[0],
      Object.keys(plain), Object.getOwnPropertyDescriptor(plain, "stack")?.enumerable, "stack" in Error.prototype,
      Object.getOwnPropertyNames(Error.prototype).includes("stack")]);`,
  "an assigned stack replaces the text": `
    const e = new Error("x");
    e.stack = "custom";
    print([e.stack, Object.keys(e), Object.getOwnPropertyDescriptor(e, "stack").enumerable]);`,
  "sleeps, races and timeouts": `
    const slow = Effect.as(Effect.sleep("50 millis"), "slow");
    const fast = Effect.as(Effect.sleep("5 millis"), "fast");
    const raced = await Effect.runPromise(Effect.race(slow, fast));
    const timedOut = await Effect.runPromise(Effect.option(Effect.timeout(slow, "10 millis")));
    print([raced, Option.isNone(timedOut)]);`,
  "a schedule repeats with spaced delays": `
    const count = await Effect.runPromise(Effect.gen(function* () {
      const ref = yield* Ref.make(0);
      yield* Effect.repeat(Ref.update(ref, (n) => n + 1), { times: 3, schedule: Schedule.spaced(Duration.millis(2)) });
      return yield* Ref.get(ref);
    }));
    print(count);`,
  "fibers fork, join and interrupt": `
    const result = await Effect.runPromise(Effect.gen(function* () {
      const joined = yield* Effect.forkChild(Effect.succeed(21).pipe(Effect.map((n) => n * 2)));
      const forever = yield* Effect.forkChild(Effect.never);
      yield* Fiber.interrupt(forever);
      const interrupted = yield* Fiber.await(forever);
      return [yield* Fiber.join(joined), Exit.isFailure(interrupted), Cause.hasInterruptsOnly(interrupted.cause)];
    }));
    print(result);`,
  "scopes run finalizers in reverse order": `
    const order = [];
    await Effect.runPromise(Effect.scoped(Effect.gen(function* () {
      yield* Effect.acquireRelease(Effect.sync(() => order.push("a")), () => Effect.sync(() => order.push("release a")));
      yield* Effect.acquireRelease(Effect.sync(() => order.push("b")), () => Effect.sync(() => order.push("release b")));
    })));
    print(order);`,
  "layers provide services": `
    class Greeter extends Context.Service()("Greeter") {}
    const live = Layer.succeed(Greeter, { greet: (name) => "hello " + name });
    const greeting = Effect.gen(function* () {
      const greeter = yield* Greeter;
      return greeter.greet("you");
    });
    print(await Effect.runPromise(Effect.provide(greeting, live)));
`,
  "streams map, filter and collect, also from a queue": `
    const collected = await Effect.runPromise(Stream.runCollect(Stream.range(1, 10).pipe(Stream.filter((n) => n % 2 === 0), Stream.map((n) => n * 10))));
    const queued = await Effect.runPromise(Effect.gen(function* () {
      const queue = yield* Queue.unbounded();
      yield* Queue.offer(queue, 1);
      yield* Queue.offer(queue, 2);
      yield* Queue.end(queue);
      return yield* Stream.runCollect(Stream.fromQueue(queue));
    }));
    print([Array.from(collected), Array.from(queued)]);`,
  "Schema decodes and reports issues": `
    const Person = Schema.Struct({ name: Schema.String, age: Schema.Number });
    const good = Schema.decodeUnknownSync(Person)({ name: "Ada", age: 36 });
    const bad = Schema.decodeUnknownExit(Person)({ name: 1 });
    print([good, Exit.isFailure(bad), String(Cause.squash(bad.cause)).split("\\n")[0]]);`,
  "zod parses, reports issues and writes JSON Schema": `
    const User = z.object({ name: z.string().min(2), tags: z.array(z.string()).default([]) });
    const ok = User.safeParse({ name: "Ada" });
    const failed = User.safeParse({ name: "A", tags: [1] });
    print([ok, failed.success, failed.error.issues.map((issue) => [issue.path.join("."), issue.code, issue.message]),
      z.toJSONSchema(User)]);`,
};

function runUnderNode(body) {
  const source = `${IMPORTS}${PRETTY_HEADS}const print = (value) => console.log(JSON.stringify(value));\n${body}\n`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ["--input-type=module", "--eval", source], { cwd: root }, (error, stdout, stderr) => {
      if (error) reject(new Error(`node failed: ${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

let plugins = 0;
async function runInPlugin(body) {
  const plugin = `parity${++plugins}`;
  const main =
    `${IMPORTS}${PRETTY_HEADS}export async function activate() {\n` +
    `const print = (value) => console.log("parity " + JSON.stringify(value));\n${body}\n}\n`;
  const loaded = await kernel.load({ plugin, files: { "main.js": main } });
  assert.equal(loaded.error, null);
  const entry = await kernel.log(plugin, (params) => params.message.startsWith("parity ") || params.level === "error");
  return entry.message.startsWith("parity ") ? entry.message.slice("parity ".length) : entry.message;
}

for (const [name, body] of Object.entries(PROGRAMS)) {
  test(name, async () => {
    const [underNode, inPlugin] = await Promise.all([runUnderNode(body), runInPlugin(body)]);
    assert.equal(inPlugin, underNode);
  });
}
