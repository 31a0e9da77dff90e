// Module resolution and loading through the real program: a plugin's own JavaScript, TypeScript and
// JSON files and the built-in modules, every refusal as the load's error, TypeScript refused with its
// location, module instances across files and reloads, and files that would hurt a careless loader.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

const ERASABLE =
  "a plugin runs TypeScript whose types can be erased, so enums, namespaces with code, parameter properties, " +
  "`import x = require()` and decorators cannot be used";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

/** The value a plugin logged with `say`. */
async function said(plugin) {
  const entry = await kernel.log(plugin, (p) => p.message.startsWith("result "));
  return JSON.parse(entry.message.slice(7));
}
const SAY = `const say = (x) => console.log("result " + JSON.stringify(x));\n`;

let plugins = 0;
/** Loads `files` as a new plugin and resolves with its name and the load's error (its first line). */
async function loadNew(files, entry = "main.js") {
  const plugin = `p${++plugins}`;
  const loaded = await kernel.load({ plugin, entry, files });
  return { plugin, error: loaded.error?.split("\n")[0] };
}

test("a plugin imports its own files of every kind and the built-in modules", async () => {
  const { plugin, error } = await loadNew(
    {
      "main.ts":
        SAY +
        "import { twice } from './lib/util.ts';\n" +
        "import { label } from './lib/label.mjs';\n" +
        "import data from './data.json';\n" +
        "import type { Shape } from './shape.d.ts';\n" +
        "import { pipe } from 'effect/Function';\n" +
        "import * as testing from 'tandril/effect/testing';\n" +
        "import { z } from 'zod';\n" +
        "const shape: Shape = { n: 2 };\n" +
        "export function activate() {\n" +
        "  say([pipe(shape.n, twice), label, data, typeof testing, z.number().parse(3)]);\n" +
        "}\n",
      "lib/util.ts": "export const twice = (n: number): number => n * 2;\n",
      "lib/label.mjs": "import data from '../data.json';\nexport const label = 'keys ' + Object.keys(data).join();\n",
      "data.json": '{"b": 1, "a": [true], "__proto__": {"x": 1}}',
    },
    "main.ts",
  );
  assert.equal(error, undefined);
  assert.deepEqual(await said(plugin), [
    4,
    "keys b,a,__proto__",
    { b: 1, a: [true], ["__proto__"]: { x: 1 } },
    "object",
    3,
  ]);
});

test("every refusal fails the load with its sentence", async () => {
  const cases = [
    [{ "other.js": "" }, "main.js", "the plugin has no file main.js"],
    [{ "view.tsx": "" }, "view.tsx", "view.tsx cannot be imported: only .js, .mjs, .ts, .mts and .json files can"],
    [
      { "main.d.ts": "" },
      "main.d.ts",
      "main.d.ts is a declaration file: it has types and no code, so it is imported with `import type`",
    ],
    [
      { "main.js": "import './missing.js';" },
      "main.js",
      "Error: Error loading module 'missing.js?v=1': the plugin has no file missing.js",
    ],
    [
      { "main.js": "import '../x.js';" },
      "main.js",
      "Error: Error resolving module '../x.js' from 'main.js?v=1': `../x.js` leaves the plugin folder",
    ],
    [
      { "main.js": "import './types.d.ts';" },
      "main.js",
      "Error: Error loading module 'types.d.ts?v=1': types.d.ts is a declaration file: it has types and no code, " +
        "so it is imported with `import type`",
    ],
    [
      { "main.js": "import 'effect';" },
      "main.js",
      "Error: Error resolving module 'effect' from 'main.js?v=1': the `effect` barrel is not built in, it would load " +
        "every module: import the modules you use, as `effect/Effect`, `effect/Schema`, `effect/Stream`",
    ],
    [
      { "main.js": "import 'src/util.js';", "src/util.js": "" },
      "main.js",
      "Error: Error resolving module 'src/util.js' from 'main.js?v=1': `src/util.js` is neither a file of the plugin " +
        'nor a built-in module: a plugin imports the built-ins "tandril", "tandril/effect", "tandril/services", "zod" ' +
        'and "effect/<Module>", and its own files by a path that starts with ./ or ../',
    ],
    [
      { "main.js": "import d from './d.json';", "d.json": '{"a": }' },
      "main.js",
      "Error: Error loading module 'd.json?v=1': d.json is not valid JSON: expected a value at line 1 column 7",
    ],
    [
      { "main.ts": "let a = 1;\nlet b = 2;\nenum Color { Red }\n" },
      "main.ts",
      `main.ts:3:1: TypeScript enum is not supported in strip-only mode: ${ERASABLE}`,
    ],
    [
      { "main.ts": "\n\n\n\n@sealed\nclass A {}\n" },
      "main.ts",
      `main.ts:5:1: decorators are not supported: ${ERASABLE}`,
    ],
    [
      { "main.js": "import './lib/a.ts';", "lib/a.ts": "export class A { constructor(private x: number) {} }" },
      "main.js",
      "Error: Error loading module 'lib/a.ts?v=1': lib/a.ts:1:38: TypeScript parameter property is not supported " +
        `in strip-only mode: ${ERASABLE}`,
    ],
  ];
  for (const [files, entry, expected] of cases) {
    assert.equal((await loadNew(files, entry)).error, expected, JSON.stringify(files));
  }
});

test("a dynamic import's refusal can be caught by the plugin", async () => {
  const { plugin, error } = await loadNew({
    "main.js":
      SAY +
      "export async function activate() {\n" +
      "  try { await import('./nope.js'); } catch (e) { say(e.name + ': ' + e.message); }\n}\n",
  });
  assert.equal(error, undefined);
  assert.equal(
    await said(plugin),
    "ReferenceError: Error loading module 'nope.js?v=1': the plugin has no file nope.js",
  );
});

test("plugin files are new modules on each load; the built-ins are shared across files and reloads", async () => {
  const files = {
    "main.js":
      SAY +
      "import { n, F as fromA } from './a.js';\nimport { F as fromB } from './b.js';\n" +
      "export function activate() {\n" +
      "  const first = globalThis.firstF ??= fromA;\n" +
      "  say([n, fromA === fromB, first === fromA]);\n}\n",
    "a.js":
      "import * as F from 'effect/Function';\nexport { F };\nexport const n = globalThis.runs = (globalThis.runs ?? 0) + 1;\n",
    "b.js": "import * as F from 'effect/Function';\nexport { F };\n",
  };
  const loaded = await kernel.load({ plugin: "again", files });
  assert.equal(loaded.error, null);
  assert.deepEqual(await said("again"), [1, true, true]);
  const reloaded = await kernel.load({ plugin: "again", files });
  assert.equal(reloaded.error, null);
  assert.deepEqual(await said("again"), [2, true, true]);
});

test("files that would hurt a careless loader fail only their own load", async () => {
  const deep = `export const x = ${"(".repeat(200000)}1${")".repeat(200000)};`;
  assert.equal(
    (await loadNew({ "main.ts": deep }, "main.ts")).error,
    "main.ts:1:1018: the code nests more than 1000 levels deep",
  );
  const deepJson = "[".repeat(300000) + "]".repeat(300000);
  assert.match((await loadNew({ "main.js": "import d from './d.json';", "d.json": deepJson })).error, /^Error: /);
  const cycle = { "main.js": "import './self.js';\nexport function activate() {}", "self.js": "import './self.js';" };
  assert.equal((await loadNew(cycle)).error, undefined);

  const many = { "main.js": SAY + "import { last } from './f/2999.js';\nexport function activate() { say(last); }\n" };
  for (let i = 0; i < 3000; i += 1) many[`f/${i}.js`] = `export const last = ${i};`;
  const { plugin, error } = await loadNew(many);
  assert.equal(error, undefined);
  assert.equal(await said(plugin), 2999);
});
