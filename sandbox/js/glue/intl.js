// Intl over ICU, following ECMA-402 for what it covers: the option processing that ECMA-402 specifies step by step is
// here, and the natives only format, compare, segment and check names, each from what this processing made of a call.
// The locale-sensitive methods of Date, Number, BigInt and String are built on the same services.
//
// A lazy part of the glue (lazy.js): it is evaluated at the plugin's first use of Intl or of a toLocale method, which
// may come after the plugin has replaced built-ins, so even its top-level code uses only captured intrinsics.

import { native } from "./natives.js";
import {
  ArrayPrototypeIncludes,
  ArrayPrototypeIndexOf,
  ArrayPrototypeJoin,
  ArrayPrototypePush,
  ArrayPrototypeSlice,
  ArrayPrototypeSort,
  BigIntPrototypeValueOf,
  Date,
  DateNow,
  DatePrototypeGetTime,
  IteratorPrototype,
  MathAbs,
  MathFloor,
  MathMax,
  MathMin,
  MathTrunc,
  Number,
  NumberIsFinite,
  NumberIsNaN,
  NumberPrototypeValueOf,
  Object,
  ObjectDefineProperty,
  ObjectKeys,
  ObjectSetPrototypeOf,
  RangeError,
  SafeMap,
  SafeSet,
  StringFromCharCode,
  StringPrototypeCharCodeAt,
  StringPrototypeIndexOf,
  StringPrototypeLastIndexOf,
  StringPrototypeSlice,
  StringPrototypeSplit,
  SymbolIterator,
  SymbolToStringTag,
  TypeError,
  defineHidden,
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

// The locales ICU has data for, as tags, read at first need; collators have their own, shorter list.
let availableLocales;
let availableCollatorLocales;

/** A set of a list's items, filled by index: this part may run after the plugin replaced the array iterator. */
function setOf(list) {
  const set = new SafeSet();
  for (let i = 0; i < list.length; i++) set.add(list[i]);
  return set;
}

function availableSet(kind) {
  const tags = native.intlValues(kind);
  const set = new SafeSet();
  for (let i = 0; i < tags.length; i++) {
    const tag = tags[i];
    set.add(tag);
    // "zh-Hant-TW" is also asked for as "zh-TW".
    const parts = StringPrototypeSplit(tag, "-");
    if (parts.length === 3 && parts[1].length === 4) set.add(`${parts[0]}-${parts[2]}`);
  }
  return set;
}

function available(collator) {
  if (collator) return (availableCollatorLocales ??= availableSet("collatorLocale"));
  return (availableLocales ??= availableSet("locale"));
}

/** A canonical tag apart from its Unicode extension ("-u-..."), which `keywords` reads. */
function splitExtension(tag) {
  const privateUse = StringPrototypeIndexOf(tag, "-x-");
  const end = privateUse < 0 ? tag.length : privateUse;
  const start = StringPrototypeIndexOf(StringPrototypeSlice(tag, 0, end), "-u-");
  if (start < 0) return { base: tag, extension: "" };
  let stop = start + 3;
  // The extension ends where the next singleton begins.
  while (stop < end && !(tag[stop] === "-" && tag[stop + 2] === "-")) stop++;
  return {
    base: StringPrototypeSlice(tag, 0, start) + StringPrototypeSlice(tag, stop),
    extension: StringPrototypeSlice(tag, start + 3, stop),
  };
}

/** The keys of a Unicode extension with their values ("true" for a key alone). */
function keywords(extension) {
  const found = { __proto__: null };
  const subtags = extension === "" ? [] : StringPrototypeSplit(extension, "-");
  let key;
  for (let i = 0; i < subtags.length; i++) {
    const subtag = subtags[i];
    if (subtag.length === 2) {
      key = subtag;
      if (found[key] === undefined) found[key] = "true";
    } else if (key !== undefined) {
      found[key] = found[key] === "true" ? subtag : `${found[key]}-${subtag}`;
    }
  }
  return found;
}

/** ECMA-402 BestAvailableLocale: the tag or its nearest parent ICU has, if any. */
function bestAvailable(set, tag) {
  let candidate = tag;
  for (;;) {
    if (set.has(candidate)) return candidate;
    let cut = StringPrototypeLastIndexOf(candidate, "-");
    if (cut < 0) return undefined;
    if (cut >= 2 && candidate[cut - 2] === "-") cut -= 2;
    candidate = StringPrototypeSlice(candidate, 0, cut);
  }
}

/**
 * ECMA-402 ResolveLocale by lookup: the first requested locale ICU has (or its nearest parent), else the default,
 * with the keywords of its Unicode extension.
 */
function resolveLocale(locales, collator = false) {
  const requested = canonicalLocales(locales);
  const set = available(collator);
  for (let i = 0; i < requested.length; i++) {
    const { base, extension } = splitExtension(requested[i]);
    const found = bestAvailable(set, base);
    if (found !== undefined) return { locale: found, keywords: keywords(extension) };
  }
  return { locale: bestAvailable(set, DEFAULT_LOCALE) ?? DEFAULT_LOCALE, keywords: { __proto__: null } };
}

/** A resolved locale with the Unicode extension keywords a service uses, in the order given. */
function withKeywords(locale, pairs) {
  let extension = "";
  for (let i = 0; i < pairs.length; i += 2) {
    if (pairs[i + 1] !== undefined) extension += `-${pairs[i]}${pairs[i + 1] === "true" ? "" : `-${pairs[i + 1]}`}`;
  }
  return extension === "" ? locale : `${locale}-u${extension}`;
}

const MATCHERS = ["lookup", "best fit"];

function optionsObject(options) {
  return options === undefined ? { __proto__: null } : toObject(options, "options");
}

/** ECMA-402 GetOptionsObject: the options of the newer services are an object or nothing. */
function optionsBag(options) {
  if (options === undefined) return { __proto__: null };
  if (options === null || (typeof options !== "object" && typeof options !== "function")) {
    throw new TypeError("options must be an object");
  }
  return options;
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

/** Whether a value is a Unicode type sequence: subtags of 3 to 8 letters and digits, joined by "-". */
function isTypeSequence(text) {
  let length = 0;
  for (let i = 0; i <= text.length; i++) {
    const unit = i < text.length ? StringPrototypeCharCodeAt(text, i) : 0x2d;
    if (unit === 0x2d) {
      if (length < 3 || length > 8) return false;
      length = 0;
    } else if ((unit >= 0x30 && unit <= 0x39) || ((unit | 0x20) >= 0x61 && (unit | 0x20) <= 0x7a)) {
      length++;
    } else {
      return false;
    }
  }
  return true;
}

let numberingSystems;
// Each locale's own numbering system, by locale: ICU opens its data for each question.
const localeNumbering = new SafeMap();

/**
 * The numbering system the options or the locale's "nu" keyword ask for, if ICU has it: `value` as resolved (else the
 * locale's own), `keyword` for ICU's locale, `shown` for the resolved locale (the keyword when no option overrode it).
 */
function numberingSystemOf(given, asked, found) {
  const option = stringOption(given, "numberingSystem", undefined, undefined);
  if (option !== undefined && !isTypeSequence(option))
    throw new RangeError(`the numbering system ${option} is not well formed`);
  numberingSystems ??= setOf(native.intlValues("numberingSystem"));
  const fromOption = option !== undefined && numberingSystems.has(option) ? option : undefined;
  const fromKeyword = asked.nu !== undefined && numberingSystems.has(asked.nu) ? asked.nu : undefined;
  const keyword = fromOption ?? fromKeyword;
  let value = keyword ?? localeNumbering.get(found);
  if (value === undefined) {
    value = native.intlNumberingSystem(found);
    localeNumbering.set(found, value);
  }
  return { value, keyword, shown: fromOption === undefined || fromOption === fromKeyword ? fromKeyword : undefined };
}

const ROUNDING_INCREMENTS = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 2500, 5000];
const ROUNDING_MODES = [
  "ceil",
  "floor",
  "expand",
  "trunc",
  "halfCeil",
  "halfFloor",
  "halfExpand",
  "halfTrunc",
  "halfEven",
];
const ROUNDING_MODE_STEMS = {
  __proto__: null,
  ceil: "ceiling",
  floor: "floor",
  expand: "up",
  trunc: "down",
  halfCeil: "half-ceiling",
  halfFloor: "half-floor",
  halfExpand: "half-up",
  halfTrunc: "half-down",
  halfEven: "half-even",
};

function defaultNumberOption(value, name, min, max, fallback) {
  if (value === undefined) return fallback;
  const number = Number(value);
  if (NumberIsNaN(number) || number < min || number > max)
    throw new RangeError(`${name} must be a number from ${min} to ${max}`);
  return MathFloor(number);
}

/**
 * ECMA-402 SetNumberFormatDigitOptions: the digits and rounding of NumberFormat and PluralRules. `type` is
 * "fractionDigits", "significantDigits", "morePrecision", "lessPrecision", or "compact" for compact notation's own
 * rounding.
 */
function digitOptions(given, minimumFractionDefault, maximumFractionDefault, notation) {
  const minimumIntegerDigits = numberOption(given, "minimumIntegerDigits", 1, 21, 1);
  const minimumFraction = given.minimumFractionDigits;
  const maximumFraction = given.maximumFractionDigits;
  const minimumSignificant = given.minimumSignificantDigits;
  const maximumSignificant = given.maximumSignificantDigits;
  const roundingIncrement = numberOption(given, "roundingIncrement", 1, 5000, 1);
  if (!ArrayPrototypeIncludes(ROUNDING_INCREMENTS, roundingIncrement)) {
    throw new RangeError(`roundingIncrement must be one of ${ArrayPrototypeJoin(ROUNDING_INCREMENTS, ", ")}`);
  }
  const roundingMode = stringOption(given, "roundingMode", ROUNDING_MODES, "halfExpand");
  const roundingPriority = stringOption(given, "roundingPriority", ["auto", "morePrecision", "lessPrecision"], "auto");
  const trailingZeroDisplay = stringOption(given, "trailingZeroDisplay", ["auto", "stripIfInteger"], "auto");
  if (roundingIncrement !== 1) maximumFractionDefault = minimumFractionDefault;
  const digits = {
    minimumIntegerDigits,
    roundingIncrement,
    roundingMode,
    roundingPriority,
    trailingZeroDisplay,
    type: roundingPriority,
  };
  const hasSignificant = minimumSignificant !== undefined || maximumSignificant !== undefined;
  const hasFraction = minimumFraction !== undefined || maximumFraction !== undefined;
  let needSignificant = true;
  let needFraction = true;
  if (roundingPriority === "auto") {
    needSignificant = hasSignificant;
    if (needSignificant || (!hasFraction && notation === "compact")) needFraction = false;
  }
  if (needSignificant) {
    digits.minimumSignificantDigits = defaultNumberOption(minimumSignificant, "minimumSignificantDigits", 1, 21, 1);
    digits.maximumSignificantDigits = defaultNumberOption(
      maximumSignificant,
      "maximumSignificantDigits",
      digits.minimumSignificantDigits,
      21,
      21,
    );
  }
  if (needFraction) {
    let minimum = defaultNumberOption(minimumFraction, "minimumFractionDigits", 0, 100, undefined);
    let maximum = defaultNumberOption(maximumFraction, "maximumFractionDigits", 0, 100, undefined);
    if (!hasFraction) {
      minimum = minimumFractionDefault;
      maximum = maximumFractionDefault;
    } else if (minimum === undefined) {
      minimum = MathMin(minimumFractionDefault, maximum);
    } else if (maximum === undefined) {
      maximum = MathMax(maximumFractionDefault, minimum);
    } else if (minimum > maximum) {
      throw new RangeError("minimumFractionDigits is above maximumFractionDigits");
    }
    digits.minimumFractionDigits = minimum;
    digits.maximumFractionDigits = maximum;
  }
  if (!needSignificant && !needFraction) {
    digits.minimumFractionDigits = 0;
    digits.maximumFractionDigits = 0;
    digits.minimumSignificantDigits = 1;
    digits.maximumSignificantDigits = 2;
    digits.type = "compact";
  } else if (roundingPriority === "auto") {
    digits.type = hasSignificant ? "significantDigits" : "fractionDigits";
  }
  if (roundingIncrement !== 1) {
    if (digits.type !== "fractionDigits") throw new TypeError("roundingIncrement needs fraction digits alone");
    if (digits.maximumFractionDigits !== digits.minimumFractionDigits) {
      throw new RangeError("roundingIncrement needs as many minimum as maximum fraction digits");
    }
  }
  return digits;
}

/** The ICU skeleton stems of digit options: precision, rounding mode and integer width. */
function digitsSkeleton(digits) {
  const fraction = `.${repeat("0", digits.minimumFractionDigits)}${repeat("#", digits.maximumFractionDigits - digits.minimumFractionDigits)}`;
  const significant = `${repeat("@", digits.minimumSignificantDigits)}${repeat("#", digits.maximumSignificantDigits - digits.minimumSignificantDigits)}`;
  // Compact notation without digit options rounds as ICU does by default: to whole numbers, two digits under 100.
  let precision =
    digits.type === "compact"
      ? ""
      : digits.type === "fractionDigits"
        ? digits.roundingIncrement === 1
          ? fraction
          : `precision-increment/${incrementText(digits)}`
        : digits.type === "significantDigits"
          ? significant
          : `${fraction}/${significant}${digits.type === "morePrecision" ? "r" : "s"}`;
  if (precision !== "" && digits.trailingZeroDisplay === "stripIfInteger") precision += "/w";
  let skeleton = precision === "" ? "" : ` ${precision}`;
  skeleton += ` rounding-mode-${ROUNDING_MODE_STEMS[digits.roundingMode]}`;
  if (digits.minimumIntegerDigits > 1) skeleton += ` integer-width/+${repeat("0", digits.minimumIntegerDigits)}`;
  return skeleton;
}

/** The rounding increment as ICU's stem writes it: 25 with two fraction digits is "0.25". */
function incrementText(digits) {
  const places = digits.maximumFractionDigits;
  let text = `${digits.roundingIncrement}`;
  while (text.length <= places) text = `0${text}`;
  return places === 0
    ? text
    : `${StringPrototypeSlice(text, 0, text.length - places)}.${StringPrototypeSlice(text, text.length - places)}`;
}

/** The digit members of resolvedOptions, in ECMA-402's order. */
function resolveDigits(resolved, digits) {
  resolved.minimumIntegerDigits = digits.minimumIntegerDigits;
  if (digits.minimumSignificantDigits !== undefined) {
    resolved.minimumSignificantDigits = digits.minimumSignificantDigits;
    resolved.maximumSignificantDigits = digits.maximumSignificantDigits;
  }
  if (digits.minimumFractionDigits !== undefined) {
    resolved.minimumFractionDigits = digits.minimumFractionDigits;
    resolved.maximumFractionDigits = digits.maximumFractionDigits;
  }
}

/** The rounding members of resolvedOptions. */
function resolveRounding(resolved, digits) {
  resolved.roundingMode = digits.roundingMode;
  resolved.roundingIncrement = digits.roundingIncrement;
  resolved.trailingZeroDisplay = digits.trailingZeroDisplay;
  resolved.roundingPriority = digits.type === "compact" ? "morePrecision" : digits.roundingPriority;
}

function repeat(letter, count) {
  let out = "";
  for (let i = 0; i < count; i++) out += letter;
  return out;
}

function defineMethods(target, methods) {
  const names = ObjectKeys(methods);
  for (let i = 0; i < names.length; i++) {
    defineHidden(target, names[i], methods[names[i]]);
  }
}

/** The static `supportedLocalesOf` of the services: the requested locales ICU has (or has a parent of). */
function supportedLocales(collator, locales, options) {
  const requested = canonicalLocales(locales);
  stringOption(optionsObject(options), "localeMatcher", MATCHERS, "best fit");
  const set = available(collator);
  const supported = [];
  for (let i = 0; i < requested.length; i++) {
    if (bestAvailable(set, splitExtension(requested[i]).base) !== undefined)
      ArrayPrototypePush(supported, requested[i]);
  }
  return supported;
}

// ---- DateTimeFormat -----------------------------------------------------------------------------------------------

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
  [
    "month",
    ["2-digit", "numeric", "narrow", "short", "long"],
    { "2-digit": "MM", numeric: "M", narrow: "MMMMM", short: "MMM", long: "MMMM" },
  ],
  ["day", NUMERIC, { "2-digit": "dd", numeric: "d" }],
  ["dayPeriod", TEXT_WIDTHS, { narrow: "BBBBB", short: "B", long: "BBBB" }],
  ["hour", NUMERIC, null],
  ["minute", NUMERIC, { "2-digit": "mm", numeric: "m" }],
  ["second", NUMERIC, { "2-digit": "ss", numeric: "s" }],
  ["fractionalSecondDigits", null, null],
  [
    "timeZoneName",
    ZONE_NAMES,
    { short: "z", long: "zzzz", shortOffset: "O", longOffset: "OOOO", shortGeneric: "v", longGeneric: "vvvv" },
  ],
];

const HOUR_LETTERS = { __proto__: null, h11: "K", h12: "h", h23: "H", h24: "k" };
const STYLE_NUMBERS = { __proto__: null, full: 0, long: 1, medium: 2, short: 3 };

// ICU's date field numbers (UDateFormatField) as ECMA-402 part types.
const DATE_PART_TYPES = {
  __proto__: null,
  0: "era",
  1: "year",
  2: "month",
  3: "day",
  4: "hour",
  5: "hour",
  6: "minute",
  7: "second",
  8: "fractionalSecond",
  9: "weekday",
  14: "dayPeriod",
  15: "hour",
  16: "hour",
  17: "timeZoneName",
  18: "year",
  19: "weekday",
  20: "year",
  23: "timeZoneName",
  24: "timeZoneName",
  25: "weekday",
  26: "month",
  29: "timeZoneName",
  30: "yearName",
  31: "timeZoneName",
  32: "timeZoneName",
  33: "timeZoneName",
  34: "relatedYear",
  35: "dayPeriod",
  36: "dayPeriod",
};

const UTC_NAMES = [
  "Etc/UTC",
  "Etc/GMT",
  "GMT",
  "Etc/UCT",
  "UCT",
  "Etc/Universal",
  "Universal",
  "Etc/Zulu",
  "Zulu",
  "UTC",
  "Etc/GMT0",
  "GMT0",
  "Etc/Greenwich",
  "Greenwich",
];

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
  const { locale: found, keywords: asked } = resolveLocale(locales);
  const given = optionsObject(options);
  stringOption(given, "localeMatcher", MATCHERS, "best fit");
  const numbering = numberingSystemOf(given, asked, found);
  const hour12 = given.hour12 === undefined ? undefined : !!given.hour12;
  const hourCycleOption = hour12 === undefined ? stringOption(given, "hourCycle", HOUR_CYCLES, undefined) : undefined;
  const hourCycleKeyword =
    hour12 === undefined && hourCycleOption === undefined && ArrayPrototypeIncludes(HOUR_CYCLES, asked.hc)
      ? asked.hc
      : undefined;
  const hourCycle = hourCycleOption ?? hourCycleKeyword;
  const locale = withKeywords(found, ["nu", numbering.keyword]);
  const resolvedLocale = withKeywords(found, ["hc", hourCycleKeyword, "nu", numbering.shown]);
  const timeZone = timeZoneOption(given.timeZone);
  const chosen = { __proto__: null };
  let components = 0;
  for (let i = 0; i < COMPONENTS.length; i++) {
    const name = COMPONENTS[i][0];
    const values = COMPONENTS[i][1];
    const value =
      values === null ? numberOption(given, name, 1, 3, undefined) : stringOption(given, name, values, undefined);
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
  const numberingSystem = numbering.value;
  // ICU's styles keep the locale's hour cycle: a time style with another one is formatted from the style's
  // components with that cycle's hour.
  const restyled = timeStyle !== undefined && (hour12 !== undefined || hourCycle !== undefined);
  const styleComponents = restyled
    ? patternComponents(native.intlDatePattern(locale, "", styleNumber(dateStyle), styleNumber(timeStyle)))
    : chosen;
  const skeleton = skeletonOf(styleComponents, hour12, hourCycle);
  return {
    locale,
    resolvedLocale,
    numberingSystem,
    timeZone,
    hour12,
    hourCycle,
    chosen,
    dateStyle,
    timeStyle,
    skeleton,
  };
}

function addDefaults(chosen, required, defaults) {
  const hasDate =
    chosen.weekday !== undefined || chosen.year !== undefined || chosen.month !== undefined || chosen.day !== undefined;
  const hasTime =
    chosen.dayPeriod !== undefined ||
    chosen.hour !== undefined ||
    chosen.minute !== undefined ||
    chosen.second !== undefined ||
    chosen.fractionalSecondDigits !== undefined;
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
      const letter =
        hourCycle !== undefined ? HOUR_LETTERS[hourCycle] : hour12 === undefined ? "j" : hour12 ? "h" : "H";
      skeleton += value === "2-digit" ? letter + letter : letter;
    } else if (name === "fractionalSecondDigits") {
      skeleton += StringPrototypeSlice("SSS", 0, value);
    } else {
      skeleton += letters[value];
    }
  }
  return skeleton;
}

function styleNumber(style) {
  return style === undefined ? -1 : STYLE_NUMBERS[style];
}

function formatDate(state, time, parts) {
  const styled = state.skeleton === "";
  return native.intlDateFormat(
    state.locale,
    state.timeZone,
    state.skeleton,
    styled ? styleNumber(state.dateStyle) : -1,
    styled ? styleNumber(state.timeStyle) : -1,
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

// ICU's field categories (UFieldCategory) in the natives' value arrays; those of spans are 0x1000 above.
const DATE_FIELDS = 1;
const NUMBER_FIELDS = 2;
const LIST_FIELDS = 3;
const SPANS = 0x1000;
const SOURCES = ["startRange", "endRange"];

/**
 * The parts of a native's value array ([text, category, field, begin, end, ...]): each stretch of text under one
 * innermost field and one span. `typeOf(category, field, text)` names a field's part, or gives undefined to leave
 * the text to the fields around it; `extra(part, category, span)` adds members.
 */
function valueParts(value, typeOf, extra) {
  const text = value[0];
  const owner = [];
  const width = [];
  const span = [];
  for (let i = 0; i < text.length; i++) {
    ArrayPrototypePush(owner, -1);
    ArrayPrototypePush(width, text.length + 1);
    ArrayPrototypePush(span, -1);
  }
  for (let k = 1; k < value.length; k += 4) {
    const begin = value[k + 2];
    const end = value[k + 3];
    if (value[k] >= SPANS) {
      for (let i = begin; i < end; i++) span[i] = value[k + 1];
    } else if (typeOf(value[k], value[k + 1], StringPrototypeSlice(text, begin, end)) !== undefined) {
      for (let i = begin; i < end; i++) {
        if (end - begin < width[i]) {
          owner[i] = k;
          width[i] = end - begin;
        }
      }
    }
  }
  const parts = [];
  for (let begin = 0; begin < text.length;) {
    let end = begin + 1;
    while (end < text.length && owner[end] === owner[begin] && span[end] === span[begin]) end++;
    const k = owner[begin];
    const piece = StringPrototypeSlice(text, begin, end);
    const part = { type: k < 0 ? "literal" : typeOf(value[k], value[k + 1], piece), value: piece };
    if (extra !== undefined) extra(part, k < 0 ? 0 : value[k], span[begin]);
    ArrayPrototypePush(parts, part);
    begin = end;
  }
  return parts;
}

function rangeSource(part, category, span) {
  part.source = span < 0 ? "shared" : SOURCES[span];
}

function formatDateRange(state, startDate, endDate) {
  if (startDate === undefined || endDate === undefined)
    throw new TypeError("formatRange needs a start and an end date");
  const start = timeValue(startDate);
  const end = timeValue(endDate);
  const styled = state.skeleton === "";
  return native.intlDateRange(
    state.locale,
    state.timeZone,
    state.skeleton,
    styled ? styleNumber(state.dateStyle) : -1,
    styled ? styleNumber(state.timeStyle) : -1,
    start,
    end,
  );
}

function dateFieldType(category, field) {
  return category === DATE_FIELDS ? DATE_PART_TYPES[field] : undefined;
}

const HOUR_CYCLE_LETTERS = { __proto__: null, K: "h11", h: "h12", H: "h23", k: "h24" };
const WIDTH_BY_COUNT = [undefined, "short", "short", "short", "long", "narrow", "short"];
const NUMERIC_BY_COUNT = [undefined, "numeric", "2-digit"];

/** The component an ICU pattern field (a letter repeated `count` times) shows, and how, as ECMA-402 names them. */
function patternField(letter, count) {
  switch (letter) {
    case "G":
      return ["era", WIDTH_BY_COUNT[count]];
    case "y":
    case "Y":
    case "u":
    case "r":
      return ["year", count === 2 ? "2-digit" : "numeric"];
    case "M":
    case "L":
      return ["month", count <= 2 ? NUMERIC_BY_COUNT[count] : WIDTH_BY_COUNT[count]];
    case "d":
      return ["day", NUMERIC_BY_COUNT[count]];
    case "E":
    case "c":
    case "e":
      return ["weekday", WIDTH_BY_COUNT[count < 3 && letter !== "E" ? 3 : count]];
    case "B":
      return ["dayPeriod", WIDTH_BY_COUNT[count]];
    case "h":
    case "H":
    case "k":
    case "K":
      return ["hour", NUMERIC_BY_COUNT[count]];
    case "m":
      return ["minute", NUMERIC_BY_COUNT[count]];
    case "s":
      return ["second", NUMERIC_BY_COUNT[count]];
    case "S":
      return ["fractionalSecondDigits", count];
    case "z":
      return ["timeZoneName", count < 4 ? "short" : "long"];
    case "O":
      return ["timeZoneName", count < 4 ? "shortOffset" : "longOffset"];
    case "v":
      return ["timeZoneName", count < 4 ? "shortGeneric" : "longGeneric"];
    default:
      return undefined;
  }
}

/** What an ICU pattern shows: its components by name, and `hourCycle` from its hour letter. */
function patternComponents(pattern) {
  const shown = { __proto__: null };
  let quoted = false;
  for (let i = 0; i < pattern.length;) {
    const letter = pattern[i];
    let end = i + 1;
    while (!quoted && end < pattern.length && pattern[end] === letter) end++;
    if (letter === "'") quoted = !quoted;
    const field = quoted || letter === "'" ? undefined : patternField(letter, MathMin(end - i, 6));
    if (field !== undefined && field[1] !== undefined) shown[field[0]] = field[1];
    if (!quoted && HOUR_CYCLE_LETTERS[letter] !== undefined) shown.hourCycle = HOUR_CYCLE_LETTERS[letter];
    i = end;
  }
  return shown;
}

/** Intl.DateTimeFormat: dates as text in a locale and a time zone. */
class DateTimeFormat {
  #state;
  #bound = undefined;

  constructor(locales = undefined, options = undefined) {
    this.#state = dateFormatState(locales, options, "any", "date");
  }

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(false, locales, options);
  }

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

  formatRange(startDate, endDate) {
    return formatDateRange(this.#state, startDate, endDate)[0];
  }

  formatRangeToParts(startDate, endDate) {
    return valueParts(formatDateRange(this.#state, startDate, endDate), dateFieldType, rangeSource);
  }

  resolvedOptions() {
    const state = this.#state;
    const resolved = {
      locale: state.resolvedLocale,
      calendar: "gregory",
      numberingSystem: state.numberingSystem,
      timeZone: state.timeZone,
    };
    // The components as the pattern ICU chose shows them: "numeric" minutes are two digits after an hour.
    const shown = patternComponents(
      native.intlDatePattern(state.locale, state.skeleton === "" ? "jms" : state.skeleton, -1, -1),
    );
    if (state.chosen.hour !== undefined || state.timeStyle !== undefined) {
      const cycle = state.hourCycle ?? shown.hourCycle;
      if (cycle !== undefined) {
        resolved.hourCycle = cycle;
        resolved.hour12 = cycle === "h11" || cycle === "h12";
      }
    }
    const styled = state.dateStyle !== undefined || state.timeStyle !== undefined;
    for (let i = 0; !styled && i < COMPONENTS.length; i++) {
      const name = COMPONENTS[i][0];
      if (state.chosen[name] !== undefined) resolved[name] = shown[name] ?? state.chosen[name];
    }
    if (state.dateStyle !== undefined) resolved.dateStyle = state.dateStyle;
    if (state.timeStyle !== undefined) resolved.timeStyle = state.timeStyle;
    return resolved;
  }
}
ObjectDefineProperty(DateTimeFormat.prototype, SymbolToStringTag, { value: "Intl.DateTimeFormat", configurable: true });

// ---- NumberFormat -------------------------------------------------------------------------------------------------

const NUMBER_PART_TYPES = {
  __proto__: null,
  0: "integer",
  1: "fraction",
  2: "decimal",
  3: "exponentSeparator",
  4: "exponentMinusSign",
  5: "exponentInteger",
  6: "group",
  7: "currency",
  8: "percentSign",
  9: "unknown",
  11: "unit",
  12: "compact",
  13: "approximatelySign",
};

const SIGN_STEMS = {
  __proto__: null,
  auto: "",
  never: " sign-never",
  always: " sign-always",
  exceptZero: " sign-except-zero",
  negative: " sign-negative",
};
const ACCOUNTING_SIGN_STEMS = {
  __proto__: null,
  auto: " sign-accounting",
  never: " sign-never",
  always: " sign-accounting-always",
  exceptZero: " sign-accounting-except-zero",
  negative: " sign-accounting-negative",
};

// The currencies whose minor unit is not two digits (ISO 4217).
const CURRENCY_DIGITS = {
  __proto__: null,
  BHD: 3,
  BIF: 0,
  CLF: 4,
  CLP: 0,
  DJF: 0,
  GNF: 0,
  IQD: 3,
  ISK: 0,
  JOD: 3,
  JPY: 0,
  KMF: 0,
  KRW: 0,
  KWD: 3,
  LYD: 3,
  OMR: 3,
  PYG: 0,
  RWF: 0,
  TND: 3,
  UGX: 0,
  UYI: 0,
  UYW: 4,
  VND: 0,
  VUV: 0,
  XAF: 0,
  XOF: 0,
  XPF: 0,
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
  const { locale: found, keywords: asked } = resolveLocale(locales);
  const given = optionsObject(options);
  stringOption(given, "localeMatcher", MATCHERS, "best fit");
  const numbering = numberingSystemOf(given, asked, found);
  const locale = withKeywords(found, ["nu", numbering.keyword]);
  const resolvedLocale = withKeywords(found, ["nu", numbering.shown]);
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
  const currencyDigits = currency === undefined ? 2 : (CURRENCY_DIGITS[currency] ?? 2);
  const standardCurrency = style === "currency" && notation === "standard";
  const digits = digitOptions(
    given,
    standardCurrency ? currencyDigits : 0,
    standardCurrency ? currencyDigits : style === "percent" ? 0 : 3,
    notation,
  );
  const compactDisplay = stringOption(given, "compactDisplay", ["short", "long"], "short");
  const grouping = given.useGrouping;
  const useGrouping =
    grouping === undefined
      ? notation === "compact"
        ? "min2"
        : "auto"
      : grouping === false
        ? false
        : grouping === true
          ? "always"
          : stringOption(given, "useGrouping", ["min2", "auto", "always", "true", "false"], "auto");
  const signDisplay = stringOption(given, "signDisplay", ["auto", "never", "always", "exceptZero", "negative"], "auto");
  const state = {
    locale,
    resolvedLocale,
    numberingSystem: numbering.value,
    style,
    currency,
    currencyDisplay,
    currencySign,
    unit,
    unitDisplay,
    digits,
    useGrouping,
    notation,
    compactDisplay,
    signDisplay,
  };
  state.skeleton = numberSkeleton(state);
  return state;
}

function numberSkeleton(state) {
  let skeleton = "";
  if (state.style === "percent") skeleton += "percent scale/100";
  if (state.style === "currency") {
    skeleton += `currency/${state.currency}`;
    const widths = {
      code: " unit-width-iso-code",
      symbol: "",
      narrowSymbol: " unit-width-narrow",
      name: " unit-width-full-name",
    };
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
  skeleton += digitsSkeleton(state.digits);
  const grouping = {
    false: " group-off",
    min2: " group-min2",
    auto: " group-auto",
    always: " group-on-aligned",
    true: " group-on-aligned",
  };
  skeleton += grouping[state.useGrouping];
  skeleton += (state.currencySign === "accounting" ? ACCOUNTING_SIGN_STEMS : SIGN_STEMS)[state.signDisplay];
  return StringPrototypeIndexOf(skeleton, " ") === 0 ? StringPrototypeSlice(skeleton, 1) : skeleton;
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

function formatNumberRange(state, start, end) {
  if (start === undefined || end === undefined) throw new TypeError("formatRange needs a start and an end");
  let first = numericValue(start);
  let second = numericValue(end);
  if (NumberIsNaN(first) || NumberIsNaN(second)) throw new RangeError("formatRange cannot format NaN");
  // A BigInt with a number: both as decimal digits.
  if (typeof first !== typeof second) {
    first = `${first}`;
    second = `${second}`;
  }
  return native.intlNumberRange(state.locale, state.skeleton, first, second);
}

function numberFieldType(category, field, text) {
  if (category !== NUMBER_FIELDS) return undefined;
  if (field === 10) return text === "+" ? "plusSign" : "minusSign";
  if (field === 0 && text === "∞") return "infinity";
  return NUMBER_PART_TYPES[field] ?? "literal";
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

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(false, locales, options);
  }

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

  formatRange(start, end) {
    return formatNumberRange(this.#state, start, end)[0];
  }

  formatRangeToParts(start, end) {
    return valueParts(formatNumberRange(this.#state, start, end), numberFieldType, rangeSource);
  }

  resolvedOptions() {
    const state = this.#state;
    const resolved = { locale: state.resolvedLocale, numberingSystem: state.numberingSystem, style: state.style };
    if (state.style === "currency") {
      resolved.currency = state.currency;
      resolved.currencyDisplay = state.currencyDisplay;
      resolved.currencySign = state.currencySign;
    }
    if (state.style === "unit") {
      resolved.unit = state.unit;
      resolved.unitDisplay = state.unitDisplay;
    }
    resolveDigits(resolved, state.digits);
    resolved.useGrouping = state.useGrouping;
    resolved.notation = state.notation;
    if (state.notation === "compact") resolved.compactDisplay = state.compactDisplay;
    resolved.signDisplay = state.signDisplay;
    resolveRounding(resolved, state.digits);
    return resolved;
  }
}
ObjectDefineProperty(NumberFormat.prototype, SymbolToStringTag, { value: "Intl.NumberFormat", configurable: true });

// ---- PluralRules --------------------------------------------------------------------------------------------------

const PLURAL_ORDER = ["zero", "one", "two", "few", "many", "other"];

/** Intl.PluralRules: the plural category of a number in a locale, as it would be formatted. */
class PluralRules {
  #state;

  constructor(locales = undefined, options = undefined) {
    const { locale } = resolveLocale(locales);
    const given = optionsObject(options);
    stringOption(given, "localeMatcher", MATCHERS, "best fit");
    const type = stringOption(given, "type", ["cardinal", "ordinal"], "cardinal");
    const digits = digitOptions(given, 0, 3, "standard");
    this.#state = {
      locale,
      ordinal: type === "ordinal",
      type,
      digits,
      skeleton: StringPrototypeSlice(digitsSkeleton(digits), 1),
    };
  }

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(false, locales, options);
  }

  select(value) {
    const state = this.#state;
    return native.intlPlural(state.locale, state.ordinal, state.skeleton, Number(value), undefined);
  }

  selectRange(start, end) {
    if (start === undefined || end === undefined) throw new TypeError("selectRange needs a start and an end");
    const first = Number(start);
    const second = Number(end);
    if (NumberIsNaN(first) || NumberIsNaN(second)) throw new RangeError("selectRange cannot take NaN");
    const state = this.#state;
    return native.intlPlural(state.locale, state.ordinal, state.skeleton, first, second);
  }

  resolvedOptions() {
    const state = this.#state;
    const resolved = { locale: state.locale, type: state.type };
    resolveDigits(resolved, state.digits);
    const categories = native.intlPluralCategories(state.locale, state.ordinal);
    const ordered = [];
    for (let i = 0; i < PLURAL_ORDER.length; i++) {
      if (ArrayPrototypeIncludes(categories, PLURAL_ORDER[i])) ArrayPrototypePush(ordered, PLURAL_ORDER[i]);
    }
    resolved.pluralCategories = ordered;
    resolveRounding(resolved, state.digits);
    return resolved;
  }
}
ObjectDefineProperty(PluralRules.prototype, SymbolToStringTag, { value: "Intl.PluralRules", configurable: true });

// ---- Collator -----------------------------------------------------------------------------------------------------

// Sensitivities as ICU's collation strength, "case" being the primary strength with the case level on.
const STRENGTHS = { __proto__: null, base: "level1", accent: "level2", case: "level1", variant: "level3" };
const CASE_FIRSTS = ["upper", "lower", "false"];

let collations;

/** The resolved state of a collator (ECMA-402 InitializeCollator); `tag` carries its options to ICU. */
function collatorState(locales, options) {
  const { locale: found, keywords: asked } = resolveLocale(locales, true);
  const given = optionsObject(options);
  const usage = stringOption(given, "usage", ["sort", "search"], "sort");
  stringOption(given, "localeMatcher", MATCHERS, "best fit");
  const collationOption = stringOption(given, "collation", undefined, undefined);
  if (collationOption !== undefined && !isTypeSequence(collationOption)) {
    throw new RangeError(`the collation ${collationOption} is not well formed`);
  }
  const numericOption = given.numeric === undefined ? undefined : `${!!given.numeric}`;
  const caseFirstOption = stringOption(given, "caseFirst", CASE_FIRSTS, undefined);
  collations ??= setOf(supportedValuesOf("collation"));
  const collationKeyword = collations.has(asked.co) ? asked.co : undefined;
  const collation = (collations.has(collationOption) ? collationOption : undefined) ?? collationKeyword ?? "default";
  const numericKeyword = asked.kn === "true" || asked.kn === "false" ? asked.kn : undefined;
  const numeric = numericOption ?? numericKeyword ?? "false";
  const caseFirstKeyword = ArrayPrototypeIncludes(CASE_FIRSTS, asked.kf) ? asked.kf : undefined;
  const caseFirst = caseFirstOption ?? caseFirstKeyword ?? "false";
  const sensitivity = stringOption(given, "sensitivity", ["base", "accent", "case", "variant"], "variant");
  // Thai sorts without its punctuation by default, as ICU's collation for it does.
  const ignorePunctuation =
    given.ignorePunctuation === undefined
      ? StringPrototypeSlice(found, 0, 2) === "th" && (found.length === 2 || found[2] === "-")
      : !!given.ignorePunctuation;
  const kept = (keyword, option) => (option === undefined || option === keyword ? keyword : undefined);
  return {
    locale: withKeywords(found, [
      "co",
      kept(collationKeyword, collationOption),
      "kf",
      kept(caseFirstKeyword, caseFirstOption),
      "kn",
      kept(numericKeyword, numericOption),
    ]),
    usage,
    sensitivity,
    ignorePunctuation,
    collation,
    numeric: numeric === "true",
    caseFirst,
    tag: withKeywords(found, [
      "co",
      usage === "search" ? "search" : collation === "default" ? undefined : collation,
      "ka",
      ignorePunctuation ? "shifted" : "noignore",
      "kc",
      sensitivity === "case" ? "true" : undefined,
      "kf",
      caseFirst,
      "kn",
      numeric,
      "ks",
      STRENGTHS[sensitivity],
    ]),
  };
}

/** Intl.Collator: strings compared in a locale's order. */
class Collator {
  #state;
  #bound = undefined;

  constructor(locales = undefined, options = undefined) {
    this.#state = collatorState(locales, options);
  }

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(true, locales, options);
  }

  get compare() {
    if (this.#bound === undefined) {
      const tag = this.#state.tag;
      this.#bound = (x, y) => native.intlCompare(tag, `${x}`, `${y}`);
    }
    return this.#bound;
  }

  resolvedOptions() {
    const state = this.#state;
    return {
      locale: state.locale,
      usage: state.usage,
      sensitivity: state.sensitivity,
      ignorePunctuation: state.ignorePunctuation,
      collation: state.collation,
      numeric: state.numeric,
      caseFirst: state.caseFirst,
    };
  }
}
ObjectDefineProperty(Collator.prototype, SymbolToStringTag, { value: "Intl.Collator", configurable: true });

// ---- RelativeTimeFormat -------------------------------------------------------------------------------------------

// The units, singular and plural, as ICU's URelativeDateTimeUnit.
const RELATIVE_UNITS = {
  __proto__: null,
  year: 0,
  years: 0,
  quarter: 1,
  quarters: 1,
  month: 2,
  months: 2,
  week: 3,
  weeks: 3,
  day: 4,
  days: 4,
  hour: 5,
  hours: 5,
  minute: 6,
  minutes: 6,
  second: 7,
  seconds: 7,
};
const WIDTHS = ["long", "short", "narrow"];

/** Intl.RelativeTimeFormat: "in 3 days", "yesterday" in a locale. */
class RelativeTimeFormat {
  #state;

  constructor(locales = undefined, options = undefined) {
    const { locale: found, keywords: asked } = resolveLocale(locales);
    const given = optionsObject(options);
    stringOption(given, "localeMatcher", MATCHERS, "best fit");
    const numbering = numberingSystemOf(given, asked, found);
    const style = stringOption(given, "style", WIDTHS, "long");
    const numeric = stringOption(given, "numeric", ["always", "auto"], "always");
    this.#state = {
      locale: withKeywords(found, ["nu", numbering.keyword]),
      resolvedLocale: withKeywords(found, ["nu", numbering.shown]),
      numberingSystem: numbering.value,
      style,
      numeric,
    };
  }

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(false, locales, options);
  }

  format(value, unit) {
    return formatRelative(this.#state, value, unit)[0];
  }

  formatToParts(value, unit) {
    const name = `${unit}`;
    const singular = name[name.length - 1] === "s" ? StringPrototypeSlice(name, 0, name.length - 1) : name;
    return valueParts(formatRelative(this.#state, value, unit), numberFieldType, (part, category) => {
      if (category === NUMBER_FIELDS) part.unit = singular;
    });
  }

  resolvedOptions() {
    const state = this.#state;
    return {
      locale: state.resolvedLocale,
      style: state.style,
      numeric: state.numeric,
      numberingSystem: state.numberingSystem,
    };
  }
}
ObjectDefineProperty(RelativeTimeFormat.prototype, SymbolToStringTag, {
  value: "Intl.RelativeTimeFormat",
  configurable: true,
});

function formatRelative(state, value, unit) {
  const number = Number(value);
  const name = `${unit}`;
  if (!NumberIsFinite(number)) throw new RangeError("a relative time needs a finite value");
  const which = RELATIVE_UNITS[name];
  if (which === undefined) throw new RangeError(`${name} is not a unit of relative time`);
  return native.intlRelativeTime(
    state.locale,
    ArrayPrototypeIndexOf(WIDTHS, state.style),
    state.numeric === "always",
    number,
    which,
  );
}

// ---- ListFormat ---------------------------------------------------------------------------------------------------

const LIST_TYPES = ["conjunction", "disjunction", "unit"];

/** Intl.ListFormat: "a, b, and c" in a locale. */
class ListFormat {
  #state;

  constructor(locales = undefined, options = undefined) {
    const { locale } = resolveLocale(locales);
    const given = optionsBag(options);
    stringOption(given, "localeMatcher", MATCHERS, "best fit");
    const type = stringOption(given, "type", LIST_TYPES, "conjunction");
    const style = stringOption(given, "style", WIDTHS, "long");
    this.#state = { locale, type, style };
  }

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(false, locales, options);
  }

  format(list) {
    return formatList(this.#state, list)[0];
  }

  formatToParts(list) {
    return valueParts(formatList(this.#state, list), listFieldType);
  }

  resolvedOptions() {
    const state = this.#state;
    return { locale: state.locale, type: state.type, style: state.style };
  }
}
ObjectDefineProperty(ListFormat.prototype, SymbolToStringTag, { value: "Intl.ListFormat", configurable: true });

/** ECMA-402 StringListFromIterable: the strings the iterable gives, through its own iterator as ECMA-402 asks. */
function stringList(iterable) {
  const list = [];
  if (iterable === undefined) return list;
  for (const item of iterable) {
    if (typeof item !== "string") throw new TypeError("a list to format holds strings only");
    ArrayPrototypePush(list, item);
  }
  return list;
}

function formatList(state, iterable) {
  const list = stringList(iterable);
  return native.intlList(
    state.locale,
    ArrayPrototypeIndexOf(LIST_TYPES, state.type),
    ArrayPrototypeIndexOf(WIDTHS, state.style),
    list,
  );
}

function listFieldType(category, field) {
  if (category !== LIST_FIELDS) return undefined;
  return field === 1 ? "element" : "literal";
}

// ---- Segmenter ----------------------------------------------------------------------------------------------------

const GRANULARITIES = ["grapheme", "word", "sentence"];
// ICU's rule statuses from 100 up are words (UBRK_WORD_NONE_LIMIT); below, spaces and punctuation.
const WORD_STATUS = 100;

/** Intl.Segmenter: text split into graphemes, words or sentences by a locale's rules. */
class Segmenter {
  #state;

  constructor(locales = undefined, options = undefined) {
    const { locale } = resolveLocale(locales);
    const given = optionsBag(options);
    stringOption(given, "localeMatcher", MATCHERS, "best fit");
    const granularity = stringOption(given, "granularity", GRANULARITIES, "grapheme");
    this.#state = { locale, granularity };
  }

  static supportedLocalesOf(locales, options = undefined) {
    return supportedLocales(false, locales, options);
  }

  segment(string) {
    return new Segments(SEGMENTS_KEY, this.#state, `${string}`);
  }

  resolvedOptions() {
    return { locale: this.#state.locale, granularity: this.#state.granularity };
  }
}
ObjectDefineProperty(Segmenter.prototype, SymbolToStringTag, { value: "Intl.Segmenter", configurable: true });

// Segments and their iterators are made by the glue alone.
const SEGMENTS_KEY = {};

/** The segments of one text: their ends and rule statuses are read from ICU at first use. */
class Segments {
  #state;
  #input;
  #breaks = undefined;

  constructor(key, state, input) {
    if (key !== SEGMENTS_KEY) throw new TypeError("Illegal constructor");
    this.#state = state;
    this.#input = input;
  }

  containing(index = undefined) {
    const number = Number(index);
    const position = NumberIsNaN(number) ? 0 : MathTrunc(number);
    const input = this.#input;
    if (position < 0 || position >= input.length) return undefined;
    const breaks = this.#ends();
    // The first segment whose end lies past the position.
    let low = 0;
    let high = breaks.length / 2 - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (breaks[middle * 2] > position) high = middle;
      else low = middle + 1;
    }
    return segmentData(this.#state, input, breaks, low);
  }

  [SymbolIterator]() {
    return new SegmentIterator(SEGMENTS_KEY, this.#state, this.#input, this.#ends());
  }

  #ends() {
    const state = this.#state;
    return (this.#breaks ??= native.intlSegment(
      state.locale,
      ArrayPrototypeIndexOf(GRANULARITIES, state.granularity),
      this.#input,
    ));
  }
}
delete Segments.prototype.constructor;

/** The segment data object of the segment that ends at breaks[2 * index]. */
function segmentData(state, input, breaks, index) {
  const start = index === 0 ? 0 : breaks[index * 2 - 2];
  const data = { segment: StringPrototypeSlice(input, start, breaks[index * 2]), index: start, input };
  if (state.granularity === "word") data.isWordLike = breaks[index * 2 + 1] >= WORD_STATUS;
  return data;
}

class SegmentIterator {
  #state;
  #input;
  #breaks;
  #next = 0;

  constructor(key, state, input, breaks) {
    if (key !== SEGMENTS_KEY) throw new TypeError("Illegal constructor");
    this.#state = state;
    this.#input = input;
    this.#breaks = breaks;
  }

  next() {
    if (this.#next * 2 >= this.#breaks.length) return { value: undefined, done: true };
    return { value: segmentData(this.#state, this.#input, this.#breaks, this.#next++), done: false };
  }
}
delete SegmentIterator.prototype.constructor;
ObjectSetPrototypeOf(SegmentIterator.prototype, IteratorPrototype);
ObjectDefineProperty(SegmentIterator.prototype, SymbolToStringTag, {
  value: "Segmenter String Iterator",
  configurable: true,
});

// ---- supportedValuesOf --------------------------------------------------------------------------------------------

// The units ECMA-402 sanctions for NumberFormat.
const UNITS = [
  "acre",
  "bit",
  "byte",
  "celsius",
  "centimeter",
  "day",
  "degree",
  "fahrenheit",
  "fluid-ounce",
  "foot",
  "gallon",
  "gigabit",
  "gigabyte",
  "gram",
  "hectare",
  "hour",
  "inch",
  "kilobit",
  "kilobyte",
  "kilogram",
  "kilometer",
  "liter",
  "megabit",
  "megabyte",
  "meter",
  "microsecond",
  "mile",
  "mile-scandinavian",
  "milliliter",
  "millimeter",
  "millisecond",
  "minute",
  "month",
  "nanosecond",
  "ounce",
  "percent",
  "petabyte",
  "pound",
  "second",
  "stone",
  "terabit",
  "terabyte",
  "week",
  "yard",
  "year",
];
// The collations a collator takes from its usage or its locale alone, and the deprecated ones.
const HIDDEN_COLLATIONS = ["standard", "search", "big5han", "gb2312"];

/** Intl.supportedValuesOf: the calendars, collations, currencies, numbering systems, time zones or units there are. */
function supportedValuesOf(key) {
  const kind = `${key}`;
  if (kind === "unit") return ArrayPrototypeSlice(UNITS);
  const values =
    kind === "calendar" ||
    kind === "collation" ||
    kind === "currency" ||
    kind === "numberingSystem" ||
    kind === "timeZone"
      ? native.intlValues(kind)
      : null;
  if (values === null) throw new RangeError(`${kind} is not a key of Intl.supportedValuesOf`);
  const names = new SafeSet();
  for (let i = 0; i < values.length; i++) {
    if (kind !== "collation" || !ArrayPrototypeIncludes(HIDDEN_COLLATIONS, values[i])) names.add(values[i]);
  }
  const list = [];
  for (const name of names) ArrayPrototypePush(list, name);
  return ArrayPrototypeSort(list);
}

// ---- Intl and the locale-sensitive methods ------------------------------------------------------------------------

/** The global `Intl`. */
export const Intl = {};
defineMethods(Intl, {
  getCanonicalLocales: (locales) => canonicalLocales(locales),
  supportedValuesOf,
  DateTimeFormat,
  NumberFormat,
  PluralRules,
  Collator,
  RelativeTimeFormat,
  ListFormat,
  Segmenter,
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
  const state = methodState(method, locales, options, () => dateFormatState(locales, options, required, defaults));
  return formatDate(state, time, false);
}

/** Number.prototype.toLocaleString and BigInt.prototype.toLocaleString, given `this` and the type it must be. */
export function numberToLocaleString(value, locales, options, type) {
  const primitive = thisPrimitive(value, type);
  return formatNumber(
    methodState("number", locales, options, () => numberFormatState(locales, options)),
    primitive,
    false,
  );
}

// The states the locale methods made for a locale alone, by method and locale: without options, making one again
// would give the same, and making one costs many times the formatting.
const methodStates = new SafeMap();
const CACHED_METHOD_STATES = 64;

function methodState(method, locales, options, make) {
  if (options !== undefined || (locales !== undefined && typeof locales !== "string")) return make();
  const key = locales === undefined ? method : `${method}=${locales}`;
  let state = methodStates.get(key);
  if (state === undefined) {
    state = make();
    if (methodStates.size >= CACHED_METHOD_STATES) methodStates.clear();
    methodStates.set(key, state);
  }
  return state;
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

/** String.prototype.localeCompare, given `this`. */
export function localeCompare(value, that, locales, options) {
  const text = thisString(value, "localeCompare");
  const state = methodState("localeCompare", locales, options, () => collatorState(locales, options));
  return native.intlCompare(state.tag, text, `${that}`);
}

/** String.prototype.toLocaleUpperCase and toLocaleLowerCase, given `this`. */
export function localeCase(value, locales, upper) {
  const text = thisString(value, upper ? "toLocaleUpperCase" : "toLocaleLowerCase");
  const requested = canonicalLocales(locales);
  // ICU's case mappings differ by language alone (Turkish, Lithuanian, Greek...).
  return native.intlCase(text, requested.length > 0 ? splitExtension(requested[0]).base : DEFAULT_LOCALE, upper);
}

function thisString(value, method) {
  if (value === null || value === undefined) throw new TypeError(`String.prototype.${method} called on ${value}`);
  return `${value}`;
}
