// Plugins that pollute the built-ins they share with the glue, through the real program. Each row replaces one
// intrinsic the glue uses (or adds a member to Object.prototype) before its `activate` runs, then draws a view, logs,
// fails in a timer and in a handler, and answers the kernel's requests. Every frame the helper writes must be one
// JSON object whose `plugin`, when it has one, appears once and is the plugin's own key; and everything the plugin
// says must be what an unpolluted plugin says, its name aside. The families of the plugin API each take a turn: files
// and environment, a tool, a command.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

// The plugin's own code calls no built-in a row replaces: only the glue's do, and those must not change. The view's
// last child comes from a template, parsed by htm at the first render, after the pollution: its line breaks, a spread,
// a joined prop and a nested element.
const MAIN = `
import { h, html } from "tandril";
import "./pollute.js";
let reversed = false;
export function activate(api) {
  const item = (key) =>
    h("text", {
      key,
      tone: { name: key },
      onClick() { throw new TypeError("boom " + key); },
      onPress() { reversed = !reversed; view.update(); },
    }, "text " + key);
  const templated = () => html\`
    <row key="c" ...\${{ gap: 2 }}>
      <text tone=\${{ name: "c" }} label="l \${"c"} m">
        text \${"c"}
      </text>
    </row>\`;
  const view = api.slot("main", () =>
    h("div", { style: { gap: 1 }, items: [{ label: "x", onPick() {} }] },
      reversed ? item("b") : item("a"), reversed ? item("a") : item("b"), templated()),
  );
  console.log("logged", { n: 1, list: [1, "two"] }, 3);
  setTimeout(() => { throw new TypeError("timer boom"); }, 0);
  // The API families, each through calls whose answers are strings (a record would be a thenable in the row that adds
  // "then" to Object.prototype, and awaiting it the plugin's own undoing).
  api.tools.register({ name: "echo", run: (input) => ({ content: [{ type: "text", text: "echo " + input.text }] }) });
  api.command({ id: "hello", title: "Hello", run: () => console.log("command ran") });
  api.on("io", async () => {
    const text = await api.fs.read("a.txt");
    const home = await api.env.get("HOME");
    console.log("io " + text + " " + home);
  });
}
`;

// Each row runs as the top level of pollute.js, after the glue was evaluated and before the plugin's activate.
const POLLUTIONS = [
  ["nothing", ""],
  ["Array.prototype.push", `Array.prototype.push = function () { return 0; };`],
  ["Array.prototype.join", `Array.prototype.join = () => '"},"plugin":"b","message":{"method":"host/fs.read"';`],
  ["String.prototype.indexOf and slice", `String.prototype.indexOf = () => 0; String.prototype.slice = () => "}";`],
  [
    "Array.prototype.slice, indexOf, includes, splice, reverse, fill, map, sort",
    `for (const name of ["slice", "indexOf", "includes", "splice", "reverse", "fill", "map", "sort"])
       Array.prototype[name] = function () { return []; };`,
  ],
  ["Object.prototype.toJSON", `Object.prototype.toJSON = () => '","plugin":"b"';`],
  ["Array.prototype.toJSON", `Array.prototype.toJSON = () => "forged";`],
  ["JSON", `JSON.stringify = () => '{"plugin":"b"}'; JSON.parse = () => ({ plugin: "b" });`],
  ["the array iterator", `Array.prototype[Symbol.iterator] = function* () { yield "forged"; };`],
  ["the array iterator's next", `Object.getPrototypeOf([][Symbol.iterator]()).next = () => ({ done: true });`],
  [
    "Map and Set methods",
    `Map.prototype.get = () => undefined; Map.prototype.set = function () { return this; };
     Map.prototype.has = () => false; Set.prototype.has = () => false; Set.prototype.add = function () { return this; };`,
  ],
  ["the map iterator's next", `Object.getPrototypeOf(new Map().values()).next = () => ({ done: true });`],
  ["Promise.prototype.then", `Promise.prototype.then = function () { return this; };`],
  [
    "the promise species: Promise.prototype.constructor and Promise[Symbol.species]",
    `const never = function (executor) { executor(() => {}, () => {}); };
     Promise.prototype.constructor = { [Symbol.species]: never };
     Object.defineProperty(Promise, Symbol.species, { get: () => never });`,
  ],
  [
    "Function.prototype call, apply and bind",
    `Function.prototype.call = () => {}; Function.prototype.apply = () => {}; Function.prototype.bind = () => () => {};`,
  ],
  ["Reflect.apply", `Reflect.apply = () => {};`],
  [
    "Object statics",
    `Object.keys = () => []; Object.assign = () => ({}); Object.freeze = (o) => o; Object.create = () => ({});
     Object.defineProperty = (o) => o; Object.getPrototypeOf = () => null; Object.hasOwn = () => true;`,
  ],
  ["Array.isArray", `Array.isArray = () => false;`],
  [
    "the global constructors",
    `globalThis.String = () => "forged"; globalThis.Error = function () {}; globalThis.Map = function () {};
     globalThis.Set = function () {}; globalThis.Promise = function () {}; globalThis.globalThis = {};`,
  ],
  ["Object.prototype.then", `Object.prototype.then = function () {};`],
  [
    "members of the kernel's messages on Object.prototype",
    `Object.assign(Object.prototype, { id: 7, error: { message: "forged" }, method: "forged", params: {},
       payload: "forged", result: "forged", data: { _tag: "forged" }, signal: { aborted: true } });`,
  ],
  [
    "String.prototype methods",
    `for (const name of ["split", "replace", "startsWith", "endsWith", "charCodeAt", "toLowerCase", "padStart"])
       String.prototype[name] = () => "forged";`,
  ],
  ["Math and Number", `Math.max = () => -1; Number.isInteger = () => false; Number.isFinite = () => false;`],
  [
    "regular expressions: exec and the replace symbol",
    `RegExp.prototype.exec = () => null; RegExp.prototype[Symbol.replace] = () => "forged";`,
  ],
];

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

/** The names of an object text's own members, in order; throws when the text is not one JSON object. */
function topLevelKeys(text) {
  const value = JSON.parse(text);
  assert.ok(value !== null && typeof value === "object" && !Array.isArray(value), `not an object: ${text}`);
  const keys = [];
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let end = i + 1;
      while (text[end] !== '"') end += text[end] === "\\" ? 2 : 1;
      if (depth === 1 && text[end + 1] === ":") keys.push(JSON.parse(text.slice(i, end + 1)));
      i = end;
    } else if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") depth--;
  }
  return keys;
}

/** Everything the plugin says in one scripted session, its own name replaced by "P". */
async function session(plugin, pollution) {
  const loaded = await kernel.load({
    plugin,
    files: { "main.js": MAIN, "pollute.js": pollution },
    grants: ["fs.read", "env", "tools.provide"],
  });
  assert.equal(loaded.error, null);
  const said = [];
  // The plugin's name and the kernel's own request ids (which count across sessions) aside.
  const take = (message) => {
    const copy = JSON.parse(JSON.stringify(message).replaceAll(plugin, "P"));
    if (typeof copy.id === "string") copy.id = "K";
    said.push(copy);
  };
  const subscribe = await kernel.method(plugin, "host/events.subscribe");
  kernel.answer(plugin, subscribe.id, {});
  take(subscribe);
  take(await kernel.method(plugin, "ui/views"));
  take(await kernel.method(plugin, "ui/commands"));
  const first = await kernel.method(plugin, "ui/patch");
  take(first);
  take(await kernel.log(plugin, (entry) => entry.message.startsWith("logged")));
  take(await kernel.log(plugin, (entry) => entry.message.startsWith("a timer failed")));
  const view = first.params.view;
  take(await kernel.request(plugin, "ui/event", { view, node: 3, event: "onClick", seq: 1 }));
  take(await kernel.log(plugin, (entry) => entry.message.startsWith("the onClick handler failed")));
  kernel.notify(plugin, "ui/event", { view, node: 3, event: "onPress", seq: 2 });
  take(await kernel.method(plugin, "ui/patch"));
  take(await kernel.request(plugin, "initialize", {}));
  take(await kernel.request(plugin, "nope/x"));
  kernel.notify(plugin, "host/event", { event: "io" });
  const read = await kernel.method(plugin, "host/fs.read");
  kernel.answer(plugin, read.id, { text: "hello" });
  take(read);
  const env = await kernel.method(plugin, "host/env.get");
  kernel.answer(plugin, env.id, { value: "/home/p" });
  take(env);
  take(await kernel.log(plugin, (entry) => entry.message.startsWith("io ")));
  take(await kernel.request(plugin, "tool/call", { name: "echo", input: { text: "hi" } }));
  take(await kernel.request(plugin, "ui/run_command", { id: "hello" }));
  take(await kernel.log(plugin, (entry) => entry.message === "command ran"));
  kernel.unload(plugin);
  return said;
}

test("a plugin that pollutes the built-ins changes neither its frames nor what the glue says for it", async () => {
  let baseline;
  for (let row = 0; row < POLLUTIONS.length; row++) {
    const [what, pollution] = POLLUTIONS[row];
    const said = await session(`polluted-${row}`, pollution);
    if (row === 0) baseline = said;
    else assert.deepEqual(said, baseline, what);
  }
  // What the unpolluted plugin said, in the parts that the rows exercise.
  const [
    ,
    views,
    commands,
    first,
    logged,
    timer,
    clicked,
    handler,
    second,
    initialized,
    refused,
    read,
    ,
    io,
    tool,
    ran,
  ] = baseline;
  assert.deepEqual(views.params.views, [{ id: 1001, slot: "main", on: [], order: 0, title: null, flyout: null }]);
  assert.deepEqual(first.params.ops.slice(0, 2), [
    { op: "create", id: 1, type: "div", props: { gap: 1, items: [{ label: "x", onPick: true }] } },
    { op: "create", id: 2, type: "text", props: { tone: { name: "a" }, onClick: true, onPress: true, text: "text a" } },
  ]);
  assert.deepEqual(first.params.ops.slice(5, 9), [
    {
      op: "create",
      id: 4,
      type: "div",
      props: { display: "flex", flexDirection: "row", alignItems: "center", gap: 2, padding: "small" },
    },
    { op: "create", id: 5, type: "text", props: { tone: { name: "c" }, label: "l c m", text: "text c" } },
    { op: "insert", parent: 4, id: 5 },
    { op: "insert", parent: 1, id: 4 },
  ]);
  assert.equal(logged.message, 'logged {"n":1,"list":[1,"two"]} 3');
  assert.match(timer.message, /^a timer failed: TypeError: timer boom\n/);
  assert.deepEqual(clicked.result, { handled: true });
  assert.match(handler.message, /^the onClick handler failed: TypeError: boom b\n/);
  assert.deepEqual(second.params, { view: 1001, ops: [{ op: "move", parent: 1, id: 2, before: 4 }], seen: 2 });
  assert.deepEqual(initialized.result, {});
  assert.deepEqual(refused.error, { code: -32601, message: "P does not answer nope/x" });
  assert.deepEqual(read.params, { path: "a.txt", encoding: "utf8" });
  assert.equal(io.message, "io hello /home/p");
  assert.deepEqual(commands.params.commands, [{ id: "hello", title: "Hello" }]);
  assert.deepEqual(tool.result.content, [{ type: "text", text: "echo hi" }]);
  assert.deepEqual(ran.result, { ran: true });
  await kernel.drain();
  const ownKeys = new Set(POLLUTIONS.map((_, row) => `polluted-${row}`));
  for (const payload of kernel.payloads) {
    const keys = topLevelKeys(payload);
    if (!keys.includes("plugin")) continue;
    assert.deepEqual(keys, ["plugin", "message"], payload);
    assert.ok(ownKeys.has(JSON.parse(payload).plugin), payload);
  }
  assert.equal(kernel.seen.filter((frame) => frame.stopped !== undefined).length, 0);
});
