// Child programs and the environment as the kernel sees them: spawn's params, the child's streams, its exit whether
// the notification comes before or after the spawn answer, kill, which and env.get.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const SHOW = `
  S.show = (label, promise) => Promise.resolve(promise).then(
    (value) => console.log("result " + JSON.stringify({ label, value: value === undefined ? "<undefined>" : value })),
    (e) => console.log("result " + JSON.stringify({ label, error: e instanceof Error ? { name: e.name, message: e.message } : e })));`;

const scene = (grants = ["process:git", "env"]) => Scene.load(kernel, `process-${++count}`, SHOW, { grants });
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const methods = (step) => step.rest.map((m) => [m.method, m.params]);

test("spawn: params as strings, the child's streams, and its exit after the answer", async () => {
  const s = await scene();
  const step =
    await s.run(`S.show("spawned", api.process.spawn("git", ["status", 2, true], { cwd: "/w" }).then((child) => {
    S.child = child; return { pid: child.pid, streams: [child.stdout !== null, child.stderr === null] }; }));`);
  const [spawn] = step.rest;
  assert.equal(
    JSON.stringify(spawn.params),
    JSON.stringify({ program: "git", args: ["status", "2", "true"], cwd: "/w" }),
  );
  kernel.answer(s.plugin, spawn.id, { pid: 41, stdin: "in41", stdout: "out41" });
  assert.deepEqual((await s.barrier()).results, [{ label: "spawned", value: { pid: 41, streams: [true, true] } }]);

  kernel.notify(s.plugin, "stream/data", { stream: "out41", data: b64("line 1\nline 2\n") });
  kernel.notify(s.plugin, "stream/end", { stream: "out41" });
  const used = await s.run(`S.show("exit", S.child.exited); S.show("out", S.child.stdout.text());
    S.child.stdin.write("input"); S.child.stdin.close(); S.child.kill("SIGINT");`);
  assert.deepEqual(used.results, [{ label: "out", value: "line 1\nline 2\n" }]);
  assert.deepEqual(methods(used), [
    ["host/stream.ack", { stream: "out41", bytes: 14 }],
    ["host/stream.write", { stream: "in41", data: b64("input") }],
    ["host/stream.close", { stream: "in41" }],
    ["host/process.kill", { pid: 41, signal: "SIGINT" }],
  ]);
  kernel.notify(s.plugin, "process/exit", { pid: 41, signal: "SIGINT" });
  assert.deepEqual((await s.barrier()).results, [{ label: "exit", value: { code: null, signal: "SIGINT" } }]);
});

test("an exit and output that come before the spawn answer still reach the child", async () => {
  const s = await scene();
  const step = await s.run(`S.show("child", api.process.spawn("git").then(async (child) => ({
    exit: await child.exited, out: await child.stdout.text(), err: await child.stderr.text().catch((e) => "error " + e.message) })));`);
  const [spawn] = step.rest;
  assert.deepEqual(spawn.params, { program: "git", args: [] });
  kernel.notify(s.plugin, "stream/data", { stream: "o", data: b64("done") });
  kernel.notify(s.plugin, "stream/end", { stream: "o" });
  kernel.notify(s.plugin, "stream/end", { stream: "e", error: "broken pipe" });
  kernel.notify(s.plugin, "process/exit", { pid: 9 });
  kernel.answer(s.plugin, spawn.id, { pid: 9, stdin: "i", stdout: "o", stderr: "e" });
  const answered = await s.barrier();
  assert.deepEqual(answered.results, [
    { label: "child", value: { exit: { code: null, signal: null }, out: "done", err: "error broken pipe" } },
  ]);
  const again = await s.run(`S.show("again", api.process.spawn("git").then((child) => child.exited));`);
  kernel.notify(s.plugin, "process/exit", { pid: 10, code: 3 });
  kernel.answer(s.plugin, again.rest[0].id, { pid: 10 });
  assert.deepEqual((await s.barrier()).results, [{ label: "again", value: { code: 3, signal: null } }]);
});

test("exits for unknown pids and odd spawn arguments: nothing reaches the plugin's code", async () => {
  const s = await scene();
  for (const params of [{ pid: 99, code: 1 }, {}, null, { pid: "x" }]) kernel.notify(s.plugin, "process/exit", params);
  const odd = await s.run(`S.show("args", api.process.spawn("git", "status"));`);
  assert.deepEqual(odd.rest, []);
  assert.deepEqual(odd.results, [
    { label: "args", error: { name: "TypeError", message: "spawn takes its arguments as a list" } },
  ]);
  // The outcome kept for pid 99 would have resolved this child at once: none was kept while no spawn was out.
  const later = await s.run(
    `S.resolved = false; api.process.spawn("git").then((c) => c.exited).then(() => { S.resolved = true; });`,
  );
  kernel.answer(s.plugin, later.rest[0].id, { pid: 99 });
  const step = await s.run(`return S.resolved;`);
  assert.equal(step.result, false);
  assert.deepEqual(step.errors, []);
});

test("which and env.get: null for what the kernel does not report", async () => {
  const s = await scene();
  const step = await s.run(`S.show("which", api.process.which("git")); S.show("none", api.process.which(7));
    S.show("env", api.env.get("HOME")); S.show("unset", api.env.get("NOPE"));`);
  const [which, none, env, unset] = step.rest;
  assert.deepEqual(
    [which.params, none.params, env.params, unset.params],
    [{ program: "git" }, { program: "7" }, { name: "HOME" }, { name: "NOPE" }],
  );
  kernel.answer(s.plugin, which.id, { path: "/usr/bin/git", realPath: "/opt/git/bin/git" });
  kernel.answer(s.plugin, none.id, {});
  kernel.answer(s.plugin, env.id, { value: "/home/u" });
  kernel.answer(s.plugin, unset.id, {});
  assert.deepEqual((await s.barrier()).results, [
    { label: "which", value: { path: "/usr/bin/git", realPath: "/opt/git/bin/git" } },
    { label: "none", value: { path: null, realPath: null } },
    { label: "env", value: "/home/u" },
    { label: "unset", value: null },
  ]);
});

test("a child and its output started before a reload still reach the old code after it", async () => {
  const s = await Scene.load(kernel, `process-${++count}`, SHOW, { grants: ["process"] });
  const step = await s.run(
    `S.show("old", api.process.spawn("git").then(async (child) => [await child.stdout.text(), await child.exited]));`,
  );
  await kernel.unload(s.plugin, true);
  await kernel.load({ plugin: s.plugin, grants: ["process"], files: { "main.js": "export function activate() {}" } });
  kernel.answer(s.plugin, step.rest[0].id, { pid: 5, stdout: "o5" });
  kernel.notify(s.plugin, "stream/data", { stream: "o5", data: b64("still here") });
  kernel.notify(s.plugin, "stream/end", { stream: "o5" });
  kernel.notify(s.plugin, "process/exit", { pid: 5, code: 0 });
  const result = await kernel.log(s.plugin, (l) => l.message.startsWith("result "));
  assert.deepEqual(JSON.parse(result.message.slice(7)), {
    label: "old",
    value: ["still here", { code: 0, signal: null }],
  });
});
