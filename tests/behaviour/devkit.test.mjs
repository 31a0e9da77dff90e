// tandril-dev through the real helper: the dev kernel's answers to a plugin's requests, the refusals that
// name the missing grant, reload on save (view ids and state kept, a load error and the next save), the
// manifest's faults, a plugin stopped by its ceiling, and the command line.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import { mkdtempSync, readFileSync, writeFileSync, rmSync, mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { DevKernel } from "../../devkit/dev-kernel.mjs";
import { TreeModel } from "../driver/tree-model.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CLI = path.join(ROOT, "devkit", "tandril-dev.mjs");
const scratch = mkdtempSync(path.join(os.tmpdir(), "tandril-devkit-test-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

let folders = 0;
/** A plugin folder with `files`; `manifest` is written as tandril.json unless it is a string (written as is) or null. */
function pluginFolder(files, manifest = {}) {
  const folder = path.join(scratch, `plugin-${++folders}`);
  mkdirSync(folder);
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(folder, name), text);
  if (manifest !== null) {
    const text =
      typeof manifest === "string" ? manifest : JSON.stringify({ id: `p${folders}`, entry: "main.js", ...manifest });
    writeFileSync(path.join(folder, "tandril.json"), text);
  }
  return folder;
}

/** Starts a dev kernel on `folder`; its printed lines are kept in `lines`. */
async function devKernel(folder) {
  const lines = [];
  const print = (line) => {
    // A sanitizer build says once that its plugins run without a sandbox; that line is the build's, not the test's.
    if (line.startsWith("tandril-plugin-host: plugins run without a sandbox")) return;
    lines.push(line);
    if (process.env.DEVKIT_DEBUG) console.error(line);
  };
  const dev = await DevKernel.start(folder, { print, dataDir: path.join(folder, ".data") });
  dev.lines = lines;
  return dev;
}

/** Waits until `predicate` holds, checking every 10 ms, for at most `ms`. */
async function until(predicate, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const RESULTS = `const say = (x) => console.log("result " + JSON.stringify(x));
const outcome = (promise) => promise.then((ok) => ({ ok }), (e) => ({ error: e.message, name: e.name, permission: e.permission, scope: e.scope }));`;
const results = (dev) =>
  dev.logs.filter((l) => l.message.startsWith("result ")).map((l) => JSON.parse(l.message.slice(7)));

test("the dev kernel answers files in the data folder, storage, models, fixed lists and local fetch, as granted", async () => {
  const server = http.createServer((request, response) => response.end(`served ${request.url}`));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  const folder = pluginFolder(
    {
      "main.js": `${RESULTS}
      export async function activate(api) {
        const call = (method, params) => outcome(api.host.call(method, params));
        const data = api.paths.data;
        say(await call("host/fs.write", { path: data + "/note.txt", text: "hello" }));
        say(await call("host/fs.read", { path: "note.txt", encoding: "utf8" }));
        say(await call("host/fs.list", { path: data }));
        say(await call("host/storage.set", { key: "k", value: [1, 2] }));
        say(await call("host/storage.get", { key: "k" }));
        say(await call("host/storage.get", { key: "unset" }));
        say(await call("host/models.prompt", { agentId: "echo", prompt: "say this back", promptId: "p1" }));
        say(await call("host/chats.list", {}));
        say(await call("host/workspaces.list", {}));
        const fetched = await call("host/net.fetch", { url: "http://127.0.0.1:${port}/x", method: "GET", headers: {} });
        say([fetched.ok.status, typeof fetched.ok.stream]);
        say(await call("host/env.get", { name: "HOME" }));
        say(await call("host/git.status", {}));
        api.notify("look here", "warning");
        api.app.onChange((state) => say(["app", state.shared]));
        api.app.share("theme", "dark");
      }`,
    },
    { grants: ["fs.read:data", "fs.write:data", "models.use", "net:127.0.0.1", "env:HOME"] },
  );
  const dev = await devKernel(folder);
  try {
    assert.deepEqual(await dev.load(), { error: null });
    await until(() => results(dev).length === 13, "every answer");
    const [write, read, list, set, get, unset, prompt, chats, workspaces, fetched, env, unknown, app] = results(dev);
    assert.deepEqual(write, { ok: {} });
    assert.deepEqual(read, { ok: { text: "hello" } });
    assert.deepEqual(list.ok.entries, [{ name: "note.txt", kind: "file" }]);
    assert.deepEqual([set, get, unset], [{ ok: {} }, { ok: { value: [1, 2] } }, { ok: { value: null } }]);
    assert.equal(prompt.ok.text, "say this back");
    assert.equal(prompt.ok.status, "completed");
    assert.deepEqual(
      chats.ok.chats.map((c) => c.id),
      ["chat-1"],
    );
    assert.deepEqual(
      workspaces.ok.workspaces.map((w) => [w.id, w.path]),
      [["dev", folder]],
    );
    assert.deepEqual(fetched, [200, "string"]);
    assert.deepEqual(env, { ok: { value: process.env.HOME ?? null } });
    assert.equal(unknown.error, "the dev kernel does not answer host/git.status");
    assert.ok(dev.lines.includes("tandril-dev: notice (warning): look here"));
    assert.deepEqual(app, ["app", { theme: "dark" }]);
    assert.deepEqual(dev.appState, { workspaceId: "dev", chatId: "chat-1", route: "chat", shared: { theme: "dark" } });
  } finally {
    await dev.close();
    server.close();
  }
});

test("real child programs, fetch bodies past the flow-control window, and files, through the API families", async () => {
  const big = "x".repeat(2_500_000);
  const server = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => response.end(request.url === "/big" ? big : `${request.method} ${body}`));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const folder = pluginFolder(
    {
      "main.js": `${RESULTS}
      export async function activate(api) {
        const cat = await api.process.spawn("cat");
        await cat.stdin.write("through cat\\n");
        await cat.stdin.close();
        say([await cat.stdout.text(), await cat.exited]);
        say((await (await api.net.fetch("${base}/big")).bytes()).length);
        say(await (await api.net.fetch("${base}/echo", { method: "post", body: ["streamed ", "up"] })).text());
        await api.fs.mkdir("notes");
        await api.fs.write("notes/a.txt", "in the data folder");
        say(await api.fs.read(api.paths.data + "/notes/a.txt"));
        say(await outcome(api.process.spawn("ls")));
      }`,
    },
    { grants: ["process:cat", "net:127.0.0.1", "fs.read:data", "fs.write:data"] },
  );
  const dev = await devKernel(folder);
  try {
    await dev.load();
    await until(() => results(dev).length === 5, "every answer");
    const [cat, size, echoed, file, refused] = results(dev);
    assert.deepEqual(cat, ["through cat\n", { code: 0, signal: null }]);
    assert.equal(size, big.length);
    assert.equal(echoed, "POST streamed up");
    assert.equal(file, "in the data folder");
    assert.equal(refused.error, `PermissionNotGranted: ${dev.manifest.id} has no grant for process:ls`);
  } finally {
    await dev.close();
    server.close();
  }
});

test("settings start from the manifest's defaults and change as in the application; a secret comes from the environment; services are the plugin's own", async () => {
  process.env.TANDRIL_SECRET_API_KEY = "s3cret";
  const folder = pluginFolder(
    {
      "main.js": `${RESULTS}
      export async function activate(api) {
        api.settings.onChange((values) => say(["changed", values]));
        say(api.settings.get());
        say(await outcome(api.settings.set("greeting", "hi")));
        say(await outcome(api.settings.set("nope", 1)));
        say(await outcome(api.settings.set("api-key", "x")));
        say(await api.settings.secret("api-key"));
        await api.services.provide({ name: "clock", version: "1.0.0" }, { now: (params) => ({ at: 42, asked: params.zone }) });
        say(await outcome(api.services.get("clock").now({ zone: "utc" })));
        say(await outcome(api.services.get("weather").today()));
        say("done");
      }`,
    },
    { settings: { greeting: { default: "hello" }, count: { default: 3 }, "api-key": { secret: true } } },
  );
  const dev = await devKernel(folder);
  try {
    await dev.load();
    await until(() => results(dev).includes("done") && results(dev).some((r) => r[0] === "changed"), "every answer");
    const [initial, set, unknown, secretSet, secret, clock, weather] = results(dev).filter((r) => r[0] !== "changed");
    assert.deepEqual(initial, { greeting: "hello", count: 3 });
    assert.deepEqual(set, { ok: "hi" });
    assert.equal(unknown.error, 'the manifest declares no setting "nope"');
    assert.equal(secretSet.error, '"api-key" is a secret: the dev kernel reads it from the environment');
    assert.equal(secret, "s3cret");
    assert.deepEqual(clock, { ok: { at: 42, asked: "utc" } });
    assert.equal(weather.name, "ServiceUnavailable");
    assert.deepEqual(
      results(dev).find((r) => r[0] === "changed"),
      ["changed", { greeting: "hi", count: 3 }],
    );
  } finally {
    delete process.env.TANDRIL_SECRET_API_KEY;
    await dev.close();
  }
});

test("every refusal names the grant that is missing, and the plugin goes on", async () => {
  const folder = pluginFolder(
    {
      "main.js": `${RESULTS}
      export async function activate(api) {
        const call = (method, params) => outcome(api.host.call(method, params));
        say(await call("host/fs.read", { path: "main.js", workspaceId: "dev" }));
        say(await call("host/fs.write", { path: "x.txt", text: "" }));
        say(await call("host/fs.write", { path: "main.js", text: "", workspaceId: "dev" }));
        say(await call("host/fs.read", { path: "/etc/hostname", encoding: "utf8" }));
        say(await call("host/net.fetch", { url: "http://localhost:9/", headers: {} }));
        say(await call("host/env.get", { name: "PATH" }));
        say(await call("host/process.which", { program: "cat" }));
        say(await call("host/process.which", { program: "sh" }));
        say(await call("host/models.prompt", { prompt: "x" }));
        say(await call("host/slash.run", { name: "x" }));
        say("still running");
      }`,
    },
    { grants: ["fs.read:data", "net:example.com", "env:HOME", "process:echo"] },
  );
  const dev = await devKernel(folder);
  try {
    await dev.load();
    await until(() => results(dev).includes("still running"), "the last call");
    const refusals = results(dev).slice(0, -1);
    const name = dev.manifest.id;
    assert.deepEqual(
      refusals.map((r) => [r.error, r.name, r.permission, r.scope]),
      [
        [`PermissionNotGranted: ${name} has no grant for fs.read`, "PermissionNotGranted", "fs.read", undefined],
        [`PermissionNotGranted: ${name} has no grant for fs.write:data`, "PermissionNotGranted", "fs.write", "data"],
        [
          `the dev kernel writes only inside the data folder ${dev.dataDir}; the plugin's folder is its source: ${folder}/main.js`,
          "Error",
          undefined,
          undefined,
        ],
        [
          "the dev kernel serves files only inside the plugin's folder and its data folder, not /etc/hostname",
          "Error",
          undefined,
          undefined,
        ],
        [`PermissionNotGranted: ${name} has no grant for net:localhost`, "PermissionNotGranted", "net", "localhost"],
        [`PermissionNotGranted: ${name} has no grant for env:PATH`, "PermissionNotGranted", "env", "PATH"],
        [`PermissionNotGranted: ${name} has no grant for process:cat`, "PermissionNotGranted", "process", "cat"],
        [
          `PermissionNotGranted: ${name} has no grant for process.any`,
          "PermissionNotGranted",
          "process.any",
          undefined,
        ],
        [`PermissionNotGranted: ${name} has no grant for models.use`, "PermissionNotGranted", "models.use", undefined],
        [
          `PermissionNotGranted: ${name} has no grant for chats.control`,
          "PermissionNotGranted",
          "chats.control",
          undefined,
        ],
      ],
    );
    assert.ok(
      dev.lines.includes(`tandril-dev: host/env.get refused: PermissionNotGranted: ${name} has no grant for env:PATH`),
    );
    assert.ok(
      dev.lines.includes(
        "tandril-dev: host/fs.read failed: the dev kernel serves files only inside the plugin's folder and its data folder, not /etc/hostname",
      ),
    );
  } finally {
    await dev.close();
  }
});

test("a manifest that cannot be used is one clear line, and the next save loads", async (t) => {
  const cases = [
    ["no manifest", null, /has no tandril\.json: write one with at least "id" and "entry"$/],
    ["not JSON", "{ id: ", /^tandril\.json is not valid JSON: /],
    [
      "an unknown grant",
      { grants: ["fs.raed"] },
      /^tandril\.json: unknown grant "fs\.raed" \(the permissions are fs\.read, /,
    ],
    [
      "a bad file scope",
      { grants: ["fs.read:/etc"] },
      /^tandril\.json: unknown grant "fs\.read:\/etc" \(a file grant is bare, or scoped to the data folder/,
    ],
    ["no entry", { entry: undefined }, /^tandril\.json: "entry" names the plugin's entry module/],
    ["an entry not in the folder", { entry: "nope.ts" }, /^tandril\.json: the entry nope\.ts is not in the folder$/],
    ["an unknown key", { grant: [] }, /^tandril\.json: unknown key "grant"/],
  ];
  for (const [what, manifest, expected] of cases) {
    await t.test(what, async () => {
      const folder = pluginFolder({ "main.js": "export function activate() {}" }, manifest);
      const dev = await devKernel(folder);
      try {
        const { error } = await dev.load();
        assert.match(error, expected);
        assert.deepEqual(dev.lines, [`tandril-dev: ${error}`]);
        assert.equal(dev.status.state, "error");
        writeFileSync(path.join(folder, "tandril.json"), JSON.stringify({ id: "fixed", entry: "main.js" }));
        assert.deepEqual(await dev.load(), { error: null });
      } finally {
        await dev.close();
      }
    });
  }
});

const COUNTER = (heading) => `
export function activate(api) {
  api.slot("main", (ctx) => {
    const count = ctx.state.count ?? 0;
    return api.ui.column({}, [
      api.ui.heading(${JSON.stringify(heading)}),
      api.ui.text("count " + count),
      api.ui.button({ label: "add", onClick: () => { ctx.state.count = count + 1; ctx.update(); } }),
    ]);
  }, { title: "Counter" });
}`;

test("reload on save keeps the view's id and state; a load error names its place; the next save loads again", async () => {
  const folder = pluginFolder({ "main.js": COUNTER("first") });
  const dev = await devKernel(folder);
  const model = new TreeModel();
  dev.on("patch", (patch) => model.apply(patch));
  const shown = (view) => JSON.stringify(model.tree(view));
  try {
    await dev.load();
    dev.watch();
    const [view] = dev.views;
    await until(() => shown(view.id)?.includes("count 0"), "the first render");
    const button = model.nodeAt(view.id, [2]);
    assert.equal((await dev.uiEvent({ view: view.id, node: button, event: "onClick" })).result.handled, true);
    await until(() => shown(view.id).includes("count 1"), "the click's render");

    writeFileSync(path.join(folder, "main.js"), COUNTER("second"));
    await until(() => shown(view.id).includes("second"), "the reloaded render");
    assert.match(shown(view.id), /count 1/);
    assert.deepEqual(
      dev.views.map((v) => v.id),
      [view.id],
    );

    writeFileSync(path.join(folder, "main.js"), "export function activate(api) {\n  let x = ;\n}");
    await until(() => dev.status.state === "error", "the load error");
    // The place of the fault, without the load counter the helper adds to module names.
    const fault = "Error: unexpected token in expression: ';'\n    at main.js:2:11";
    assert.equal(dev.status.message, fault);
    assert.ok(dev.lines.includes(`tandril-dev: reload of ${dev.manifest.id} failed: ${fault}`));
    await until(() => dev.views.length === 0, "the old version's views to go");

    writeFileSync(path.join(folder, "main.js"), COUNTER("third"));
    await until(() => dev.status.state === "loaded" && dev.views.length === 1, "the fixed version");
    await until(() => shown(dev.views[0].id)?.includes("third"), "the fixed version's render");
  } finally {
    await dev.close();
  }
});

test("two saves in quick succession make one reload of the last version", async () => {
  const folder = pluginFolder({ "main.js": `export function activate() { console.log("version 1"); }` });
  const dev = await devKernel(folder);
  try {
    await dev.load();
    dev.watch();
    writeFileSync(path.join(folder, "main.js"), `export function activate() { console.log("version 2"); }`);
    writeFileSync(path.join(folder, "main.js"), `export function activate() { console.log("version 3"); }`);
    await until(() => dev.logs.some((l) => l.message === "version 3"), "the last version");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(
      dev.logs.map((l) => l.message),
      ["version 1", "version 3"],
    );
    assert.equal(dev.lines.filter((line) => line.startsWith("tandril-dev: reloaded")).length, 1);
  } finally {
    await dev.close();
  }
});

test("a plugin stopped by a ceiling is one line; the dev kernel goes on and loads it again", async (t) => {
  const cases = [
    ["busy", { busyMs: 200 }, "for (;;) {}"],
    ["memory", { memoryMb: 32 }, "const all = []; for (;;) all.push(new Array(100000).fill(all.length));"],
  ];
  for (const [reason, limits, spin] of cases) {
    await t.test(reason, async () => {
      const folder = pluginFolder(
        { "main.js": `export function activate(api) { api.on("spin", () => { ${spin} }); }` },
        { limits },
      );
      const dev = await devKernel(folder);
      try {
        await dev.load();
        dev.notify("host/event", { event: "spin" });
        await until(() => dev.status.state === "stopped", "the stop");
        assert.match(dev.status.message, new RegExp(`^${reason}: `));
        const stops = dev.lines.filter((line) => line.includes(` stopped (${reason}): `));
        assert.equal(stops.length, 1);
        assert.match(stops[0], /; save a file to load it again$/);
        assert.deepEqual(await dev.load(), { error: null });
        assert.equal(dev.status.state, "loaded");
      } finally {
        await dev.close();
      }
    });
  }
});

// A sanitizer build's helper says once, before anything else, that its plugins run without a sandbox; the
// command line passes that line on, and it is not among the lines a case compares.
const withoutSandboxNotice = (text) => text.replace(/^tandril-plugin-host: plugins run without a sandbox: .*\n/m, "");

/** Runs the command line; resolves with its status and output. */
function cli(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [CLI, ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    child.on("exit", (code) =>
      resolve({ code, stdout: withoutSandboxNotice(stdout), stderr: withoutSandboxNotice(stderr) }),
    );
  });
}

test("the command line refuses a malformed call with its usage, and a folder that does not load with the load's line", async () => {
  const usage = await cli(["call"]);
  assert.equal(usage.code, 64);
  assert.match(usage.stderr, /^tandril-dev: a plugin folder and what to do with it\nusage: tandril-dev run <folder>/);
  const nowhere = await cli(["run", path.join(scratch, "nowhere")]);
  assert.deepEqual(
    [nowhere.code, nowhere.stderr],
    [1, `tandril-dev: ${path.join(scratch, "nowhere")} is not a folder\n`],
  );
  const badJson = await cli(["call", pluginFolder({ "main.js": "" }), "tool", "{"]);
  assert.equal(badJson.code, 64);
  assert.match(badJson.stderr, /^tandril-dev: the tool's input is not valid JSON: /);
  const broken = await cli([
    "command",
    pluginFolder({ "main.js": "export function activate() { throw new Error('no'); }" }),
    "x",
  ]);
  assert.equal(broken.code, 1);
  assert.match(broken.stdout, /^tandril-dev: load of p\d+ failed: Error: no\n/);
});

test("tandril-dev command runs a declared command and prints its log; the manifest refuses an undeclared one", async () => {
  const folder = pluginFolder(
    {
      "main.js": `export function activate(api) {
        api.command({ id: "demo.hello", run: async () => { await api.sleep(50); console.log("hello from the command"); } });
      }`,
    },
    { contributes: { commands: [{ id: "demo.hello", title: "Say hello" }] } },
  );
  const ran = await cli(["command", folder, "demo.hello"]);
  assert.equal(ran.code, 0, ran.stderr);
  assert.match(ran.stdout, /\[info\] hello from the command\nran demo\.hello\n$/);
  const missing = await cli(["command", folder, "demo.other"]);
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /^tandril-dev: p\d+ has no command demo\.other\n$/);

  const undeclared = pluginFolder(
    { "main.js": `export function activate(api) { api.command({ id: "demo.other", run() {} }); }` },
    { contributes: { commands: [{ id: "demo.hello" }] } },
  );
  const refused = await cli(["command", undeclared, "demo.other"]);
  assert.equal(refused.code, 1);
  assert.match(
    refused.stdout,
    /failed: Error: the command demo\.other is not in the manifest: declare it in contributes\.commands/,
  );
});

test("the notes example through the command line: its tools, its command and its file", async () => {
  const data = path.join(scratch, "notes-data");
  const notes = path.join(ROOT, "examples", "notes");
  const run = (...args) => cli([...args, "--data", data]);

  const added = await run("call", notes, "add_note", '{"text":"buy milk"}');
  assert.equal(added.code, 0, added.stderr);
  assert.deepEqual(JSON.parse(added.stdout), {
    content: [{ type: "text", text: '{"count":1}' }],
    structuredContent: { count: 1 },
  });
  await run("call", notes, "add_note", '{"text":"call Ada"}');
  const found = await run("call", notes, "search_notes", '{"query":"MILK"}');
  assert.deepEqual(JSON.parse(found.stdout), { content: [{ type: "text", text: "- buy milk" }] });
  assert.deepEqual(
    JSON.parse(readFileSync(path.join(data, "notes.json"), "utf8")).map((note) => note.text),
    ["buy milk", "call Ada"],
  );

  const missing = await run("call", notes, "nope");
  assert.equal(missing.code, 1);
  assert.deepEqual(JSON.parse(missing.stdout), {
    content: [{ type: "text", text: "notes has no tool nope" }],
    isError: true,
  });

  const cleared = await run("command", notes, "notes.clear");
  assert.equal(cleared.code, 0, cleared.stderr);
  assert.match(cleared.stdout, /ran notes\.clear\n$/);
  assert.deepEqual(JSON.parse(readFileSync(path.join(data, "notes.json"), "utf8")), []);
});
