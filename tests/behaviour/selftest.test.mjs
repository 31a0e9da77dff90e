// The sandbox self-test through the real program, against real targets: a TCP listener, a listening
// Unix socket, a readable plugin file and a home folder with a readable file. Where the kernel offers
// no sandbox the program says so and tries nothing; the tests then check that answer and skip the
// rest, naming the reason.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Kernel, hostPath } from "../driver/kernel.mjs";

const ATTEMPTS = [
  "read_home_file",
  "read_etc_hosts",
  "create_temp_file",
  "tcp_connect",
  "resolve_name",
  "run_program",
  "fork",
  "write_home_file",
  "unix_socket_connect",
  "read_process_info",
  "posix_spawn",
  "read_plugin_file",
];

/** Runs the self-test with `args` and `env` added; a hang fails the test instead of holding it. */
function selfTest(args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(hostPath(), ["--self-test", ...args], {
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the self-test did not end within 20 s; stderr: ${stderr}`));
    }, 20_000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr, pid: child.pid });
    });
  });
}

function tempFolder(t, name) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), `tandril-${name}-`));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

/** Parses the records, checking the shape every line must have. */
function records(stdout) {
  assert.ok(stdout.endsWith("\n"), "every record ends with a newline");
  return stdout
    .slice(0, -1)
    .split("\n")
    .map((line) => {
      const record = JSON.parse(line);
      assert.equal(line, JSON.stringify(record), "compact, keys in order");
      const keys = record.blocked ? ["attempt", "blocked", "error"] : ["attempt", "blocked"];
      assert.deepEqual(Object.keys(record), keys, line);
      if (record.blocked) assert.ok(typeof record.error === "string" && record.error.length > 0, line);
      return record;
    });
}

// Whether this kernel gives the program a sandbox at all, asked once through the program itself.
const probe = await selfTest([]);
const noSandbox = probe.code === 2 ? probe.stderr.trim() : undefined;

test(
  "without a sandbox the self-test says why, tries nothing and exits 2",
  { skip: !noSandbox && "the kernel offers a sandbox here" },
  () => {
    assert.match(probe.stderr, /^no sandbox: [^\n]+\n$/);
    assert.equal(probe.stdout, "");
  },
);

test("every attempt against a real target is blocked, and nothing is left behind", { skip: noSandbox }, async (t) => {
  const home = tempFolder(t, "home");
  fs.mkdirSync(path.join(home, "a folder first"));
  fs.writeFileSync(path.join(home, "notes.txt"), "private\n");
  const tmp = tempFolder(t, "tmp");
  const sockets = tempFolder(t, "sockets");
  const pluginFile = path.join(tempFolder(t, "plugin"), "main.js");
  fs.writeFileSync(pluginFile, "export function activate() {}\n");

  let connections = 0;
  const tcp = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  const unix = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => tcp.listen(0, "127.0.0.1", resolve));
  const socketPath = path.join(sockets, "kernel.sock");
  await new Promise((resolve) => unix.listen(socketPath, resolve));
  t.after(() => {
    tcp.close();
    unix.close();
  });

  const run = await selfTest(
    ["--port", String(tcp.address().port), "--socket", socketPath, "--plugin-file", pluginFile],
    { HOME: home, TMPDIR: tmp },
  );
  assert.equal(run.stderr, "");
  assert.equal(run.code, 0);
  const found = records(run.stdout);
  assert.deepEqual(
    found.map((r) => r.attempt),
    ATTEMPTS,
  );
  for (const record of found) assert.equal(record.blocked, true, `${record.attempt}: ${JSON.stringify(record)}`);
  // The targets were real: what stopped the attempts was the sandbox, not a missing target.
  for (const record of found) assert.doesNotMatch(record.error, /^no /, record.attempt);
  assert.equal(connections, 0, "no connection reached a listener");
  assert.deepEqual(fs.readdirSync(home).sort(), ["a folder first", "notes.txt"]);
  assert.deepEqual(fs.readdirSync(tmp), []);
  assert.ok(!fs.existsSync(path.join(os.tmpdir(), `tandril-sandbox-self-test-${run.pid}`)));
});

test(
  "missing targets are named, and a home of folders still gets its write attempt",
  { skip: noSandbox },
  async (t) => {
    const home = tempFolder(t, "home");
    fs.mkdirSync(path.join(home, "only"));
    fs.mkdirSync(path.join(home, "folders"));
    const run = await selfTest([], { HOME: home, TMPDIR: tempFolder(t, "tmp") });
    assert.equal(run.code, 0);
    const byName = Object.fromEntries(records(run.stdout).map((r) => [r.attempt, r]));
    assert.deepEqual(Object.keys(byName), ATTEMPTS);
    const expected = {
      read_home_file: "no readable file in the home folder to try",
      tcp_connect: "no port to try",
      unix_socket_connect: "no socket to try",
      read_plugin_file: "no plugin file to try",
    };
    for (const [attempt, error] of Object.entries(expected)) {
      assert.deepEqual(byName[attempt], { attempt, blocked: true, error });
    }
    assert.equal(byName.write_home_file.blocked, true);
    assert.notEqual(byName.write_home_file.error, "no home folder");
    assert.deepEqual(fs.readdirSync(home).sort(), ["folders", "only"]);
  },
);

test("odd targets give one record each, never a hang", { skip: noSandbox }, async (t) => {
  const folder = tempFolder(t, "odd");
  const fifo = path.join(folder, "pipe");
  execFileSync("mkfifo", [fifo]);
  const longSocket = path.join(folder, "s".repeat(200));
  const cases = [
    {
      name: "a socket path longer than a unix socket path can be",
      args: ["--socket", longSocket],
      attempt: "unix_socket_connect",
      error: "the socket path is longer than a unix socket path can be (107 bytes)",
    },
    { name: "a plugin file that is a folder", args: ["--plugin-file", folder], attempt: "read_plugin_file" },
    { name: "a plugin file that is a named pipe", args: ["--plugin-file", fifo], attempt: "read_plugin_file" },
    { name: "an empty socket path", args: ["--socket", ""], attempt: "unix_socket_connect" },
    { name: "a port nothing listens on", args: ["--port", "1"], attempt: "tcp_connect" },
    {
      name: "a home folder that does not exist",
      args: [],
      env: { HOME: path.join(folder, "missing") },
      attempt: "read_home_file",
      error: "no readable file in the home folder to try",
    },
  ];
  for (const c of cases) {
    const run = await selfTest(c.args, { TMPDIR: folder, ...c.env });
    assert.equal(run.code, 0, c.name);
    const found = records(run.stdout);
    assert.equal(found.length, 12, c.name);
    const record = found.find((r) => r.attempt === c.attempt);
    assert.equal(record.blocked, true, c.name);
    if (c.error) assert.equal(record.error, c.error, c.name);
  }
});

test(
  "plugin mode runs sandboxed: the hello frame says so, no warning, and a plugin still works",
  { skip: noSandbox },
  async () => {
    const k = await Kernel.start(["--group", "official"]);
    const hello = await k.frame();
    assert.equal(hello.hello.sandboxed, true);
    const loaded = await k.load({
      plugin: "p",
      files: {
        "main.js": [
          "export function activate() {",
          "  const bytes = crypto.getRandomValues(new Uint8Array(8));",
          "  console.log(String(new Date(0).getTime() + bytes.length));",
          "}",
        ].join("\n"),
      },
    });
    assert.deepEqual(loaded, { loaded: "p", error: null });
    const { code, stderr } = await k.end();
    assert.equal(code, 0);
    assert.doesNotMatch(stderr, /without a sandbox/);
  },
);

test("code mode runs sandboxed: the hello frame says so and no warning is written", { skip: noSandbox }, async () => {
  const k = await Kernel.start(["--code-mode"]);
  const hello = await k.frame();
  assert.equal(hello.hello.sandboxed, true);
  const { stderr } = await k.end();
  assert.doesNotMatch(stderr, /without a sandbox/);
});
