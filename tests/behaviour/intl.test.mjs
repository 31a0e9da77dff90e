// Intl over ICU through the real program, under its sandbox: the cases of tests/fixtures/intl-node.json are calls
// whose values Node.js printed (where its ICU agrees with ours; scripts/intl-fixture.mjs refills them), effect's
// DateTime with a named zone, the errors ECMA-402 names for bad input, the defaults from the helper's environment,
// and the busy ceiling.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const scene = (setup = "") => Scene.load(kernel, `intl-${++count}`, setup);

/** Each expression's value as a string, or "<name>: <message>" of what it threw, run in the plugin. */
async function valuesOf(s, expressions) {
  const step = await s.run(`return ${JSON.stringify(expressions)}.map((e) => {
    try { return String(eval(e)); } catch (x) { return x.name + ": " + x.message; } });`);
  assert.deepEqual(step.errors, []);
  return step.result;
}

test("dates, numbers and locales format as Node.js formats them", async () => {
  const cases = JSON.parse(readFileSync(new URL("../fixtures/intl-node.json", import.meta.url), "utf8"));
  const values = await valuesOf(
    await scene(),
    cases.map((c) => c[0]),
  );
  cases.forEach(([expression, expected], i) => assert.equal(values[i], expected, expression));
});

test("effect's DateTime works with a named time zone", async () => {
  const plugin = "intl-effect";
  const loaded = await kernel.load({
    plugin,
    files: {
      "main.js": `
import * as DateTime from "effect/DateTime";
export function activate() {
  const t = DateTime.makeZonedUnsafe(0, { timeZone: "Europe/Paris" });
  console.log("result " + JSON.stringify([DateTime.formatIsoZoned(t),
    DateTime.format(t, { locale: "en-US", dateStyle: "long", timeStyle: "short" })]));
}`,
    },
  });
  assert.equal(loaded.error, null);
  const result = kernel.logs(plugin).find((l) => l.message.startsWith("result "));
  assert.deepEqual(JSON.parse(result.message.slice(7)), [
    "1970-01-01T01:00:00.000+01:00[Europe/Paris]",
    "January 1, 1970 at 1:00\u202fAM",
  ]);
});

test("Intl read first after the plugin replaced the built-ins the glue uses gives what it gives without", async () => {
  const expressions = [
    "new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' }).format(1234.5)",
    "new Intl.DateTimeFormat('en-US', { timeZone: 'UTC', hour: 'numeric', minute: 'numeric' }).formatToParts(0).length",
    "new Intl.PluralRules('ar').select(3)",
    "new Intl.Collator('de', { numeric: true }).compare('a10', 'a9')",
    "'a'.localeCompare('B')",
    "new Intl.RelativeTimeFormat('en', { numeric: 'auto' }).formatToParts(-1000, 'day').length",
    "new Intl.ListFormat('en').formatToParts((function* () { yield 'a'; yield 'b'; yield 'c'; })()).length",
    "new Intl.Segmenter('en', { granularity: 'word' }).segment('Hello world').containing(7).segment",
    "new Intl.NumberFormat('en').formatRange(3, 5)",
    "new Intl.DateTimeFormat('en-US', { timeZone: 'UTC' }).formatRangeToParts(0, 86400000 * 3).length",
    "Intl.supportedValuesOf('collation').length",
    "'istanbul'.toLocaleUpperCase('tr-u-nu-arab')",
    "new Intl.Collator('de-u-co-phonebk-kn').resolvedOptions().locale",
    "new Intl.NumberFormat('zh-TW-u-nu-hanidec').resolvedOptions().locale",
    "new Intl.DateTimeFormat('en', { hour: 'numeric', minute: 'numeric' }).resolvedOptions().minute",
    "(1.23).toLocaleString('en', { maximumFractionDigits: 2, minimumFractionDigits: 2, roundingIncrement: 5 })",
  ];
  // Plain loops and indexes only: the harness must not call what the rows replace.
  const run = (pollution) => `${pollution}
    const rows = ${JSON.stringify(expressions)}, out = [];
    for (let i = 0; i < rows.length; i++) { try { out[i] = String(eval(rows[i])); } catch (x) { out[i] = x.name + ": " + x.message; } }
    return out;`;
  const pollution = `
    for (const name of ["push", "includes", "indexOf", "join", "slice", "sort", "splice"]) Array.prototype[name] = () => { throw new Error("polluted " + name); };
    for (const name of ["slice", "split", "indexOf", "lastIndexOf", "charCodeAt"]) String.prototype[name] = () => { throw new Error("polluted " + name); };
    Object.getPrototypeOf([][Symbol.iterator]()).next = () => ({ done: true });
    Set.prototype.add = Set.prototype.has = Map.prototype.get = () => { throw new Error("polluted collection"); };
    Math.min = Math.max = Math.floor = Math.trunc = () => NaN;
    Number.isNaN = Number.isFinite = () => true;`;
  const clean = await (await scene()).run(run(""));
  const polluted = await (await scene()).run(run(pollution));
  assert.deepEqual(polluted.errors, []);
  assert.ok(!clean.result.some((value) => value.includes("Error")), clean.result.join("\n"));
  assert.deepEqual(polluted.result, clean.result);
});

test("bad input gives the RangeErrors and TypeErrors ECMA-402 names", async () => {
  const values = await valuesOf(await scene(), [
    "new Intl.DateTimeFormat('en', { timeZone: 'Mars/Olympus' })",
    "new Intl.DateTimeFormat('not a locale!')",
    "new Intl.DateTimeFormat('en', { month: 'longest' })",
    "new Intl.DateTimeFormat('en', { dateStyle: 'full', hour: 'numeric' })",
    "new Intl.DateTimeFormat('en').format(8.64e15 + 1)",
    "new Intl.DateTimeFormat('en').format(NaN)",
    "new Date(NaN).toLocaleString()",
    "new Intl.NumberFormat('en', { style: 'currency' })",
    "new Intl.NumberFormat('en', { style: 'currency', currency: 'EURO' })",
    "new Intl.NumberFormat('en', { maximumFractionDigits: 101 })",
    "new Intl.NumberFormat('en', { minimumFractionDigits: 3, maximumFractionDigits: 1 })",
    "new Intl.NumberFormat('en', null)",
    "Intl.getCanonicalLocales([5])",
    "Number.prototype.toLocaleString.call('5')",
    "new Intl.NumberFormat('en', { roundingIncrement: 3 })",
    "new Intl.NumberFormat('en', { roundingIncrement: 5, maximumSignificantDigits: 2 })",
    "new Intl.NumberFormat('en', { roundingIncrement: 5, minimumFractionDigits: 1, maximumFractionDigits: 2 })",
    "new Intl.NumberFormat('en', { numberingSystem: 'xy' })",
    "new Intl.NumberFormat('en').formatRange(NaN, 3)",
    "new Intl.DateTimeFormat('en').formatRange(0)",
    "new Intl.DateTimeFormat('en').formatRange(0, 8.64e15 + 1)",
    "new Intl.PluralRules('en').selectRange(1)",
    "new Intl.Collator('en', { collation: 'x' })",
    "new Intl.RelativeTimeFormat('en').format(1, 'decade')",
    "new Intl.RelativeTimeFormat('en').format(Infinity, 'day')",
    "new Intl.ListFormat('en').format(['a', 1])",
    "new Intl.ListFormat('en', 'long')",
    "new Intl.Segmenter('en', { granularity: 'line' })",
    "Intl.supportedValuesOf('fruit')",
    "String.prototype.toLocaleUpperCase.call(null)",
    "''.localeCompare.call(undefined, 'a')",
    "(1).toLocaleString() && (1).toLocaleString('undefined')",
  ]);
  assert.deepEqual(values, [
    "RangeError: the time zone Mars/Olympus is unknown",
    "RangeError: the locale not a locale! is not a well-formed language tag",
    "RangeError: month must be one of 2-digit, numeric, narrow, short, long, not longest",
    "TypeError: dateStyle and timeStyle cannot be used with date and time components",
    "RangeError: Invalid time value",
    "RangeError: Invalid time value",
    "Invalid Date",
    "TypeError: a currency style needs a currency",
    "RangeError: the currency EURO is not a three-letter code",
    "RangeError: maximumFractionDigits must be a number from 0 to 100",
    "RangeError: minimumFractionDigits is above maximumFractionDigits",
    "TypeError: options cannot be null",
    "TypeError: a locale is a string or a Locale object",
    "TypeError: Number.prototype.toLocaleString needs a Number",
    "RangeError: roundingIncrement must be one of 1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 2500, 5000",
    "TypeError: roundingIncrement needs fraction digits alone",
    "RangeError: roundingIncrement needs as many minimum as maximum fraction digits",
    "RangeError: the numbering system xy is not well formed",
    "RangeError: formatRange cannot format NaN",
    "TypeError: formatRange needs a start and an end date",
    "RangeError: Invalid time value",
    "TypeError: selectRange needs a start and an end",
    "RangeError: the collation x is not well formed",
    "RangeError: decade is not a unit of relative time",
    "RangeError: a relative time needs a finite value",
    "TypeError: a list to format holds strings only",
    "TypeError: options must be an object",
    "RangeError: granularity must be one of grapheme, word, sentence, not line",
    "RangeError: fruit is not a key of Intl.supportedValuesOf",
    "TypeError: String.prototype.toLocaleUpperCase called on null",
    "TypeError: String.prototype.localeCompare called on undefined",
    "RangeError: the locale undefined is not a well-formed language tag",
  ]);
});

test("the default locale and time zone come from the helper's environment, en-US and UTC when unset", async () => {
  const expressions = [
    "new Intl.DateTimeFormat().resolvedOptions().timeZone",
    "new Intl.NumberFormat().resolvedOptions().locale",
    "(1234.5).toLocaleString()",
  ];
  const environments = [
    [{ LANG: "", LC_ALL: "", TZ: "" }, ["UTC", "en-US", "1,234.5"]],
    [{ LANG: "de_DE.UTF-8", LC_ALL: "", TZ: ":Europe/Berlin" }, ["Europe/Berlin", "de-DE", "1.234,5"]],
    [{ LANG: "C", LC_ALL: "fr_FR.UTF-8@euro", TZ: "Nowhere/Else" }, ["UTC", "fr-FR", "1\u202f234,5"]],
  ];
  for (const [env, expected] of environments) {
    const other = await Kernel.started(["--group", "official"], { env });
    try {
      assert.deepEqual(
        await valuesOf(await Scene.load(other, "intl-env", ""), expressions),
        expected,
        JSON.stringify(env),
      );
    } finally {
      await other.endCleanly();
    }
  }
});

test("a busy ceiling still stops a plugin that formats in a loop", async () => {
  const plugin = "intl-busy";
  const loaded = await kernel.load({
    plugin,
    limits: { memoryMb: 64, busyMs: 300 },
    files: {
      "main.js": `export function activate(api) { api.on("spin", () => { const f = new Intl.NumberFormat("en"); for (let i = 0;; i++) f.format(i); }); }`,
    },
  });
  assert.equal(loaded.error, null);
  kernel.notify(plugin, "host/event", { event: "spin" });
  const stopped = await kernel.stopped(plugin);
  assert.equal(stopped.reason, "busy");
});
