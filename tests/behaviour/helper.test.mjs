// Plugin mode at the frame level: start-up, refusals, routing and the end of the helper.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { closeSync, openSync, readFileSync, readSync, realpathSync } from "node:fs";
import { Kernel, VERSION, hostPath, encodeFrame, loadFrame } from "../driver/kernel.mjs";

const USAGE =
  "usage: tandril-plugin-host --group official | --group plugin --plugin <folder> | --self-test [--port <port>] [--socket <path>] [--plugin-file <path>] | --code-mode";

test("refused command lines print one line and exit 64 before any frame", () => {
  const cases = [
    [[], USAGE],
    [["--nonsense"], USAGE],
    [["--group"], USAGE],
    [["--group", "other"], USAGE],
    [["--group", "plugin"], "--group plugin needs --plugin <folder>"],
    [["--group", "plugin", "--plugin"], "--group plugin needs --plugin <folder>"],
    [["--group", "plugin", "--plugin", ""], "--group plugin needs --plugin <folder>"],
    [["--self-test", "--port", "65536"], "not a port: 65536"],
    [["--self-test", "--port", "-1"], "not a port: -1"],
    [["--self-test", "--port", "+"], "not a port: +"],
    [["--self-test", "--port", ""], "not a port: "],
    [["--self-test", "--port", "8o"], "not a port: 8o"],
    [["--group", "x", "--group", "official"], USAGE],
  ];
  for (const [args, line] of cases) {
    const run = spawnSync(hostPath(), args, { input: "" });
    assert.equal(run.status, 64, `status for ${JSON.stringify(args)}`);
    assert.equal(run.stderr.toString(), line + "\n", `stderr for ${JSON.stringify(args)}`);
    assert.equal(run.stdout.length, 0);
  }
});

test("end of input right after start: the hello frame only, exit 0", async () => {
  const k = await Kernel.start(["--group", "official"]);
  const hello = await k.frame();
  assert.deepEqual(Object.keys(hello.hello), ["sandboxed", "platform", "version"]);
  assert.equal(hello.hello.platform, "linux");
  assert.equal(hello.hello.version, VERSION);
  const { code } = await k.end();
  assert.equal(code, 0);
  assert.equal(k.seen.length, 1);
});

test("bad frames are reported on standard error and reading goes on", async () => {
  const k = await Kernel.start(["--group", "official"]);
  await k.frame();
  k.sendText("");
  k.sendText('{"plugin":"p"}');
  k.sendText('{"message":1}');
  k.sendText("{}");
  k.sendText('{"control":"app_state"}');
  k.sendText('{"plugin":"p","message":1} x');
  k.sendText('{"plugin":"p","plugin":"q","message":1}');
  k.sendText('{"control":"load","plugin":"p"}');
  k.sendText('{"plugin":"p","message":1} \n');
  k.send({ control: "shutdown" });
  const { code, stderr } = await k.exit();
  assert.equal(code, 0);
  const lines = stderr
    .trimEnd()
    .split("\n")
    .filter((line) => !line.includes("without a sandbox"));
  assert.equal(lines.length, 8, stderr);
  assert.match(lines[0], /^tandril-plugin-host: a frame that cannot be read: /);
  assert.equal(lines[1], "tandril-plugin-host: a frame of unknown shape");
  assert.equal(lines[2], "tandril-plugin-host: a frame of unknown shape");
  assert.equal(lines[3], "tandril-plugin-host: a frame of unknown shape");
  assert.match(lines[4], /^tandril-plugin-host: a control frame: .*state/);
  assert.match(lines[5], /^tandril-plugin-host: a frame that cannot be read: /);
  assert.match(lines[6], /^tandril-plugin-host: a frame that cannot be read: .*plugin/);
  assert.match(lines[7], /^tandril-plugin-host: a control frame: .*id/);
});

test("input errors end plugin mode with 74", async (t) => {
  const cases = [
    ["a length cut short", Buffer.from([1, 0])],
    ["a payload cut short", Buffer.concat([Buffer.from([10, 0, 0, 0]), Buffer.from("{}")])],
    ["a length over the limit", Buffer.from([0x01, 0x00, 0x00, 0x04])],
  ];
  for (const [name, bytes] of cases) {
    await t.test(name, async () => {
      const k = await Kernel.start(["--group", "official"]);
      await k.frame();
      k.sendBytes(bytes);
      const { code, stderr } = await k.end();
      assert.equal(code, 74);
      if (name.includes("over")) {
        assert.match(stderr, /tandril-plugin-host: a frame of 67108865 bytes is over the 64 MiB limit\n/);
      } else {
        assert.match(stderr, /tandril-plugin-host: .*ended/);
      }
    });
  }
});

test("the plugin group serves only its own plugin", async () => {
  const k = await Kernel.start(["--group", "plugin", "--plugin", "a"]);
  await k.frame();
  const refused = await k.load({ plugin: "b" });
  assert.deepEqual(refused, { loaded: "b", error: "this helper runs only the plugin a" });
  const served = await k.load({ plugin: "a" });
  assert.equal(served.loaded, "a");
  assert.notEqual(served.error, "this helper runs only the plugin a");
  await k.end();
});

test("random bytes never crash the helper", async () => {
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  for (let run = 0; run < 20; run++) {
    const k = await Kernel.start(["--group", "official"]);
    await k.frame();
    const frames = [];
    for (let i = 0; i < 20; i++) {
      const body = Buffer.alloc(Math.floor(random() * 64));
      for (let j = 0; j < body.length; j++)
        body[j] = random() < 0.5 ? '{}[]":,a1 '.charCodeAt(Math.floor(random() * 11)) : Math.floor(random() * 256);
      frames.push(encodeFrame(body));
    }
    k.sendBytes(Buffer.concat(frames));
    const { code, signal } = await k.end();
    assert.equal(signal, null);
    // Every frame is whole, so each bad payload is reported and reading goes on to the end of input.
    assert.equal(code, 0);
  }
});

test("a closed standard output is reported once and the helper still ends cleanly", async () => {
  const k = await Kernel.start(["--group", "official"]);
  await k.frame();
  k.child.stdout.destroy();
  k.send({ control: "load", plugin: "p", id: "p", entry: "main.js", files: {}, viewBase: 1 });
  const { code, stderr } = await k.end();
  assert.equal(code, 0);
  assert.match(stderr, /tandril-plugin-host: cannot write to the host: /);
});

test("a plugin still running when plugin mode ends is left behind after the bound, and the others' frames are written", async (t) => {
  const runaway = `export function activate() { for (;;) {} }`;
  const working = `export function activate() { console.log("ready") }`;
  const endings = [
    ["a shutdown frame", (k) => k.send({ control: "shutdown" }), 0],
    ["the end of input", (k) => k.child.stdin.end(), 0],
    ["an input error", (k) => k.sendBytes(Buffer.from([9, 0, 0, 0, 123])) || k.child.stdin.end(), 74],
  ];
  for (const [name, end, status] of endings) {
    await t.test(name, async () => {
      const k = await Kernel.started();
      // A busy ceiling of an hour: only the bound on the end of plugin mode lets the helper go.
      k.send(
        loadFrame({ plugin: "runaway", limits: { memoryMb: 64, busyMs: 3_600_000 }, files: { "main.js": runaway } }),
      );
      assert.equal((await k.load({ plugin: "working", files: { "main.js": working } })).error, null);
      await k.log("working", (p) => p.message === "ready");
      end(k);
      const { code, stderr } = await k.exit(15_000);
      assert.equal(code, status);
      assert.match(
        stderr,
        /tandril-plugin-host: a plugin thread did not end within 3 seconds; plugin mode ends without it\n/,
      );
    });
  }
});

test("the program is position-independent, placed anew at each start, and needs no dynamic loader when linked statically", async () => {
  const header = Buffer.alloc(4096);
  const fd = openSync(hostPath(), "r");
  readSync(fd, header, 0, header.length, 0);
  closeSync(fd);
  assert.equal(header.readUInt16LE(16), 3, "an ELF file of type DYN");
  const [at, size, count] = [Number(header.readBigUInt64LE(32)), header.readUInt16LE(54), header.readUInt16LE(56)];
  const PT_INTERP = 3;
  let interpreter = false;
  for (let i = 0; i < count; i++) interpreter ||= header.readUInt32LE(at + i * size) === PT_INTERP;
  // The release build is static; the sanitizer builds, dynamic, say so through ctest's environment.
  const linkedStatically = process.env.TANDRIL_TEST_STATIC !== "0";
  assert.equal(interpreter, !linkedStatically, "a dynamic loader named exactly when linked dynamically");

  const program = realpathSync(hostPath());
  const loadAddress = async () => {
    const k = await Kernel.started();
    const maps = readFileSync(`/proc/${k.child.pid}/maps`, "utf8").split("\n");
    await k.end();
    return maps.find((line) => line.endsWith(" " + program))?.split("-")[0];
  };
  const [first, second] = [await loadAddress(), await loadAddress()];
  assert.ok(first && second, "the program's own mapping is found");
  assert.notEqual(first, second);
});
