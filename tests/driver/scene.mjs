// A plugin that runs whatever code the test sends it, for tests of views and the API object. The test
// sends code as a host event "run"; the plugin runs it with `h`, `html`, `ui`, the API object and a
// scratch object `S`; a value it returns comes back as a "result" log line. After each step the test
// sends requests "initialize" as a barrier: everything the step made the plugin send (its patches
// after the flush included) arrives before their answers.
//
//   const scene = await Scene.load(kernel, "views-a", `S.v = api.slot("main", () => S.tree);`);
//   const { patches } = await scene.run(`S.tree = h("div", null, "a")`);
import { TreeModel } from "./tree-model.mjs";

const PLUGIN = (setup) => `
import { h, html, ui } from "tandril";
const S = {};
const show = (key, value) => (typeof value === "function" ? "<fn>" : value);
export function activate(api) {
  api.on("run", (event) => {
    const result = new Function("h", "html", "ui", "api", "S", event.code)(h, html, ui, api, S);
    if (result !== undefined) console.log("result " + JSON.stringify(result, show));
  });
  new Function("h", "html", "ui", "api", "S", ${JSON.stringify(setup)})(h, html, ui, api, S);
}
`;

export class Scene {
  /** Loads the scene plugin under `plugin` and runs `setup` inside its `activate`. */
  static async load(kernel, plugin, setup = "", spec = {}) {
    const scene = new Scene(kernel, plugin);
    scene.loaded = await kernel.load({ plugin, files: { "main.js": PLUGIN(setup) }, ...spec });
    scene.first = scene.take();
    return scene;
  }

  constructor(kernel, plugin) {
    this.kernel = kernel;
    this.plugin = plugin;
    this.model = new TreeModel();
  }

  /** Removes and returns every message of this plugin received so far; patches go into the model. */
  take() {
    const frames = this.kernel.frames;
    const messages = [];
    for (let i = 0; i < frames.length;) {
      if (frames[i].plugin === this.plugin && frames[i].message !== undefined) {
        messages.push(frames.splice(i, 1)[0].message);
      } else i++;
    }
    // The subscription to host events is answered at once, so that a reload can settle and release.
    for (const m of messages) {
      if (m.method === "host/events.subscribe" && m.id !== undefined) this.kernel.answer(this.plugin, m.id, {});
    }
    const patches = messages.filter((m) => m.method === "ui/patch").map((m) => m.params);
    for (const patch of patches) this.model.apply(patch);
    const logs = messages.filter((m) => m.method === "host/log").map((m) => m.params);
    const results = logs.filter((l) => l.message.startsWith("result ")).map((l) => JSON.parse(l.message.slice(7)));
    const errors = logs.filter((l) => l.level === "error").map((l) => l.message);
    const rest = messages.filter((m) => m.method !== "ui/patch" && m.method !== "host/log");
    return { messages, patches, results, errors, rest, result: results[0] };
  }

  /**
   * Waits until everything the plugin sent before now has arrived, and takes it. Two requests, because a
   * request is answered before the flush that follows it: the second answer comes after the first's flush,
   * which also ends a wait for agent events.
   */
  async barrier() {
    const answers = await Promise.all([
      this.kernel.request(this.plugin, "initialize", {}),
      this.kernel.request(this.plugin, "initialize", {}),
    ]);
    for (const answer of answers) {
      if (answer.error) throw new Error(`initialize failed: ${JSON.stringify(answer.error)}`);
    }
    return this.take();
  }

  /** Runs code in the plugin (as a host event, so views without an `on` list render again). */
  async run(code) {
    this.kernel.notify(this.plugin, "host/event", { event: "run", code });
    return this.barrier();
  }

  /** Sends a UI event as a request; resolves with the answer and what followed it. */
  async event(params) {
    const answer = await this.kernel.request(this.plugin, "ui/event", { payload: null, ...params });
    const after = await this.barrier();
    return { answer, ...after };
  }
}
