// The locale-sensitive methods of Date, Number, BigInt and String, installed on their prototypes as the engine's own
// methods are (writable, configurable, not enumerable). Each reads the Intl part (intl.js, a lazy part) at its first
// call, so a plugin that never formats for a locale never pays for it.

import { lazyPart } from "./lazy.js";
import { ObjectDefineProperty, defineHidden } from "./intrinsics.js";

// The name is given apart: the bundler renames functions that share a name.
function install(prototype, name, method) {
  ObjectDefineProperty(method, "name", { value: name, configurable: true });
  defineHidden(prototype, name, method);
}

install(Date.prototype, "toLocaleString", function (locales = undefined, options = undefined) {
  return lazyPart("intl").dateToLocaleString(this, locales, options, "any", "all", "toLocaleString");
});
install(Date.prototype, "toLocaleDateString", function (locales = undefined, options = undefined) {
  return lazyPart("intl").dateToLocaleString(this, locales, options, "date", "date", "toLocaleDateString");
});
install(Date.prototype, "toLocaleTimeString", function (locales = undefined, options = undefined) {
  return lazyPart("intl").dateToLocaleString(this, locales, options, "time", "time", "toLocaleTimeString");
});
install(Number.prototype, "toLocaleString", function (locales = undefined, options = undefined) {
  return lazyPart("intl").numberToLocaleString(this, locales, options, "Number");
});
install(BigInt.prototype, "toLocaleString", function (locales = undefined, options = undefined) {
  return lazyPart("intl").numberToLocaleString(this, locales, options, "BigInt");
});
install(String.prototype, "localeCompare", function (that, locales = undefined, options = undefined) {
  return lazyPart("intl").localeCompare(this, that, locales, options);
});
install(String.prototype, "toLocaleUpperCase", function (locales = undefined) {
  return lazyPart("intl").localeCase(this, locales, true);
});
install(String.prototype, "toLocaleLowerCase", function (locales = undefined) {
  return lazyPart("intl").localeCase(this, locales, false);
});
