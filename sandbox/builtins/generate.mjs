// Generates the table of built-in modules a plugin can import, as a C++ source:
//   node sandbox/builtins/generate.mjs <out.cpp>
//
// effect is bundled with code splitting, one entry per public module, so that a plugin importing
// "effect/Option" compiles only what Option needs; the code the modules share lands in internal
// "effect/chunk-<hash>.js" modules that the public ones import by relative paths. zod is bundled on
// its own into one module: built together with effect it would share esbuild's helpers with it
// through an extra chunk. The program's own TypeScript modules go in as their source text, for the
// loader erases their types when a context loads them.
import * as esbuild from "esbuild";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative } from "node:path";
import { fileURLToPath } from "node:url";

import { cppCharArray, decodeUtf8, writeGenerated } from "./cpp_text.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const modulesDir = join(root, "node_modules");

// The public modules of effect 4.0.0, each served as "effect/<Module>", listed in effect_modules.json
// (the builtins test reads the same file). The list is fixed: a new version of effect that adds or
// drops a module fails the build until the list is reviewed.
const EFFECT_MODULES = JSON.parse(readFileSync(join(root, "sandbox", "builtins", "effect_modules.json"), "utf8"));

// The program's own modules, public, served from their TypeScript text.
const OWN_MODULES = [
  { name: "tandril/effect", source: "sandbox/js/tandril-effect.ts" },
  { name: "tandril/effect/testing", source: "sandbox/js/tandril-effect-testing.ts" },
  { name: "tandril/services", source: "sandbox/js/tandril-services.ts" },
];

const CHUNK_NAME = /^effect\/chunk-[A-Z0-9]{8}\.js$/;

// esbuild writes nothing to disk; this folder only gives the outputs their names.
const OUT_DIR = join(root, "builtins-out");

const COMMON_OPTIONS = {
  bundle: true,
  format: "esm",
  platform: "neutral",
  target: "esnext",
  write: false,
  metafile: true,
  outdir: OUT_DIR,
  absWorkingDir: root,
  logLevel: "warning",
};

function fail(message) {
  console.error(`generate.mjs: ${message}`);
  process.exit(1);
}

function checkEffectModules() {
  const dist = join(modulesDir, "effect", "dist");
  const version = JSON.parse(readFileSync(join(modulesDir, "effect", "package.json"), "utf8")).version;
  if (version !== "4.0.0") fail(`effect ${version} is installed where 4.0.0 is pinned: run scripts/setup.sh`);
  const shipped = readdirSync(dist)
    .filter((file) => /^[A-Z]\w*\.js$/.test(file))
    .map((file) => file.slice(0, -3));
  const listed = new Set(EFFECT_MODULES);
  const unlisted = shipped.filter((name) => !listed.has(name));
  const missing = EFFECT_MODULES.filter((name) => !shipped.includes(name));
  if (unlisted.length || missing.length) {
    fail(
      `effect's modules differ from the list: not listed ${unlisted.join(", ") || "none"}; ` +
        `missing ${missing.join(", ") || "none"}`,
    );
  }
}

// The table name of an esbuild output: its path under the output folder.
function outputName(path) {
  return relative(OUT_DIR, path).split("\\").join("/");
}

async function bundleEffect() {
  const entryPoints = Object.fromEntries(
    EFFECT_MODULES.map((name) => [`effect/${name}`, join(modulesDir, "effect", "dist", `${name}.js`)]),
  );
  const result = await esbuild.build({
    ...COMMON_OPTIONS,
    entryPoints,
    splitting: true,
    chunkNames: "effect/[name]-[hash]",
  });
  return result;
}

async function bundleZod() {
  const version = JSON.parse(readFileSync(join(modulesDir, "zod", "package.json"), "utf8")).version;
  if (version !== "4.6.5") fail(`zod ${version} is installed where 4.6.5 is pinned: run scripts/setup.sh`);
  return esbuild.build({
    ...COMMON_OPTIONS,
    entryPoints: { zod: "zod" },
  });
}

function libraryEntries(result) {
  const entries = [];
  for (const file of result.outputFiles) {
    const fileName = outputName(file.path);
    const isPublic = !CHUNK_NAME.test(fileName);
    if (isPublic && !fileName.endsWith(".js")) fail(`esbuild made an unexpected file ${fileName}`);
    const name = isPublic ? fileName.slice(0, -3) : fileName;
    entries.push({ name, fileName, text: decodeUtf8(fileName, file.contents), isPublic });
  }
  // The imports between the bundles are resolved by the bytecode tool, with the loader's own resolution.
  for (const [path, output] of Object.entries(result.metafile.outputs)) {
    for (const imported of output.imports) {
      if (imported.external) fail(`${outputName(join(root, path))} imports ${imported.path}, which is not built in`);
    }
  }
  return entries;
}

function ownEntries() {
  return OWN_MODULES.map(({ name, source }) => {
    const path = join(root, source);
    if (!existsSync(path)) fail(`the source of "${name}" is missing: ${source}`);
    return { name, fileName: `${name}.ts`, text: decodeUtf8(source, readFileSync(path)), isPublic: true };
  });
}

function byteOrder(left, right) {
  return Buffer.compare(Buffer.from(left.name, "utf8"), Buffer.from(right.name, "utf8"));
}

function cppSource(entries) {
  const parts = [
    "// Generated by sandbox/builtins/generate.mjs from the pinned effect and zod packages and the program's own\n",
    "// TypeScript modules. Do not edit.\n",
    '#include "builtins/builtins.hpp"\n\n#include <array>\n\nnamespace tandril {\nnamespace {\n\n',
  ];
  entries.forEach((entry, index) => {
    parts.push(`// ${entry.fileName}\n`, cppCharArray(`text_${index}`, entry.text), "\n");
  });
  parts.push(`constexpr std::array<BuiltinModule, ${entries.length}> table{{\n`);
  entries.forEach((entry, index) => {
    parts.push(
      `    {${JSON.stringify(entry.name)}, ${JSON.stringify(entry.fileName)}, `,
      `{text_${index}, sizeof(text_${index}) - 1}, ${entry.isPublic}},\n`,
    );
  });
  parts.push(
    "}};\n\n}  // namespace\n\n",
    "std::span<const BuiltinModule> builtin_modules() { return table; }\n\n}  // namespace tandril\n",
  );
  return parts.join("");
}

async function main() {
  const out = process.argv[2];
  if (!out) fail("usage: node sandbox/builtins/generate.mjs <out.cpp>");
  checkEffectModules();
  const [effect, zod] = await Promise.all([bundleEffect(), bundleZod()]);
  const effectEntries = libraryEntries(effect);
  const zodEntries = libraryEntries(zod);
  if (zodEntries.length !== 1 || zodEntries[0].name !== "zod") fail("zod did not bundle into one module");
  const entries = [...effectEntries, ...zodEntries, ...ownEntries()];
  const names = new Set();
  for (const entry of entries) {
    if (names.has(entry.name)) fail(`two built-in modules are named ${entry.name}`);
    names.add(entry.name);
  }
  entries.sort(byteOrder);
  writeGenerated(out, cppSource(entries));
  const chunks = entries.filter((entry) => !entry.isPublic).length;
  const bytes = entries.reduce((sum, entry) => sum + Buffer.byteLength(entry.text), 0);
  console.log(`generate.mjs: ${entries.length} built-in modules (${chunks} internal), ${bytes} bytes of text`);
}

await main();
