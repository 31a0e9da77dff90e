// The preview page of `tandril-dev run` in a real headless browser (Debian's chromium, driven by
// playwright-core): the counter example's view, a click that changes the count, an edit of the plugin's
// file that reloads it with the count kept, a page closed and reopened, and a load error shown on the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CHROMIUM = process.env.TANDRIL_CHROMIUM ?? "/usr/bin/chromium";

// The browser is started once for the file. Outside CI a machine where it truly cannot start skips these
// tests with the reason; in CI, where scripts/setup.sh installs it, that is a failure.
async function launch() {
  try {
    const { chromium } = await import("playwright-core");
    return { browser: await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] }) };
  } catch (error) {
    const reason = `chromium cannot start (${CHROMIUM}): ${error.message.split("\n")[0]}; scripts/setup.sh installs it`;
    if (process.env.CI) throw new Error(reason);
    return { skip: reason };
  }
}
const { browser, skip = false } = await launch();

const scratch = mkdtempSync(path.join(os.tmpdir(), "tandril-preview-test-"));
const folder = path.join(scratch, "counter");
const main = path.join(folder, "main.ts");
let dev;
let url;
let page;

before(async () => {
  if (skip) return;
  cpSync(path.join(ROOT, "examples", "counter"), folder, { recursive: true });
  dev = spawn(
    process.execPath,
    [path.join(ROOT, "devkit", "tandril-dev.mjs"), "run", folder, "--port", "0", "--data", path.join(scratch, "data")],
    {
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  dev.output = "";
  dev.stderr.on("data", (chunk) => (dev.output += chunk));
  url = await new Promise((resolve, reject) => {
    dev.stdout.on("data", (chunk) => {
      dev.output += chunk;
      const found = /preview at (\S+)/.exec(dev.output);
      if (found && dev.output.includes("watching")) resolve(found[1]);
    });
    dev.on("exit", () => reject(new Error(`tandril-dev ended: ${dev.output}`)));
  });
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  if (dev !== undefined && dev.exitCode === null) {
    const exited = new Promise((resolve) => dev.on("exit", resolve));
    dev.kill("SIGINT");
    await exited;
  }
  rmSync(scratch, { recursive: true, force: true });
});

const TIMEOUT = { timeout: 10_000 };
const viewText = (p) => p.locator(".view-body").first().innerText(TIMEOUT);

test(
  "the counter's view is drawn; a click changes the count; an edit reloads it with the count kept",
  { skip },
  async () => {
    await page.goto(url);
    await page.getByText("Clicked 0 times").waitFor(TIMEOUT);
    assert.equal(await page.locator(".slot h2").first().textContent(), "main");
    assert.match(await page.locator(".view > header").first().innerText(), /^Counter/);
    await page.getByRole("button", { name: "Add one" }).click();
    await page.getByText("Clicked 1 time").waitFor(TIMEOUT);

    writeFileSync(main, readFileSync(main, "utf8").replace('ui.heading("Counter")', 'ui.heading("Counter, edited")'));
    await page.getByText("Counter, edited").waitFor(TIMEOUT);
    assert.match(await viewText(page), /Counter, edited\s+Clicked 1 time\s+Add one/);
    await page.getByRole("button", { name: "Add one" }).click();
    await page.getByText("Clicked 2 times").waitFor(TIMEOUT);
  },
);

test("a page closed and reopened draws every view again from a resync, state included", { skip }, async () => {
  await page.close();
  page = await browser.newPage();
  await page.goto(url);
  await page.getByText("Clicked 2 times").waitFor(TIMEOUT);
  assert.match(await page.locator("#status").innerText(), /^loaded/);
});

test("a load error is shown on the page with its place; the next save draws the view again", { skip }, async () => {
  const good = readFileSync(main, "utf8");
  writeFileSync(main, good.replace("const count =", "const count = ;"));
  await page.locator('#status[data-state="error"]').waitFor(TIMEOUT);
  assert.match(await page.locator("#status").innerText(), /^error: main\.ts:\d+:\d+: /);
  await page.locator(".view").waitFor({ state: "detached", ...TIMEOUT });

  writeFileSync(main, good);
  await page.locator('#status[data-state="loaded"]').waitFor(TIMEOUT);
  await page.getByRole("button", { name: "Add one" }).waitFor(TIMEOUT);
  assert.match(await viewText(page), /Clicked \d+ times?/);
});

test("the preview server answers a malformed post with its reason and goes on", { skip }, async () => {
  const post = (where, body) =>
    fetch(new URL(where, url), { method: "POST", body }).then(async (r) => [r.status, await r.json()]);
  const [status, answer] = await post("/event", "{");
  assert.equal(status, 400);
  assert.match(answer.error, /JSON/);
  assert.deepEqual(await post("/event", JSON.stringify({ view: "x" })), [
    400,
    { error: "an event names its view, node and event" },
  ]);
  assert.deepEqual(await post("/setting", JSON.stringify({ key: "nope", value: 1 })), [
    400,
    { error: 'the manifest declares no setting "nope"' },
  ]);
  assert.deepEqual(await post("/command", JSON.stringify({ id: "nope" })), [200, { ran: false }]);
  // Another site's page, or a name rebound to this machine, gets nothing.
  const foreign = await fetch(new URL("/command", url), {
    method: "POST",
    headers: { origin: "http://example.com" },
    body: "{}",
  });
  assert.equal(foreign.status, 403);
  const rebound = await new Promise((resolve) => {
    const { port } = new URL(url);
    http.get({ host: "127.0.0.1", port, path: "/", headers: { host: `attacker.example:${port}` } }, (r) =>
      resolve(r.statusCode),
    );
  });
  assert.equal(rebound, 403);
  await page.getByRole("button", { name: "Add one" }).waitFor(TIMEOUT);
});

test("the notes example: a note typed and added, a setting changed on the page", { skip }, async () => {
  const notes = spawn(
    process.execPath,
    [
      path.join(ROOT, "devkit", "tandril-dev.mjs"),
      "run",
      path.join(ROOT, "examples", "notes"),
      "--port",
      "0",
      "--data",
      path.join(scratch, "notes-data"),
    ],
    {
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  try {
    let output = "";
    const notesUrl = await new Promise((resolve, reject) => {
      notes.stdout.on("data", (chunk) => {
        output += chunk;
        const found = /preview at (\S+)/.exec(output);
        if (found && output.includes("loaded notes")) resolve(found[1]);
      });
      notes.on("exit", () => reject(new Error(`tandril-dev ended: ${output}`)));
    });
    const notesPage = await browser.newPage();
    await notesPage.goto(notesUrl);
    await notesPage.getByText("No notes yet").waitFor(TIMEOUT);
    await notesPage.getByPlaceholder("A new note").fill("water the plants");
    await notesPage.getByPlaceholder("A new note").press("Enter");
    await notesPage.getByText("water the plants").waitFor(TIMEOUT);
    await notesPage.getByText("1 note").waitFor(TIMEOUT);
    assert.equal(await notesPage.getByPlaceholder("A new note").inputValue(), "");

    await notesPage.locator('#settings input[data-setting="heading"]').fill("Jottings");
    await notesPage.locator('#settings input[data-setting="heading"]').press("Enter");
    await notesPage.locator(".view-body").getByText("Jottings").waitFor(TIMEOUT);
    await notesPage.close();
  } finally {
    const exited = new Promise((resolve) => notes.on("exit", resolve));
    notes.kill("SIGINT");
    await exited;
  }
});
