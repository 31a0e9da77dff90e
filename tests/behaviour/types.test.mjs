// The type declarations of the module "tandril" (types/) checked by the TypeScript compiler: the examples
// compile against them without an error, and a plugin that misuses the API gets the errors a plugin
// author should see, so the declarations cannot drift from the examples or decay into `any`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const TSC = path.join(ROOT, "node_modules", ".bin", "tsc");
// Outside CI a checkout whose packages predate the compiler skips with the remedy; CI installs it.
const missing =
  !existsSync(TSC) && !process.env.CI ? "the TypeScript compiler is not installed: run scripts/setup.sh" : false;

function tsc(project) {
  return new Promise((resolve) => {
    execFile(TSC, ["-p", project, "--pretty", "false"], (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, output: stdout + stderr }),
    );
  });
}

test("the examples type-check against the declarations", { skip: missing }, async () => {
  const { code, output } = await tsc(path.join(ROOT, "examples", "tsconfig.json"));
  assert.equal(output, "");
  assert.equal(code, 0);
});

test("a plugin that misuses the API gets type errors", { skip: missing }, async () => {
  const folder = mkdtempSync(path.join(os.tmpdir(), "tandril-types-"));
  try {
    writeFileSync(
      path.join(folder, "tsconfig.json"),
      JSON.stringify({
        extends: path.join(ROOT, "examples", "tsconfig.json"),
        include: ["main.ts", path.join(ROOT, "types", "*.d.ts")],
      }),
    );
    writeFileSync(
      path.join(folder, "main.ts"),
      [
        `import { ui, h } from "tandril";`,
        `import type { Api } from "tandril";`,
        `export function activate(api: Api) {`,
        `  api.slot(1, () => null);`,
        `  api.tools.register({ name: "t" });`,
        `  ui.button({ onClick: 3 });`,
        `  setTimeout(() => {}, "soon");`,
        `  api.fs.read("a").then((text) => text.nope);`,
        `  h("div", null, Symbol());`,
        `}`,
      ].join("\n"),
    );
    const { code, output } = await tsc(path.join(folder, "tsconfig.json"));
    assert.notEqual(code, 0);
    const errors = [...output.matchAll(/main\.ts\((\d+),\d+\): error (TS\d+)/g)].map((m) => `${m[1]} ${m[2]}`);
    // One error a line: a wrong slot name, a tool without run, a handler that is not a function, a delay
    // that is not a number, a member a string lacks, a child that is not one.
    assert.deepEqual(errors, ["4 TS2345", "5 TS2741", "6 TS2322", "7 TS2345", "8 TS2339", "9 TS2769"]);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
