// Intl over ICU, following ECMA-402 for what it covers: the option processing that ECMA-402 specifies step by step is
// here, and the natives only format (intlDateFormat, intlNumberFormat) and check names (intlLocale, intlTimeZone).
// The locale-sensitive methods of Date, Number and BigInt are built on the same formatters.
//
// A lazy part of the glue (lazy.js): it is evaluated at the plugin's first use of Intl or of a toLocale method, which
// may come after the plugin has replaced built-ins, so even its top-level code uses only captured intrinsics.

import { native } from "./natives.js";
import {
  ArrayPrototypeIncludes,
  ArrayPrototypeJoin,
  ArrayPrototypePush,
  Date,
  DateNow,
  DatePrototypeGetTime,
  MathAbs,
  MathFloor,
  BigIntPrototypeValueOf,
  Number,
  NumberIsNaN,
  NumberPrototypeValueOf,
  Object,
  ObjectDefineProperty,
  ObjectKeys,
  RangeError,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  StringPrototypeIndexOf,
  StringPrototypeSlice,
  SymbolToStringTag,
  TypeError,
} from "./intrinsics.js";

const DEFAULTS = native.intlDefaults();
const DEFAULT_LOCALE = DEFAULTS[0];
const DEFAULT_TIME_ZONE = DEFAULTS[1];

// ---- locales and options ------------------------------------------------------------------------------------------

/** The canonical tags of a locales argument, without repeats (ECMA-402 CanonicalizeLocaleList). */
function canonicalLocales(locales) {
  if (locales === undefined) return [];
  const list = [];
  const items = typeof locales === "string" ? [locales] : toObject(locales, "locales");
  const length = typeof locales === "string" ? 1 : toLength(items.length);
  for (let i = 0; i < length; i++) {
    if (typeof locales !== "string" && !(i in items)) continue;
    const item = items[i];
    if (typeof item !== "string" && (item === null || typeof item !== "object")) {
      throw new TypeError("a locale is a string or a Locale object");
    }
    const tag = `${item}`;
    const canonical = native.intlLocale(tag);
    if (canonical === null) throw new RangeError(`the locale ${tag} is not a well-formed language tag`);
    if (!ArrayPrototypeIncludes(list, canonical)) ArrayPrototypePush(list, canonical);
  }
  return list;
}

function toObject(value, what) {
  if (value === null || value === undefined) throw new TypeError(`${what} cannot be ${value}`);
  return Object(value);
}

function toLength(value) {
  const number = MathFloor(Number(value));
  return NumberIsNaN(number) || number <= 0 ? 0 : number;
}

/** The locale a service uses: the first requested one, or the helper's default. */
function resolveLocale(locales) {
  const list = canonicalLocales(locales);
  return list.length > 0 ? list[0] : DEFAULT_LOCALE;
}

function optionsObject(options) {
  return options === undefined ? { __proto__: null } : toObject(options, "options");
}

/** ECMA-402 GetOption: a string among `allowed` (any string when none are listed), a boolean, or the fallback. */
function stringOption(options, name, allowed, fallback) {
  const value = options[name];
  if (value === undefined) return fallback;
  const text = `${value}`;
  if (allowed !== undefined && !ArrayPrototypeIncludes(allowed, text)) {
    throw new RangeError(`${name} must be one of ${ArrayPrototypeJoin(allowed, ", ")}, not ${text}`);
  }
  return text;
}

function booleanOption(options, name, fallback) {
  const value = options[name];
  return value === undefined ? fallback : !!value;
}

/** ECMA-402 GetNumberOption: an integer from `min` to `max`, or the fallback. */
function numberOption(options, name, min, max, fallback) {
  const value = options[name];
  if (value === undefined) return fallback;
  const number = Number(value);
  if (NumberIsNaN(number) || number < min || number > max) {
    throw new RangeError(`${name} must be a number from ${min} to ${max}`);
  }
  return MathFloor(number);
}

function defineMethods(target, methods) {
  const names = ObjectKeys(methods);
  for (let i = 0; i < names.length; i++) {
    ObjectDefineProperty(target, names[i], { value: methods[names[i]], writable: true, configurable: true });
  }
}

/** The static `supportedLocalesOf` of the services: every well-formed locale, since ICU falls back for the rest. */
function supportedLocalesOf(locales, options = undefined) {
  optionsObject(options);
  return canonicalLocales(locales);
}

// ---- DateTimeFormat -----------------------------------------------------------------------------------------------

const MATCHERS = ["lookup", "best fit"];
const TEXT_WIDTHS = ["narrow", "short", "long"];
const NUMERIC = ["2-digit", "numeric"];
const HOUR_CYCLES = ["h11", "h12", "h23", "h24"];
const STYLES = ["full", "long", "medium", "short"];
const ZONE_NAMES = ["short", "long", "shortOffset", "longOffset", "shortGeneric", "longGeneric"];

// The components in the order of ECMA-402's table, with their values and the skeleton letters of each value.
const COMPONENTS = [
  ["weekday", TEXT_WIDTHS, { narrow: "EEEEE", short: "EEE", long: "EEEE" }],
  ["era", TEXT_WIDTHS, { narrow: "GGGGG", short: "G", long: "GGGG" }],
  ["year", NUMERIC, { "2-digit": "yy", numeric: "y" }],
  ["month", ["2-digit", "numeric", "narrow", "short", "long"], { "2-digit": "MM", numeric: "M", narrow: "MMMMM", short: "MMM", long: "MMMM" }],
  ["day", NUMERIC, { "2-digit": "dd", numeric: "d" }],
  ["dayPeriod", TEXT_WIDTHS, { narrow: "BBBBB", short: "B", long: "BBBB" }],
  ["hour", NUMERIC, null],
  ["minute", NUMERIC, { "2-digit": "mm", numeric: "m" }],
  ["second", NUMERIC, { "2-digit": "ss", numeric: "s" }],
  ["fractionalSecondDigits", null, null],
  ["timeZoneName", ZONE_NAMES, { short: "z", long: "zzzz", shortOffset: "O", longOffset: "OOOO", shortGeneric: "v", longGeneric: "vvvv" }],
];

const HOUR_LETTERS = { __proto__: null, h11: "K", h12: "h", h23: "H", h24: "k" };
const STYLE_NUMBERS = { __proto__: null, full: 0, long: 1, medium: 2, short: 3 };

// ICU's date field numbers (UDateFormatField) as ECMA-402 part types.
const DATE_PART_TYPES = { __proto__: null, 0: "era", 1: "year", 2: "month", 3: "day", 4: "hour", 5: "hour", 6: "minute", 7: "second", 8: "fractionalSecond",
  9: "weekday", 14: "dayPeriod", 15: "hour", 16: "hour", 17: "timeZoneName", 18: "year", 19: "weekday", 20: "year",
  23: "timeZoneName", 24: "timeZoneName", 25: "weekday", 26: "month", 29: "timeZoneName", 30: "yearName",
  31: "timeZoneName", 32: "timeZoneName", 33: "timeZoneName", 34: "relatedYear", 35: "dayPeriod", 36: "dayPeriod",
};

const UTC_NAMES = ["Etc/UTC", "Etc/GMT", "GMT", "Etc/UCT", "UCT", "Etc/Universal", "Universal", "Etc/Zulu", "Zulu", "UTC", "Etc/GMT0", "GMT0", "Etc/Greenwich", "Greenwich"];

/** The time zone ECMA-402 names for `name`: "UTC" for its aliases, ICU's canonical id otherwise. */
function timeZoneOption(value) {
  if (value === undefined) return DEFAULT_TIME_ZONE;
  const name = `${value}`;
  const canonical = native.intlTimeZone(name);
  if (canonical === null) throw new RangeError(`the time zone ${name} is unknown`);
  return ArrayPrototypeIncludes(UTC_NAMES, canonical) ? "UTC" : canonical;
}

/** A time value from a date argument: now when absent, else its number, which must be a valid time. */
function timeValue(date) {
  const time = date === undefined ? DateNow() : Number(date);
  if (NumberIsNaN(time) || MathAbs(time) > 8.64e15) throw new RangeError("Invalid time value");
  return time;
}

/**
 * The resolved state of a date formatter (ECMA-402 CreateDateTimeFormat): `required` is "date", "time" or "any" and
 * `defaults` "date", "time" or "all", as the constructor and the toLocale methods ask.
 */
function dateFormatState(locales, options, required, defaults) {
  const locale = resolveLocale(locales);
  const given = optionsObject(options);
  stringOption(given, "localeMatcher", MATCHERS, "best fit");
  const hour12 = given.hour12 === undefined ? undefined : !!given.hour12;
  const hourCycle = hour12 === undefined ? stringOption(given, "hourCycle", HOUR_CYCLES, undefined) : undefined;
  const timeZone = timeZoneOption(given.timeZone);
  const chosen = { __proto__: null };
  let components = 0;
  for (let i = 0; i < COMPONENTS.length; i++) {
    const name = COMPONENTS[i][0];
    const values = COMPONENTS[i][1];
    const value = values === null ? numberOption(given, name, 1, 3, undefined) : stringOption(given, name, values, undefined);
    if (value !== undefined) {
      chosen[name] = value;
      components++;
    }
  }
  stringOption(given, "formatMatcher", ["basic", "best fit"], "best fit");
  const dateStyle = stringOption(given, "dateStyle", STYLES, undefined);
  const timeStyle = stringOption(given, "timeStyle", STYLES, undefined);
  if ((dateStyle !== undefined || timeStyle !== undefined) && components > 0) {
    throw new TypeError("dateStyle and timeStyle cannot be used with date and time components");
  }
  if (required === "date" && timeStyle !== undefined) throw new TypeError("toLocaleDateString takes no timeStyle");
  if (required === "time" && dateStyle !== undefined) throw new TypeError("toLocaleTimeString takes no dateStyle");
  if (dateStyle === undefined && timeStyle === undefined) addDefaults(chosen, required, defaults);
  return { locale, timeZone, hour12, hourCycle, chosen, dateStyle, timeStyle, skeleton: skeletonOf(chosen, hour12, hourCycle) };
}

function addDefaults(chosen, required, defaults) {
  const hasDate = chosen.weekday !== undefined || chosen.year !== undefined || chosen.month !== undefined || chosen.day !== undefined;
  const hasTime =
    chosen.dayPeriod !== undefined || chosen.hour !== undefined || chosen.minute !== undefined ||
    chosen.second !== undefined || chosen.fractionalSecondDigits !== undefined;
  const needed = required === "date" ? !hasDate : required === "time" ? !hasTime : !hasDate && !hasTime;
  if (!needed) return;
  if (defaults === "date" || defaults === "all") {
    chosen.year = "numeric";
    chosen.month = "numeric";
    chosen.day = "numeric";
  }
  if (defaults === "time" || defaults === "all") {
    chosen.hour = "numeric";
    chosen.minute = "numeric";
    chosen.second = "numeric";
  }
}

function skeletonOf(chosen, hour12, hourCycle) {
  let skeleton = "";
  for (let i = 0; i < COMPONENTS.length; i++) {
    const name = COMPONENTS[i][0];
    const letters = COMPONENTS[i][2];
    const value = chosen[name];
    if (value === undefined) continue;
    if (name === "hour") {
      const letter = hourCycle !== undefined ? HOUR_LETTERS[hourCycle] : hour12 === undefined ? "j" : hour12 ? "h" : "H";
      skeleton += value === "2-digit" ? letter + letter : letter;
    } else if (name === "fractionalSecondDigits") {
      skeleton += StringPrototypeSlice("SSS", 0, value);
    } else {
      skeleton += letters[value];
    }
  }
  return skeleton;
}

function formatDate(state, time, parts) {
  const styled = state.skeleton === "";
  return native.intlDateFormat(
    state.locale,
    state.timeZone,
    state.skeleton,
    styled && state.dateStyle !== undefined ? STYLE_NUMBERS[state.dateStyle] : -1,
    styled && state.timeStyle !== undefined ? STYLE_NUMBERS[state.timeStyle] : -1,
    time,
    parts,
  );
}

function partsOf(flat, types, special) {
  const parts = [];
  for (let i = 0; i < flat.length; i += 2) {
    const type = special(flat[i], flat[i + 1]) ?? types[flat[i]] ?? "literal";
    ArrayPrototypePush(parts, { type, value: flat[i + 1] });
  }
  return parts;
}

const noSpecialType = () => undefined;

/** The hour cycle ICU chose for a skeleton's hour, read from the pattern it makes. */
function patternHourCycle(locale, skeleton) {
  const pattern = native.intlDatePattern(locale, skeleton);
  const letters = { __proto__: null, K: "h11", h: "h12", H: "h23", k: "h24" };
  for (let i = 0; i < pattern.length; i++) {
    const cycle = letters[pattern[i]];
    if (cycle !== undefined) return cycle;
  }
  return undefined;
}

/** Intl.DateTimeFormat: dates as text in a locale and a time zone. */
class DateTimeFormat {
  #state;
  #bound = undefined;

  constructor(locales = undefined, options = undefined) {
    this.#state = dateFormatState(locales, options, "any", "date");
  }

  static supportedLocalesOf = supportedLocalesOf;

  get format() {
    if (this.#bound === undefined) {
      const state = this.#state;
      this.#bound = (date = undefined) => formatDate(state, timeValue(date), false);
    }
    return this.#bound;
  }

  formatToParts(date = undefined) {
    return partsOf(formatDate(this.#state, timeValue(date), true), DATE_PART_TYPES, noSpecialType);
  }

  resolvedOptions() {
    const state = this.#state;
    const resolved = { locale: state.locale, calendar: "gregory", numberingSystem: "latn", timeZone: state.timeZone };
    if (state.chosen.hour !== undefined || state.timeStyle !== undefined) {
      const cycle = state.hourCycle ?? patternHourCycle(state.locale, state.skeleton === "" ? "jms" : state.skeleton);
      if (cycle !== undefined) {
        resolved.hourCycle = cycle;
        resolved.hour12 = cycle === "h11" || cycle === "h12";
      }
    }
    for (let i = 0; i < COMPONENTS.length; i++) {
      const name = COMPONENTS[i][0];
      if (state.chosen[name] !== undefined) resolved[name] = state.chosen[name];
    }
    if (state.dateStyle !== undefined) resolved.dateStyle = state.dateStyle;
    if (state.timeStyle !== undefined) resolved.timeStyle = state.timeStyle;
    return resolved;
  }
}
ObjectDefineProperty(DateTimeFormat.prototype, SymbolToStringTag, { value: "Intl.DateTimeFormat", configurable: true });

// ---- NumberFormat -------------------------------------------------------------------------------------------------

const NUMBER_PART_TYPES = { __proto__: null, 0: "integer", 1: "fraction", 2: "decimal", 3: "exponentSeparator", 4: "exponentMinusSign", 5: "exponentInteger",
  6: "group", 7: "currency", 8: "percentSign", 9: "unknown", 11: "unit", 12: "compact", 13: "approximatelySign",
};

const SIGN_STEMS = { __proto__: null, auto: "", never: " sign-never", always: " sign-always", exceptZero: " sign-except-zero", negative: " sign-negative",
};
const ACCOUNTING_SIGN_STEMS = { __proto__: null, auto: " sign-accounting", never: " sign-never", always: " sign-accounting-always",
  exceptZero: " sign-accounting-except-zero", negative: " sign-accounting-negative",
};

// The currencies whose minor unit is not two digits (ISO 4217).
const CURRENCY_DIGITS = { __proto__: null, BHD: 3, BIF: 0, CLF: 4, CLP: 0, DJF: 0, GNF: 0, IQD: 3, ISK: 0, JOD: 3, JPY: 0, KMF: 0, KRW: 0, KWD: 3, LYD: 3,
  OMR: 3, PYG: 0, RWF: 0, TND: 3, UGX: 0, UYI: 0, UYW: 4, VND: 0, VUV: 0, XAF: 0, XOF: 0, XPF: 0,
};

function isWellFormedCurrency(code) {
  if (code.length !== 3) return false;
  for (let i = 0; i < 3; i++) {
    const unit = StringPrototypeCharCodeAt(code, i) | 0x20;
    if (unit < 0x61 || unit > 0x7a) return false;
  }
  return true;
}

function upper(code) {
  let out = "";
  for (let i = 0; i < code.length; i++) out += StringFromCharCode(StringPrototypeCharCodeAt(code, i) & ~0x20);
  return out;
}

/** The resolved state of a number formatter (ECMA-402 InitializeNumberFormat) and its ICU skeleton. */
function numberFormatState(locales, options) {
  const locale = resolveLocale(locales);
  const given = optionsObject(options);
  stringOption(given, "localeMatcher", MATCHERS, "best fit");
  const style = stringOption(given, "style", ["decimal", "percent", "currency", "unit"], "decimal");
  const currencyOption = stringOption(given, "currency", undefined, undefined);
  if (currencyOption !== undefined && !isWellFormedCurrency(currencyOption)) {
    throw new RangeError(`the currency ${currencyOption} is not a three-letter code`);
  }
  const currencyDisplay = stringOption(given, "currencyDisplay", ["code", "symbol", "narrowSymbol", "name"], "symbol");
  const currencySign = stringOption(given, "currencySign", ["standard", "accounting"], "standard");
  const unit = stringOption(given, "unit", undefined, undefined);
  const unitDisplay = stringOption(given, "unitDisplay", ["short", "narrow", "long"], "short");
  if (style === "currency" && currencyOption === undefined) throw new TypeError("a currency style needs a currency");
  if (style === "unit" && unit === undefined) throw new TypeError("a unit style needs a unit");
  const currency = currencyOption === undefined ? undefined : upper(currencyOption);
  const notation = stringOption(given, "notation", ["standard", "scientific", "engineering", "compact"], "standard");
  const currencyDigits = currency === undefined ? 2 : CURRENCY_DIGITS[currency] ?? 2;
  const digitsDefault = style === "currency" && notation === "standard" ? currencyDigits : 0;
  const maximumDefault = style === "currency" && notation === "standard" ? currencyDigits : style === "percent" ? 0 : 3;
  const minimumIntegerDigits = numberOption(given, "minimumIntegerDigits", 1, 21, 1);
  const minimumSignificantDigits = numberOption(given, "minimumSignificantDigits", 1, 21, undefined);
  const maximumSignificantDigits = numberOption(given, "maximumSignificantDigits", minimumSignificantDigits ?? 1, 21, undefined);
  let compactRounding = false;
  let minimumFractionDigits = numberOption(given, "minimumFractionDigits", 0, 100, undefined);
  let maximumFractionDigits = numberOption(given, "maximumFractionDigits", 0, 100, undefined);
  const significant = minimumSignificantDigits !== undefined || maximumSignificantDigits !== undefined;
  if (!significant) {
    if (minimumFractionDigits === undefined && maximumFractionDigits === undefined) {
      minimumFractionDigits = notation === "compact" ? 0 : digitsDefault;
      maximumFractionDigits = notation === "compact" ? 0 : maximumDefault;
      // Compact notation rounds to two significant digits for small numbers, as ICU does by default.
      compactRounding = notation === "compact";
    } else if (minimumFractionDigits === undefined) {
      minimumFractionDigits = digitsDefault < maximumFractionDigits ? digitsDefault : maximumFractionDigits;
    } else if (maximumFractionDigits === undefined) {
      maximumFractionDigits = minimumFractionDigits > maximumDefault ? minimumFractionDigits : maximumDefault;
    } else if (minimumFractionDigits > maximumFractionDigits) {
      throw new RangeError("minimumFractionDigits is above maximumFractionDigits");
    }
  }
  const compactDisplay = stringOption(given, "compactDisplay", ["short", "long"], "short");
  const grouping = given.useGrouping;
  const useGrouping =
    grouping === undefined ? (notation === "compact" ? "min2" : "auto") : grouping === false ? false : grouping === true ? "always" : stringOption(given, "useGrouping", ["min2", "auto", "always", "true", "false"], "auto");
  const signDisplay = stringOption(given, "signDisplay", ["auto", "never", "always", "exceptZero", "negative"], "auto");
  const state = {
    locale, numberingSystem: "latn", style, currency, currencyDisplay, currencySign, unit, unitDisplay,
    minimumIntegerDigits, minimumFractionDigits, maximumFractionDigits, minimumSignificantDigits,
    maximumSignificantDigits, useGrouping, notation, compactDisplay, signDisplay, significant, compactRounding,
  };
  state.skeleton = numberSkeleton(state);
  return state;
}

function numberSkeleton(state) {
  let skeleton = "";
  if (state.style === "percent") skeleton += "percent scale/100";
  if (state.style === "currency") {
    skeleton += `currency/${state.currency}`;
    const widths = { code: " unit-width-iso-code", symbol: "", narrowSymbol: " unit-width-narrow", name: " unit-width-full-name" };
    skeleton += widths[state.currencyDisplay];
  }
  if (state.style === "unit") {
    skeleton += `unit/${state.unit}`;
    const widths = { short: " unit-width-short", narrow: " unit-width-narrow", long: " unit-width-full-name" };
    skeleton += widths[state.unitDisplay];
  }
  if (state.notation === "scientific") skeleton += " scientific";
  if (state.notation === "engineering") skeleton += " engineering";
  if (state.notation === "compact") skeleton += state.compactDisplay === "long" ? " compact-long" : " compact-short";
  if (state.compactRounding) {
    // No precision stem: ICU's own rounding for compact notation.
  } else if (state.significant) {
    const minimum = state.minimumSignificantDigits ?? 1;
    const maximum = state.maximumSignificantDigits ?? 21;
    skeleton += ` ${StringPrototypeSlice("@@@@@@@@@@@@@@@@@@@@@", 0, minimum)}${StringPrototypeSlice("#####################", 0, maximum - minimum)}`;
  } else {
    skeleton += ` .${repeat("0", state.minimumFractionDigits)}${repeat("#", state.maximumFractionDigits - state.minimumFractionDigits)}`;
  }
  if (state.minimumIntegerDigits > 1) skeleton += ` integer-width/+${repeat("0", state.minimumIntegerDigits)}`;
  const grouping = { false: " group-off", min2: " group-min2", auto: " group-auto", always: " group-on-aligned", true: " group-on-aligned" };
  skeleton += grouping[state.useGrouping];
  skeleton += (state.currencySign === "accounting" ? ACCOUNTING_SIGN_STEMS : SIGN_STEMS)[state.signDisplay];
  return StringPrototypeIndexOf(skeleton, " ") === 0 ? StringPrototypeSlice(skeleton, 1) : skeleton;
}

function repeat(letter, count) {
  let out = "";
  for (let i = 0; i < count; i++) out += letter;
  return out;
}

/** A number argument as the native takes it: a number, or a BigInt's decimal digits. */
function numericValue(value) {
  return typeof value === "bigint" ? `${value}` : Number(value);
}

function numberPartType(value) {
  return (id, text) => {
    if (id === 0 && NumberIsNaN(value)) return "nan";
    if (id === 0 && (value === Infinity || value === -Infinity)) return "infinity";
    if (id === 10) return text === "+" ? "plusSign" : "minusSign";
    return undefined;
  };
}

function formatNumber(state, value, parts) {
  return native.intlNumberFormat(state.locale, state.skeleton, numericValue(value), parts);
}

/** Intl.NumberFormat: numbers, currencies, percentages and units as text in a locale. */
class NumberFormat {
  #state;
  #bound = undefined;

  constructor(locales = undefined, options = undefined) {
    this.#state = numberFormatState(locales, options);
  }

  static supportedLocalesOf = supportedLocalesOf;

  get format() {
    if (this.#bound === undefined) {
      const state = this.#state;
      this.#bound = (value = undefined) => formatNumber(state, value, false);
    }
    return this.#bound;
  }

  formatToParts(value = undefined) {
    const numeric = numericValue(value);
    return partsOf(formatNumber(this.#state, value, true), NUMBER_PART_TYPES, numberPartType(numeric));
  }

  resolvedOptions() {
    const state = this.#state;
    const resolved = { locale: state.locale, numberingSystem: state.numberingSystem, style: state.style };
    if (state.style === "currency") {
      resolved.currency = state.currency;
      resolved.currencyDisplay = state.currencyDisplay;
      resolved.currencySign = state.currencySign;
    }
    if (state.style === "unit") {
      resolved.unit = state.unit;
      resolved.unitDisplay = state.unitDisplay;
    }
    resolved.minimumIntegerDigits = state.minimumIntegerDigits;
    if (state.significant) {
      resolved.minimumSignificantDigits = state.minimumSignificantDigits ?? 1;
      resolved.maximumSignificantDigits = state.maximumSignificantDigits ?? 21;
    } else {
      resolved.minimumFractionDigits = state.minimumFractionDigits;
      resolved.maximumFractionDigits = state.maximumFractionDigits;
    }
    resolved.useGrouping = state.useGrouping;
    resolved.notation = state.notation;
    if (state.notation === "compact") resolved.compactDisplay = state.compactDisplay;
    resolved.signDisplay = state.signDisplay;
    resolved.roundingMode = "halfExpand";
    resolved.roundingIncrement = 1;
    resolved.trailingZeroDisplay = "auto";
    resolved.roundingPriority = "auto";
    return resolved;
  }
}
ObjectDefineProperty(NumberFormat.prototype, SymbolToStringTag, { value: "Intl.NumberFormat", configurable: true });

// ---- Intl and the locale-sensitive methods ------------------------------------------------------------------------

/** The global `Intl`. */
export const Intl = {};
defineMethods(Intl, {
  getCanonicalLocales: (locales) => canonicalLocales(locales),
  DateTimeFormat,
  NumberFormat,
});
ObjectDefineProperty(Intl, SymbolToStringTag, { value: "Intl", configurable: true });

function thisTime(value, method) {
  if (!(value instanceof Date)) throw new TypeError(`Date.prototype.${method} needs a Date`);
  return DatePrototypeGetTime(value);
}

/** Date.prototype.toLocaleString, toLocaleDateString and toLocaleTimeString, by `required` and `defaults`. */
export function dateToLocaleString(date, locales, options, required, defaults, method) {
  const time = thisTime(date, method);
  if (NumberIsNaN(time)) return "Invalid Date";
  return formatDate(dateFormatState(locales, options, required, defaults), time, false);
}

/** Number.prototype.toLocaleString and BigInt.prototype.toLocaleString, given `this` and the type it must be. */
export function numberToLocaleString(value, locales, options, type) {
  const primitive = thisPrimitive(value, type);
  return formatNumber(numberFormatState(locales, options), primitive, false);
}

function thisPrimitive(value, type) {
  const expected = type === "Number" ? "number" : "bigint";
  if (typeof value === expected) return value;
  if (value !== null && typeof value === "object") {
    try {
      const inner = type === "Number" ? NumberPrototypeValueOf(value) : BigIntPrototypeValueOf(value);
      if (typeof inner === expected) return inner;
    } catch {
      // Not a wrapper of that type: refused below.
    }
  }
  throw new TypeError(`${type}.prototype.toLocaleString needs a ${type}`);
}
