// Bundles the JavaScript compiled into the program, as a C++ source defining `tandril::js::glue_text()`
// and `tandril::js::prelude_text()` (texts.hpp):
//   node sandbox/js/bundle.mjs <out.cpp>
//
// The glue is the module "tandril": one ES module whose text starts with htm 3.1.1 in a function scope
// that yields one value, `htm`, followed by the glue bundled from glue/index.js. The glue's own
// `import htm from "htm"` is served by that binding, so htm is in the text once and the glue's sources
// still run unbundled under Node with the htm package. The bundle is not minified: its line numbers
// are the ones a plugin author reads in an error's stack.
//
// htm's text calls built-ins that a plugin can replace before it renders (`Object.assign`, `apply`,
// `push`, `replace`, `Map`), so each such call is rewritten into a call of the glue's captured one
// (glue/templates.js), which the function scope takes as its parameters.
//
// The code-mode prelude is a script whose value is one function: either a file that is itself that
// script, or an ES module whose default export is the function, which becomes a function scope that
// yields it.
//
// The glue's lazy parts (glue/lazy.js) are bundled apart, each as a script whose value is one function: it takes a
// table of what the part imports from glue modules, the glue's own instances rather than copies, and returns the
// part's exports. A runtime reads a part only when its plugin first needs it. The table is the module
// "./lazy_shared.js" of the glue, written here from the parts' own import statements.
//
// An entry file that does not exist yet gives an empty text.
import * as esbuild from "esbuild";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { cppCharArray, decodeUtf8, writeGenerated } from "../builtins/cpp_text.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const GLUE_ENTRY = join(here, "glue", "index.js");
const PRELUDE_ENTRY = join(here, "prelude.js");
const HTM_PACKAGE = join(root, "node_modules", "htm");
// The package's own ES module build: the regular variant, not "mini".
const HTM_ENTRY = "htm";
const GLUE_EXPORTS = ["h", "html", "ui"];
// The lazy parts by name; lazy.js hands each the names of glue modules it imports.
const LAZY_PARTS = { url: join(here, "glue", "url.js"), intl: join(here, "glue", "intl.js") };

const COMMON_OPTIONS = {
  bundle: true,
  format: "esm",
  platform: "neutral",
  target: "esnext",
  write: false,
  metafile: true,
  absWorkingDir: root,
  logLevel: "warning",
};

function fail(message) {
  console.error(`bundle.mjs: ${message}`);
  process.exit(1);
}

async function bundle(entry, options = {}) {
  const result = await esbuild.build({ ...COMMON_OPTIONS, entryPoints: [entry], outfile: "bundle.js", ...options });
  if (result.outputFiles.length !== 1) fail(`${entry} did not bundle into one text`);
  const [output] = Object.values(result.metafile.outputs);
  const external = output.imports.map((imported) => imported.path);
  if (external.length) fail(`${entry} still imports ${external.join(", ")} after bundling`);
  const files = Object.keys(result.metafile.inputs).length;
  return { text: decodeUtf8(entry, result.outputFiles[0].contents), exports: output.exports, files };
}

// An ES module bundle whose only export is its default, as statements in a function scope that
// returns that value: "((<parameters>) => {\n<statements>\nreturn <default>;\n})", to be called.
function functionScope(entry, { text, exports }, parameters = "") {
  const ending = /\nexport \{\n {2}([\w$]+) as default\n\};\n$/.exec(text);
  if (!ending || exports.length !== 1 || exports[0] !== "default") {
    fail(`${entry} must have one export, its default; it has ${exports.join(", ") || "none"}`);
  }
  return `((${parameters}) => {\n${text.slice(0, ending.index)}\nreturn ${ending[1]};\n})`;
}

// htm's calls of built-ins in its package text (dist/htm.mjs, minified), each with the number of times it occurs
// there, and the call of the captured built-in that replaces it.
const HTM_REWRITES = [
  [/\bObject\.assign\(/g, 1, "ObjectAssign("],
  [/\b([\w$]+)\.apply\(/g, 1, "ReflectApply($1,"],
  [/\b([\w$]+)\.push\(/g, 8, "ArrayPrototypePush($1,"],
  [/\((\w+=\w+\[0\])\)\.push\(/g, 1, "ArrayPrototypePush($1,"],
  [/\b([\w$]+)\.replace\(\/\^\\s\*\\n\\s\*\|\\s\*\\n\\s\*\$\/g,""\)/g, 1, "trimLineBreakRuns($1)"],
];
// The names the rewritten text reads from the function scope's parameters (`Map` for its caches).
const HTM_INTRINSICS = ["Map", "ObjectAssign", "ReflectApply", "ArrayPrototypePush", "trimLineBreakRuns"];
// A member call or a static of a built-in left in the rewritten text.
const HTM_LIVE_BUILT_IN =
  /\.(push|apply|call|bind|replace|slice|concat|join|split|indexOf)\(|\b(Object|Array|String|Reflect|JSON)\./;

const htmRewritten = {
  name: "htm-rewritten",
  setup(build) {
    build.onLoad({ filter: /[\\/]htm[\\/]dist[\\/]htm\.mjs$/ }, (args) => {
      let text = readFileSync(args.path, "utf8");
      for (const [pattern, count, replacement] of HTM_REWRITES) {
        const found = text.match(pattern)?.length ?? 0;
        if (found !== count) fail(`htm's text has ${found} matches of ${pattern} where ${count} are expected`);
        text = text.replace(pattern, replacement);
      }
      const live = HTM_LIVE_BUILT_IN.exec(text);
      if (live) fail(`htm's text still calls a built-in a plugin can replace: ${live[0]}`);
      return { contents: text, loader: "js" };
    });
  },
};

async function htmHead() {
  const { version } = JSON.parse(readFileSync(join(HTM_PACKAGE, "package.json"), "utf8"));
  if (version !== "3.1.1") fail(`htm ${version} is installed where 3.1.1 is pinned: run scripts/setup.sh`);
  const scope = functionScope(
    HTM_ENTRY,
    await bundle(HTM_ENTRY, { plugins: [htmRewritten] }),
    `{ ${HTM_INTRINSICS.join(", ")} }`,
  );
  return (
    `// htm ${version}, Copyright 2018 Google Inc., Apache License 2.0: the template parser behind \`html\`, its\n` +
    `// calls of built-ins rewritten into calls of the glue's captured ones (sandbox/js/bundle.mjs).\n` +
    `const htmWith = ${scope};\n`
  );
}

// The glue's import of "htm" is htm from the head, given the glue's captured built-ins. esbuild leaves a name
// that nothing in the bundle declares as it is, and gives none of its own declarations that name.
const htmFromHead = {
  name: "htm-from-head",
  setup(build) {
    build.onResolve({ filter: /^htm$/ }, () => ({ path: "htm", namespace: "htm-from-head" }));
    build.onLoad({ filter: /.*/, namespace: "htm-from-head" }, () => ({
      contents: 'import { htmIntrinsics } from "./templates.js";\nexport default htmWith(htmIntrinsics);\n',
      resolveDir: join(here, "glue"),
    }));
  },
};

// "./lazy_shared.js", which lazy.js imports: `SHARED`, every name the lazy parts import from glue modules, by file,
// as { "intrinsics.js": { ArrayPrototypePush, ... }, ... }. Only those: a namespace import would keep every intrinsic
// in the glue.
const lazySharedTable = {
  name: "lazy-shared-table",
  setup(build) {
    build.onResolve({ filter: /^\.\/lazy_shared\.js$/ }, () => ({ path: "lazy_shared.js", namespace: "lazy-shared" }));
    build.onLoad({ filter: /.*/, namespace: "lazy-shared" }, () => {
      const shared = {};
      for (const entry of Object.values(LAZY_PARTS)) {
        for (const [file, names] of Object.entries(importedNames(entry))) {
          shared[file] = [...new Set([...(shared[file] ?? []), ...names])].sort();
        }
      }
      const files = Object.keys(shared).sort();
      const imports = files.map((file) => `import { ${shared[file].join(", ")} } from "./${file}";\n`);
      const members = files.map((file) => `  ${JSON.stringify(file)}: { ${shared[file].join(", ")} },\n`);
      return {
        contents: `${imports.join("")}export const SHARED = {\n${members.join("")}};\n`,
        resolveDir: join(here, "glue"),
      };
    });
  },
};

async function glueText() {
  if (!existsSync(GLUE_ENTRY)) return "";
  const glue = await bundle(GLUE_ENTRY, { plugins: [htmFromHead, lazySharedTable] });
  const exports = [...glue.exports].sort();
  if (exports.join() !== GLUE_EXPORTS.join()) {
    fail(`the glue must export ${GLUE_EXPORTS.join(", ")} and nothing else; it exports ${exports.join(", ")}`);
  }
  return (await htmHead()) + glue.text;
}

// The names a file imports from each glue module, by file name: { "natives.js": ["native"], ... }. The glue's files
// import with plain `import { a, b } from "./file.js"` statements.
function importedNames(file) {
  const names = {};
  const imports = readFileSync(file, "utf8").matchAll(/^import\s*\{([^}]*)\}\s*from\s*"\.\/([\w.-]+)";/gm);
  for (const [, list, from] of imports) {
    names[from] = [
      ...(names[from] ?? []),
      ...list
        .split(",")
        .map((name) => name.trim())
        .filter(Boolean),
    ];
  }
  return names;
}

// A glue module a lazy part imports becomes a module that reads the names the part imports from the table lazy.js
// hands over (the glue's "./lazy_shared.js", written from the same import statements).
function sharedGlueModules(entry) {
  const wanted = importedNames(entry);
  return {
    name: "shared-glue-modules",
    setup(build) {
      build.onResolve({ filter: /^\./ }, (args) => {
        if (args.importer !== entry) fail(`${args.importer} is not a lazy part's entry; only entries import`);
        const file = args.path.replace(/^\.\//, "");
        if (!wanted[file]) fail(`the lazy part ${entry} imports ${file} in a way other than \`import { names }\``);
        return { path: file, namespace: "shared-glue" };
      });
      build.onLoad({ filter: /.*/, namespace: "shared-glue" }, (args) => ({
        contents: `export const { ${wanted[args.path].join(", ")} } = shared[${JSON.stringify(args.path)}];\n`,
      }));
    },
  };
}

// "((shared) => {\n<statements>\nreturn { <exports> };\n})": the part's exports as one object.
async function lazyPartText(name, entry) {
  const part = await bundle(entry, { plugins: [sharedGlueModules(entry)] });
  const ending = /\nexport \{\n([^}]*)\n\};\n$/.exec(part.text);
  if (!ending) fail(`the lazy part ${name} exports nothing`);
  const members = ending[1].split(",\n").map((line) => {
    const [local, exported = local] = line.trim().split(" as ");
    return exported === local ? local : `${exported}: ${local}`;
  });
  return `((shared) => {\n"use strict";\n${part.text.slice(0, ending.index)}\nreturn { ${members.join(", ")} };\n})`;
}

async function preludeText() {
  if (!existsSync(PRELUDE_ENTRY)) return "";
  // Tree shaking would drop a script's only statement, the function expression nobody uses.
  const prelude = await bundle(PRELUDE_ENTRY, { treeShaking: false });
  if (prelude.exports.length) return `${functionScope(PRELUDE_ENTRY, prelude)}();\n`;
  // A script's top-level declarations are globals the agent's program would see: one file, one expression.
  if (prelude.files !== 1) fail("the prelude, a script, imports other files: give it a default export instead");
  return prelude.text;
}

async function main() {
  const out = process.argv[2];
  if (!out) fail("usage: node sandbox/js/bundle.mjs <out.cpp>");
  const names = Object.keys(LAZY_PARTS);
  const [glue, prelude, ...parts] = await Promise.all([
    glueText(),
    preludeText(),
    ...names.map((name) => lazyPartText(name, LAZY_PARTS[name])),
  ]);
  writeGenerated(
    out,
    [
      "// Generated by sandbox/js/bundle.mjs from sandbox/js/ and the pinned htm package. Do not edit.\n",
      '#include "js/texts.hpp"\n\nnamespace tandril::js {\nnamespace {\n\n',
      cppCharArray("glue", glue),
      "\n",
      cppCharArray("prelude", prelude),
      "\n",
      ...parts.map((text, i) => `${cppCharArray(`part_${names[i]}`, text)}\n`),
      "constexpr LazyPartText parts[] = {\n",
      ...names.map((name) => `    {${JSON.stringify(name)}, {part_${name}, sizeof(part_${name}) - 1}},\n`),
      "};\n\n",
      "}  // namespace\n\n",
      "std::string_view glue_text() { return {glue, sizeof(glue) - 1}; }\n",
      "std::string_view prelude_text() { return {prelude, sizeof(prelude) - 1}; }\n",
      "std::span<const LazyPartText> lazy_part_texts() { return parts; }\n\n",
      "}  // namespace tandril::js\n",
    ].join(""),
  );
  console.log(`bundle.mjs: glue ${Buffer.byteLength(glue)} bytes, prelude ${Buffer.byteLength(prelude)} bytes`);
}

await main();
