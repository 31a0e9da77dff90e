// Parts of the glue that most plugins never use are compiled apart (bundle.mjs) and read only when a plugin first
// needs them, so an empty plugin's load does not pay for them. What a part imports from glue modules is the glue's
// own, handed over here: the part shares the natives and the captured intrinsics, it does not copy them. The table
// of what is shared, `SHARED`, is written at build time from the parts' own import statements (bundle.mjs).

import { ObjectDefineProperty, SafeMap, defineMember } from "./intrinsics.js";
import { native } from "./natives.js";
import { SHARED } from "./lazy_shared.js";

const parts = new SafeMap();

/** The exports of the lazy part `name`, read and evaluated the first time they are asked for. */
export function lazyPart(name) {
  let exports = parts.get(name);
  if (exports === undefined) {
    exports = native.lazyPart(name)(SHARED);
    parts.set(name, exports);
  }
  return exports;
}

/**
 * Installs the exports `names` of the lazy part `part` as globals that read the part at their first use and then
 * become plain writable globals, as the eager ones are; a plugin that assigns one first never reads the part.
 */
export function installLazyGlobals(part, names) {
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    ObjectDefineProperty(globalThis, name, {
      get() {
        const value = lazyPart(part)[name];
        defineMember(globalThis, name, value);
        return value;
      },
      set(value) {
        defineMember(globalThis, name, value);
      },
      enumerable: true,
      configurable: true,
    });
  }
}
