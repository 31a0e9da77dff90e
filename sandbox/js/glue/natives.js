// The runtime binds its natives on the global object before the glue runs. They are copied here into one private
// table and the global names deleted, so the plugin's code, which runs later in the same context, cannot reach them.
// Every later use in the glue goes through `native`.

const GLOBAL_NAMES = {
  send: "__send",
  markDirty: "__mark_dirty",
  changed: "__changed",
  timerSet: "__timer_set",
  timerClear: "__timer_clear",
  now: "__now",
  utf8Encode: "__utf8_encode",
  utf8Decode: "__utf8_decode",
  b64Encode: "__b64_encode",
  b64Decode: "__b64_decode",
  randomBytes: "__random_bytes",
  urlParse: "__url_parse",
  urlUpdate: "__url_update",
  lazyPart: "__lazy_part",
};

function takeNatives() {
  const table = {};
  for (const [name, globalName] of Object.entries(GLOBAL_NAMES)) {
    const fn = globalThis[globalName];
    // A glue evaluated without its natives is a broken build; fail the prelude loudly rather than limp on.
    if (typeof fn !== "function") throw new Error(`the runtime bound no native ${globalName}`);
    table[name] = fn;
    delete globalThis[globalName];
  }
  return Object.freeze(table);
}

/** The natives, under their private names. */
export const native = takeNatives();

/** The glue's own JSON.stringify: a plugin that replaces the global one cannot make the runtime send non-JSON. */
export const stringify = JSON.stringify;

/** The glue's own JSON.parse. */
export const parse = JSON.parse;

/** Reflect.apply as it was when the glue started; calls of plugin callbacks go through it. */
export const apply = Reflect.apply;

/** Object.hasOwn as it was when the glue started. */
export const hasOwn = Object.hasOwn;
