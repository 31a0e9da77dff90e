// Child programs and the login environment (`api.process`, `api.env`), both asked of the kernel. A child's input and
// output are streams; its end comes as "process/exit", which may be handled before or after the spawn answer: the two
// maps below let the outcome reach the child either way. Neither map is cleared by an unload, so a child started by
// the code before a reload still resolves its `exited`.

import { ArrayIsArray, ArrayPrototypePush, Promise, PromiseReject, SafeMap, String, TypeError } from "./intrinsics.js";
import { request } from "./rpc.js";
import { notifications } from "./dispatch.js";
import { member } from "./errors.js";
import { has, needing, refusal } from "./permissions.js";
import { readStream, WriteStream } from "./streams.js";

/** pid -> the resolver of a child's `exited`, for children whose end has not come yet. */
const exits = new SafeMap();
/** pid -> the outcome of a program that ended before its child object was made. */
const exited = new SafeMap();
/** How many spawn requests are out: an exit for an unknown pid is kept only while an answer may still name it. */
let spawnsOut = 0;

function outcomeOf(params) {
  return { code: member(params, "code") ?? null, signal: member(params, "signal") ?? null };
}

/** "process/exit": resolves the child's `exited`, or keeps the outcome for the spawn answer still to come. */
function onExit(params) {
  const pid = member(params, "pid");
  const outcome = outcomeOf(params);
  const resolve = exits.get(pid);
  if (resolve !== undefined) {
    exits.delete(pid);
    resolve(outcome);
  } else if (spawnsOut > 0) {
    exited.set(pid, outcome);
  }
}

function kill(pid, signal) {
  return request("host/process.kill", { pid, signal });
}

/** The child of a spawn answer: its pid, its streams, `exited`, and `kill`. */
function childOf(answer) {
  const pid = member(answer, "pid");
  const stdin = member(answer, "stdin");
  const child = {
    pid,
    stdin: stdin === undefined || stdin === null ? null : new WriteStream(stdin, false),
    stdout: readStream(member(answer, "stdout")),
    stderr: readStream(member(answer, "stderr")),
    exited: new Promise((resolve) => {
      const outcome = exited.get(pid);
      if (outcome !== undefined) {
        exited.delete(pid);
        resolve(outcome);
      } else {
        exits.set(pid, resolve);
      }
    }),
    /** Ends the program with a signal; resolves with the kernel's answer. */
    kill: (signal) => kill(pid, signal),
  };
  return child;
}

/** A spawn answer (or failure) has come: outcomes kept for pids no answer can name any more are dropped. */
function spawnSettled() {
  spawnsOut--;
  if (spawnsOut === 0) exited.clear();
}

/** Refuses at once without "process" and without "process.any"; the refusal names "process". */
function needingProcess(work) {
  return has("process") || has("process.any") ? work() : PromiseReject(refusal("process"));
}

function spawn(program, args, options) {
  return needingProcess(async () => {
    const list = [];
    if (args !== undefined && args !== null) {
      if (!ArrayIsArray(args)) throw new TypeError("spawn takes its arguments as a list");
      for (let i = 0; i < args.length; i++) ArrayPrototypePush(list, String(args[i]));
    }
    const params = { program: String(program), args: list, cwd: options?.cwd, env: options?.env };
    spawnsOut++;
    let answer;
    try {
      answer = await request("host/process.spawn", params);
    } catch (error) {
      spawnSettled();
      throw error;
    }
    const child = childOf(answer);
    spawnSettled();
    return child;
  });
}

function which(program) {
  return needingProcess(async () => {
    const answer = await request("host/process.which", { program: String(program) });
    return { path: member(answer, "path") ?? null, realPath: member(answer, "realPath") ?? null };
  });
}

/** The `process` member of the API object. */
export function processApi() {
  return { spawn, kill, which };
}

/** The `env` member of the API object. */
export function envApi() {
  return {
    /** A variable of the user's login environment, or null. */
    get: (name) =>
      needing("env", async () => member(await request("host/env.get", { name: String(name) }), "value") ?? null),
  };
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [["process/exit", onExit]],
};
