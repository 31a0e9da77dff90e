// The cost of one tool-call round trip inside a run of sequential calls: the program awaits each
// call before making the next.
//   node bench/codemode/calls.mjs [count]
// Two ways of answering: "in turn" answers each call frame as it arrives, as a kernel does, so the
// helper sleeps on its input between calls; "queued ahead" writes every result before the first call
// is read (results for ids not yet asked are never sent early: the ids are 1..count in order and the
// helper reads the next frame only once the program waits again), which leaves only the helper's own
// work. For each, the wall time per round trip and the helper's processor time per call (user +
// system, from the shell's `times` after the helper exits; start-up included).
import { Kernel, encodeFrame, hostPath } from "../../tests/driver/kernel.mjs";

const count = Number(process.argv[2] ?? 10_000);
const code = `for (let i = 0; i < ${count}; i++) await tools.bench.echo({ i }); return "done"`;
const result = (id) => `{"result":{"id":${id},"value":{"ok":true}}}`;

// bash runs the helper as its child and then reports the children's processor times.
function startHelper() {
  return Kernel.start(["-c", '"$0" --code-mode; status=$?; times >&2; exit $status', hostPath()], {
    host: "/bin/bash",
  });
}

function childSeconds(stderr) {
  // `times` prints the shell's own times, then its children's: "0m0.123s 0m0.045s".
  const children = stderr.trim().split("\n").at(-1);
  return [...children.matchAll(/(\d+)m([\d.]+)s/g)].map(
    ([, minutes, seconds]) => Number(minutes) * 60 + Number(seconds),
  );
}

async function measure(queuedAhead) {
  const kernel = await startHelper();
  await kernel.frame();
  const started = process.hrtime.bigint();
  kernel.send({ run: { code, tools: [{ plugin: "bench", name: "echo" }] } });
  if (queuedAhead) {
    const frames = [];
    for (let id = 1; id <= count; id++) frames.push(encodeFrame(result(id)));
    kernel.sendBytes(Buffer.concat(frames));
  }
  let calls = 0;
  for (;;) {
    const frame = await kernel.frame(600_000);
    if (frame.done) {
      if (frame.done.value !== "done" || calls !== count)
        throw new Error(`unexpected end: ${JSON.stringify(frame.done)}`);
      break;
    }
    calls += 1;
    if (!queuedAhead) kernel.sendText(result(frame.call.id));
  }
  const wallSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  const { code: status, stderr } = await kernel.end();
  if (status !== 0) throw new Error(`the helper ended with ${status}: ${stderr}`);
  const [user, system] = childSeconds(stderr);
  const micro = (s) => ((s / count) * 1e6).toFixed(1);
  console.log(
    `${count} sequential tool calls, results ${queuedAhead ? "queued ahead" : "in turn"}: ${wallSeconds.toFixed(3)} s`,
  );
  console.log(`  wall time per round trip:       ${micro(wallSeconds)} us`);
  console.log(
    `  helper processor time per call: ${micro(user + system)} us (user ${micro(user)}, system ${micro(system)})`,
  );
}

await measure(false);
await measure(true);
