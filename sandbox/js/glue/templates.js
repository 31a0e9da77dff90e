// What htm, at the head of the glue, uses in place of the built-ins its own text names. bundle.mjs rewrites htm's
// `Object.assign`, `apply`, `push` and `replace` into calls of these and hands it `SafeMap` for its caches, so a plugin
// that replaces those built-ins before it renders changes nothing that `html` makes.
import {
  ArrayPrototypePush,
  ObjectAssign,
  ReflectApply,
  SafeMap,
  StringPrototypeCharCodeAt,
  StringPrototypeSlice,
} from "./intrinsics.js";

const LINE_FEED = 10;

// The characters of the `\s` class of regular expressions: white space and line terminators.
function isSpace(code) {
  return (
    (code >= 9 && code <= 13) ||
    code === 0x20 ||
    code === 0xa0 ||
    code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 ||
    code === 0x2029 ||
    code === 0x202f ||
    code === 0x205f ||
    code === 0x3000 ||
    code === 0xfeff
  );
}

/**
 * What htm's `text.replace(/^\s*\n\s*|\s*\n\s*$/g, "")` gives: the text without its leading and its trailing run of
 * white space, each only when that run holds a line feed.
 */
export function trimLineBreakRuns(text) {
  let start = 0;
  let broken = false;
  while (start < text.length && isSpace(StringPrototypeCharCodeAt(text, start))) {
    if (StringPrototypeCharCodeAt(text, start) === LINE_FEED) broken = true;
    start++;
  }
  if (!broken) start = 0;
  let end = text.length;
  broken = false;
  while (end > start && isSpace(StringPrototypeCharCodeAt(text, end - 1))) {
    if (StringPrototypeCharCodeAt(text, end - 1) === LINE_FEED) broken = true;
    end--;
  }
  if (!broken) end = text.length;
  return StringPrototypeSlice(text, start, end);
}

/** The built-ins the head's htm takes, by the names its rewritten text uses. */
export const htmIntrinsics = { Map: SafeMap, ObjectAssign, ReflectApply, ArrayPrototypePush, trimLineBreakRuns };
