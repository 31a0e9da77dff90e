// Intl calls per second inside a plugin (QuickJS-ng, the glue's option processing, ICU 72 through the natives) beside
// the same code under Node.js (V8 and its ICU), in one run: formatting dates and numbers, collation, plural rules
// and segmentation.
//
//   node bench/intl.mjs        (the helper: $TANDRIL_HOST, or build/tandril-plugin-host)
import { measureSideBySide } from "./side_by_side.mjs";

// Runs in both places: each case repeats its call until 300 ms have passed and gives calls per second.
const MEASURE = `(() => {
  const rate = (call) => {
    call(0);
    let calls = 0;
    const started = performance.now();
    let elapsed = 0;
    while (elapsed < 300) { for (let i = 0; i < 100; i++) call(calls + i); calls += 100; elapsed = performance.now() - started; }
    return Math.round(calls / (elapsed / 1000));
  };
  const date = new Intl.DateTimeFormat("en-US", { timeZone: "Europe/Paris", dateStyle: "medium", timeStyle: "short" });
  const parts = new Intl.DateTimeFormat("en-US", { timeZone: "America/New_York", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false });
  const number = new Intl.NumberFormat("de-DE", { style: "currency", currency: "EUR" });
  const collator = new Intl.Collator("de");
  const plural = new Intl.PluralRules("ru");
  const words = new Intl.Segmenter("en", { granularity: "word" });
  return {
    "DateTimeFormat#format, dateStyle and timeStyle, Europe/Paris": rate((i) => date.format(1.7e12 + i * 60000)),
    "DateTimeFormat#formatToParts, components, America/New_York": rate((i) => parts.formatToParts(1.7e12 + i * 60000)),
    "NumberFormat#format, currency EUR in de-DE": rate((i) => number.format(i * 1.25)),
    "Number#toLocaleString, a new formatter each call": rate((i) => (i * 1.25).toLocaleString("en-US")),
    "Collator#compare, two short words in de": rate((i) => collator.compare(i & 1 ? "Äpfel" : "Apfel", "Birne")),
    "String#localeCompare, the default collator": rate((i) => (i & 1 ? "apple" : "Apple").localeCompare("banana")),
    "PluralRules#select in ru": rate((i) => plural.select(i)),
    "Segmenter, the words of a 9-word sentence": rate(() => [...words.segment("The quick brown fox jumps over the lazy dog.")].length),
  };
})()`;

const { helper, node } = await measureSideBySide(MEASURE);
console.log("calls/s                                                        helper     node");
for (const name of Object.keys(helper)) {
  console.log(`${name.padEnd(62)} ${String(helper[name]).padStart(9)} ${String(node[name]).padStart(9)}`);
}
