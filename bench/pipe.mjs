// The helper driven straight through its pipes, for benchmarks: plugins loaded through the test driver, then every frame
// read off standard output without the driver's bookkeeping (which would measure the driver), and the frames made
// while one chunk is read written together, in one write, as a kernel writes them.
import { FrameReader, Kernel, encodeFrame, hostPath } from "../tests/driver/kernel.mjs";

/**
 * Starts the helper and loads each plugin (name -> the text of its main.js), answering its event subscription.
 * `wrap` runs the helper under another program (valgrind, for bench/instructions.mjs).
 */
export async function startWith(plugins, { wrap = [] } = {}) {
  const args = ["--group", "official"];
  const kernel = wrap.length
    ? await Kernel.started([...wrap.slice(1), hostPath(), ...args], { host: wrap[0] })
    : await Kernel.started(args);
  for (const [plugin, source] of Object.entries(plugins)) {
    const loaded = await kernel.load({ plugin, files: { "main.js": source } });
    if (loaded.error) throw new Error(`${plugin}: ${loaded.error}`);
    const subscribe = await kernel.method(plugin, "host/events.subscribe");
    kernel.answer(plugin, subscribe.id, {});
  }
  return kernel;
}

/**
 * Takes the helper's output from the driver: `onMessage(plugin, message)` sees every message. Returns `send(plugin,
 * text)`, which queues a message, and `flush()`, which writes the queued ones; they are also written after each chunk
 * read.
 */
export function rawPipe(kernel, onMessage) {
  kernel.child.stdout.removeAllListeners("data");
  const reader = new FrameReader();
  let batch = [];
  const flush = () => {
    if (batch.length) kernel.child.stdin.write(Buffer.concat(batch));
    batch = [];
  };
  kernel.child.stdout.on("data", (chunk) => {
    for (const payload of reader.push(chunk)) {
      const frame = JSON.parse(payload.toString("utf8"));
      if (frame.message !== undefined) onMessage(frame.plugin, frame.message);
    }
    flush();
  });
  const send = (plugin, text) => batch.push(encodeFrame(`{"plugin":${JSON.stringify(plugin)},"message":${text}}`));
  return { send, flush };
}

/**
 * Keeps up to `window` of `total` requests out: `send(n)` makes the n-th (1 to total), `answered()` counts one answer
 * and sends the next. `finished` resolves with the seconds from the first request to the last answer.
 */
export function pipeline(total, window, send) {
  let next = 1;
  let done = 0;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  const answered = () => {
    done++;
    if (next <= total) send(next++);
    if (done === total) finish();
  };
  const started = process.hrtime.bigint();
  while (next <= Math.min(window, total)) send(next++);
  return { answered, finished: finished.then(() => Number(process.hrtime.bigint() - started) / 1e9) };
}

/** Ends the helper after a benchmark. */
export async function stop(kernel) {
  kernel.shutdown();
  await kernel.exit();
}

/** A rate as the benchmarks print it: "12,345/s". */
export const rate = (n, seconds) => `${Math.round(n / seconds).toLocaleString("en")}/s`;
