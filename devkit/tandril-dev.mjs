#!/usr/bin/env node
// tandril-dev: runs a plugin folder in the real helper, with a development kernel around it.
//
//   tandril-dev run <folder> [--port <port>]      reload on save, preview page on localhost
//   tandril-dev call <folder> <tool> [<json>]      one tool call; prints the result as JSON
//   tandril-dev command <folder> <id>              one command; prints what the plugin logged
//
// Options: --data <folder> (the plugin's data folder), --host <path> (the helper program).
import { existsSync, statSync } from "node:fs";
import path from "node:path";
import { DevKernel } from "./dev-kernel.mjs";
import { startPreview } from "./preview.mjs";

const USAGE = `usage: tandril-dev run <folder> [--port <port>] [--data <folder>] [--host <path>]
       tandril-dev call <folder> <tool> [<json input>] [--data <folder>] [--host <path>]
       tandril-dev command <folder> <id> [--data <folder>] [--host <path>]`;
const DEFAULT_PORT = 4477;

/** Splits the command line into words and `--name value` options; undefined for a malformed one. */
function parse(argv) {
  const words = [];
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--help" || arg === "-h") return { help: true };
    if (!arg.startsWith("--")) {
      words.push(arg);
      continue;
    }
    const name = arg.slice(2);
    if (!["port", "data", "host"].includes(name) || i + 1 >= argv.length) return undefined;
    options[name] = argv[++i];
  }
  return { words, options };
}

function refuse(text) {
  process.stderr.write(`${text}\n${USAGE}\n`);
  process.exit(64);
}

async function run() {
  const port = options.port === undefined ? DEFAULT_PORT : Number(options.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535)
    refuse(`tandril-dev: --port takes a port number, not ${options.port}`);
  const dev = await start(toOutput);
  // The usual port may be taken by another run: then any free one does.
  const preview = await startPreview(dev, { port }).catch((error) => {
    if (error.code !== "EADDRINUSE" || options.port !== undefined) throw error;
    return startPreview(dev, { port: 0 });
  });
  dev.say(`preview at ${preview.url}`);
  dev.say(`data folder ${dev.dataDir}`);
  await dev.load();
  dev.watch();
  dev.say(`watching ${path.resolve(folder)}; press Ctrl-C to stop`);
  const stop = async () => {
    await preview.close();
    await dev.close();
    process.exit(0);
  };
  process.once("SIGINT", stop);
  process.once("SIGTERM", stop);
}

const toError = (line) => process.stderr.write(`${line}\n`);
const toOutput = (line) => process.stdout.write(`${line}\n`);

/** Starts the dev kernel, or ends the program with the reason it cannot start. */
async function start(print) {
  try {
    return await DevKernel.start(folder, { ...kernelOptions, print });
  } catch (error) {
    process.stderr.write(`tandril-dev: ${error.message}\n`);
    process.exit(1);
  }
}

// Loads the plugin for one headless job, printing its logs and the dev kernel's lines with `print`.
async function loadHeadless(print) {
  const dev = await start(print);
  const { error } = await dev.load();
  if (error !== null) {
    await dev.close();
    process.exit(1);
  }
  return dev;
}

async function call(tool, json = "{}") {
  let input;
  try {
    input = JSON.parse(json);
  } catch (error) {
    refuse(`tandril-dev: the tool's input is not valid JSON: ${error.message}`);
  }
  // Standard output holds only the result, for scripts.
  const dev = await loadHeadless(toError);
  const answer = await dev.callTool(tool, input);
  await dev.quiet();
  await dev.close();
  if (answer.error) {
    process.stderr.write(`tandril-dev: the call failed: ${answer.error.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`${JSON.stringify(answer.result, null, 2)}\n`);
  process.exit(answer.result?.isError === true ? 1 : 0);
}

async function command(id) {
  const dev = await loadHeadless(toOutput);
  const answer = await dev.runCommand(id);
  const ran = answer.result?.ran === true;
  if (ran) await dev.quiet(300);
  await dev.close();
  if (answer.error) process.stderr.write(`tandril-dev: the command failed: ${answer.error.message}\n`);
  else if (!ran) process.stderr.write(`tandril-dev: ${dev.manifest.id} has no command ${id}\n`);
  else process.stdout.write(`ran ${id}\n`);
  process.exit(ran ? 0 : 1);
}

const parsed = parse(process.argv.slice(2));
if (parsed?.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}
if (parsed === undefined) refuse("tandril-dev: a plugin folder and what to do with it");
const [verb, folder, ...rest] = parsed.words;
const { options } = parsed;
if (folder === undefined) refuse("tandril-dev: a plugin folder and what to do with it");
if (!existsSync(folder) || !statSync(folder).isDirectory()) {
  process.stderr.write(`tandril-dev: ${folder} is not a folder\n`);
  process.exit(1);
}
const kernelOptions = { host: options.host, dataDir: options.data };

if (verb === "run" && rest.length === 0) await run();
else if (verb === "call" && (rest.length === 1 || rest.length === 2)) await call(rest[0], rest[1]);
else if (verb === "command" && rest.length === 1) await command(rest[0]);
else refuse(`tandril-dev: unknown command ${JSON.stringify(parsed.words.join(" "))}`);
