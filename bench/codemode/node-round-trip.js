// The same round trip as the helper's for `1 + 1`, through Node: hello out, one run frame in, the
// code evaluated, one done frame out. The comparison point for the whole-process benchmark.
const { readFileSync } = require("node:fs");
const frame = (object) => {
  const body = Buffer.from(JSON.stringify(object));
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32LE(body.length, 0);
  return Buffer.concat([prefix, body]);
};
const input = readFileSync(0);
const { run } = JSON.parse(input.subarray(4, 4 + input.readUInt32LE(0)).toString("utf8"));
const value = (0, eval)(`(\n${run.code}\n)`);
process.stdout.write(
  Buffer.concat([
    frame({ hello: { sandboxed: false, platform: "linux", version: "0.1.3" } }),
    frame({ done: { value, logs: [], dropped: false } }),
  ]),
);
