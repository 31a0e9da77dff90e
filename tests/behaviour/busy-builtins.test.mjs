// The busy ceiling inside the engine's own built-ins. Each case spends its time in one built-in that
// loops over a length the plugin chose, most of them without end, and must be stopped with the reason
// busy: the engine checks its interrupt handler inside those loops too. Each case is a plugin of its
// own in one helper, one after the other (the busy clock reads the wall clock).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const huge = "{ length: 2 ** 53 - 1 }";
// An array-like of the largest length whose writes are ignored: an empty typed array with its own length.
const sink = `Object.defineProperty(new Uint8Array(0), "length", { value: 2 ** 53 - 1 })`;
const sparse = "new Array(2 ** 32 - 1)";
// A built-in iterator that never ends: the array iterator over an array-like of the largest length.
const endless = `Array.prototype.values.call(${huge})`;
// Made quickly: a million equal numbers; the default order converts both to strings at every comparison, which
// takes seconds, so the sort cannot end inside the ceiling on a fast machine.
const equalNumbers = "new Array(2 ** 20).fill(1.5)";
// Made quickly: 4 Mi 32-bit numbers, 16,384 random ones repeated.
const randomNumbers = `(() => {
  const n = new Uint32Array(2 ** 22);
  crypto.getRandomValues(n.subarray(0, 16384));
  for (let filled = 16384; filled < n.length; filled *= 2) n.copyWithin(filled, 0, filled);
  return n;
})()`;

// [built-in, a statement that spends its time inside it, what it works on (made beforehand, in activate)]
const cases = [
  ["Array.prototype.join", `Array.prototype.join.call(${huge}, "")`],
  ["Array.prototype.join on a sparse array", `${sparse}.join("")`],
  ["Array.prototype.toLocaleString", `Array.prototype.toLocaleString.call(${huge})`],
  ["Array.prototype.reverse", `Array.prototype.reverse.call(${huge})`],
  ["Array.prototype.fill", `Array.prototype.fill.call(${sink}, 0)`],
  ["Array.prototype.indexOf", `Array.prototype.indexOf.call(${huge}, 1)`],
  ["Array.prototype.lastIndexOf", `Array.prototype.lastIndexOf.call(${huge}, 1)`],
  ["Array.prototype.includes", `Array.prototype.includes.call(${huge}, 1)`],
  ["Array.prototype.copyWithin", `Array.prototype.copyWithin.call(${huge}, 0, 1)`],
  ["Array.prototype.shift", `Array.prototype.shift.call(${huge})`],
  ["Array.prototype.unshift", `Array.prototype.unshift.call({ length: 2 ** 53 - 2 }, 1)`],
  ["Array.prototype.splice", `Array.prototype.splice.call(${huge}, 0, 1)`],
  ["Array.prototype.slice", `Array.prototype.slice.call({ length: 2 ** 32 - 1 })`],
  ["Array.prototype.concat", `[].concat({ [Symbol.isConcatSpreadable]: true, length: 2 ** 53 - 2 })`],
  ["Array.prototype.flat", `Array.prototype.flat.call(${huge})`],
  ["Array.prototype.sort over an array-like", `Array.prototype.sort.call(${huge})`],
  ["Array.prototype.sort in the default order", "data.sort()", equalNumbers],
  ["Array.prototype.forEach", `Array.prototype.forEach.call(${huge}, () => {})`],
  ["Iterator.prototype.drop", `${endless}.drop(Infinity).next()`],
  ["Iterator.prototype.includes", `${endless}.includes(1)`],
  ["Iterator.prototype.join", `${endless}.join("")`],
  ["String.raw", `String.raw({ raw: ${huge} })`],
  ["String.prototype.replaceAll", `"x".repeat(2 ** 24).replaceAll("", "")`],
  ["JSON.stringify of a sparse array", `JSON.stringify(${sparse})`],
  ["JSON.stringify with a replacer list", `JSON.stringify({}, ${sparse})`],
  ["TypedArray.prototype.set from an array-like", `new Uint8Array(2 ** 24).set({ length: 2 ** 24 })`],
  ["TypedArray.from an array-like", `Uint8Array.from({ length: 2 ** 24 })`],
  ["new TypedArray of an array-like", `new Uint8Array({ length: 2 ** 24 })`],
  ["TypedArray.prototype.join", `new Uint8Array(2 ** 24).join("")`],
  ["TypedArray.prototype.sort", "data.sort()", randomNumbers],
  ["RegExp backtracking", `/(a+)+$/.test("a".repeat(40) + "b")`],
];

test("a plugin that spends its time inside one built-in is stopped with the reason busy", async (t) => {
  for (const [index, [name, code, data = "null"]] of cases.entries()) {
    await t.test(name, async () => {
      const plugin = `builtin${index}`;
      // The built-in runs in a timer, a call of its own: making its data does not count against it.
      const loaded = await kernel.load({
        plugin,
        limits: { memoryMb: 128, busyMs: 200 },
        files: { "main.js": `export function activate() { const data = ${data}; setTimeout(() => { ${code}; }, 0); }` },
      });
      assert.equal(loaded.error, null);
      assert.deepEqual(await kernel.stopped(plugin, 60_000), {
        stopped: plugin,
        reason: "busy",
        message: `${plugin} ran JavaScript for more than 200 ms without a break`,
      });
    });
  }
});
