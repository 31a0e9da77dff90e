// Runs one example plugin through the helper, playing the kernel, and prints every frame as it goes.
//   node examples/run.mjs [examples/<name>]
import path from "node:path";
import { Kernel, readPluginFiles } from "../tests/driver/kernel.mjs";

const folder = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), "hello"));

const show = (direction, frame) => console.log(`${direction} ${JSON.stringify(frame)}`);

const kernel = await Kernel.start(["--group", "official"]);
show("helper →", await kernel.frame());
const files = readPluginFiles(folder);
const entry = files["main.ts"] !== undefined ? "main.ts" : "main.js";
const plugin = path.basename(folder);
show("kernel →", { control: "load", plugin, entry, files: Object.keys(files) });
for (const frame of [await kernel.load({ plugin, entry, files }), ...(await kernel.drain(200))])
  show("helper →", frame);
show("kernel →", { control: "shutdown" });
kernel.shutdown();
const { code, stderr } = await kernel.exit();
for (const frame of kernel.frames) show("helper →", frame);
process.stderr.write(stderr);
console.log(`helper exited with status ${code}`);
