// Runs an example plugin that draws a view, playing the kernel: loads it, applies every "ui/patch" to a
// model of the kernel's tree and prints the tree, clicks the first button with a "ui/event", and prints
// the tree again. The road of a load and a click, in one command:
//   node examples/click.mjs [examples/<name>]
import path from "node:path";
import { Kernel, readPluginFiles } from "../tests/driver/kernel.mjs";
import { TreeModel } from "../tests/driver/tree-model.mjs";

const folder = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), "counter"));

const kernel = await Kernel.start(["--group", "official"]);
const model = new TreeModel();
const plugin = path.basename(folder);

/** Prints what the plugin sent since last time; patches are applied to the model and the tree printed. */
function show(frames) {
  for (const frame of frames) {
    const message = frame.message;
    if (message === undefined) {
      console.log(`helper → ${JSON.stringify(frame)}`);
    } else if (message.method === "ui/patch") {
      model.apply(message.params);
      const { view, ops, reset } = message.params;
      console.log(`helper → ui/patch for view ${view}: ${ops.length} operation(s)${reset ? ", reset" : ""}`);
      for (const op of ops) console.log(`    ${JSON.stringify(op)}`);
      console.log(`  the kernel's tree of view ${view} is now:`);
      console.log(indent(model.text(view, { withIds: true }), "    "));
    } else if (message.method === "host/events.subscribe") {
      console.log(`helper → ${message.method} (answered)`);
      kernel.answer(plugin, message.id, {});
    } else {
      console.log(`helper → ${JSON.stringify(message)}`);
    }
  }
}

const indent = (text, pad) =>
  text
    .split("\n")
    .map((line) => pad + line)
    .join("\n");

console.log(`helper → ${JSON.stringify(await kernel.frame())}`);
const files = readPluginFiles(folder);
const entry = files["main.ts"] !== undefined ? "main.ts" : "main.js";
console.log(`kernel → load ${plugin} (${Object.keys(files).join(", ")})`);
kernel.send({ control: "load", plugin, id: plugin, entry, files, viewBase: 1000, grants: [] });
const loaded = await kernel.take((f) => f.loaded === plugin, 10_000, "the loaded frame");
// The messages of the load came before its loaded frame; show them in that order.
show([...kernel.frames.splice(0), loaded, ...(await kernel.drain(200))]);

const button = [...model.views.entries()].flatMap(([view, state]) =>
  [...state.nodes.values()]
    .filter((node) => node.type === "button" && node.props.onClick === true)
    .map((node) => ({ view, node })),
)[0];
if (button === undefined) {
  console.log("the plugin drew no button to click");
} else {
  const params = { view: button.view, node: button.node.id, event: "onClick", payload: null, seq: 1 };
  console.log(`kernel → ui/event ${JSON.stringify(params)}  (the user clicks "${button.node.props.label}")`);
  const answer = await kernel.request(plugin, "ui/event", params);
  console.log(`helper → answer ${JSON.stringify(answer.result ?? answer.error)}`);
  show(await kernel.drain(200));
}

kernel.shutdown();
const { code } = await kernel.exit();
console.log(`helper exited with status ${code}`);
