// The __intl_ natives: ICU behind the glue's Intl (a lazy part). They take what ECMA-402's option
// processing, done in the glue, has already made of a call: a canonical locale (collation options as
// its Unicode extension keys), an ICU skeleton or styles, a canonical time zone, enum numbers.
//
// ICU's formatters are costly to open, so each plugin thread keeps the ones it opened last, by what
// they were opened with; nothing ICU holds is shared between threads.
#include <unicode/ubrk.h>
#include <unicode/ucal.h>
#include <unicode/ucol.h>
#include <unicode/ucurr.h>
#include <unicode/udata.h>
#include <unicode/udat.h>
#include <unicode/udateintervalformat.h>
#include <unicode/udatpg.h>
#include <unicode/uenum.h>
#include <unicode/ufieldpositer.h>
#include <unicode/uformattedvalue.h>
#include <unicode/ulistformatter.h>
#include <unicode/uloc.h>
#include <unicode/unumberformatter.h>
#include <unicode/unumberrangeformatter.h>
#include <unicode/unumsys.h>
#include <unicode/upluralrules.h>
#include <unicode/ureldatefmt.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/engine.hpp"
#include "runtime/natives.hpp"

namespace tandril {

namespace {

constexpr std::size_t kCachedFormatters = 32;
// How many segments or list items a native handles between two questions to the busy ceiling.
constexpr uint32_t kStepsPerPoll = 4096;

std::u16string utf16(const std::string& text) {
  std::u16string out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8Lenient(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

JSValue new_string(JSContext* context, const std::u16string& text, std::size_t begin, std::size_t end) {
  std::string out;
  out.resize((end - begin) * 3);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(text.data() + begin), static_cast<int32_t>(end - begin), 0xFFFD,
                     nullptr, &status);
  return JS_NewStringLen(context, out.data(), U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
}

JSValue new_string(JSContext* context, const std::u16string& text) { return new_string(context, text, 0, text.size()); }

// A string ICU fills, grown once when it reports that the first try was too short.
template <typename Fill>
std::u16string filled(Fill fill) {
  std::u16string out(64, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = fill(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = fill(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The parts of a formatted text: type ids by position, innermost field winning, literal (-1) elsewhere,
// as a flat array: type id, text, type id, text...
struct Field {
  int32_t id;
  int32_t begin;
  int32_t end;
};

JSValue parts_array(JSContext* context, const std::u16string& text, std::vector<Field> fields) {
  std::vector<int32_t> owner(text.size(), -1);
  // Wider fields first, so that a field inside another (a group separator in the integer) wins.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.end - a.begin > b.end - b.begin; });
  for (const Field& field : fields) {
    for (int32_t i = std::max(field.begin, 0); i < field.end && i < static_cast<int32_t>(text.size()); ++i) {
      owner[static_cast<std::size_t>(i)] = field.id;
    }
  }
  JSValue parts = JS_NewArray(context);
  if (JS_IsException(parts)) return parts;
  uint32_t index = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = begin + 1;
    while (end < text.size() && owner[end] == owner[begin]) ++end;
    if (JS_SetPropertyUint32(context, parts, index++, JS_NewInt32(context, owner[begin])) < 0 ||
        JS_SetPropertyUint32(context, parts, index++, new_string(context, text, begin, end)) < 0) {
      JS_FreeValue(context, parts);
      return JS_EXCEPTION;
    }
    begin = end;
  }
  return parts;
}

// Every ICU object a native keeps is closed by its own close function.
template <typename T, void (*Close)(T*)>
struct Closer {
  void operator()(T* object) const { Close(object); }
};
template <typename T, void (*Close)(T*)>
using Owned = std::unique_ptr<T, Closer<T, Close>>;

// The object opened for `key` on this thread, opened by `open(status)` the first time; null when ICU
// refuses. Each call site keeps its own cache.
template <typename T, void (*Close)(T*), typename Open>
T* cached(const std::string& key, Open open) {
  thread_local std::unordered_map<std::string, Owned<T, Close>> cache;
  if (auto found = cache.find(key); found != cache.end()) return found->second.get();
  UErrorCode status = U_ZERO_ERROR;
  T* made = open(&status);
  if (U_FAILURE(status) || !made) {
    if (made) Close(made);
    return nullptr;
  }
  if (cache.size() >= kCachedFormatters) cache.clear();
  return cache.emplace(key, made).first->second.get();
}

std::optional<std::u16string> u16_argument(JSContext* context, JSValueConst value, const char* what) {
  auto text = natives::string_argument(context, value, what);
  if (!text) return std::nullopt;
  return utf16(*text);
}

// An enum number or a style: a small integer, anything else refused rather than cast.
std::optional<int32_t> int_argument(JSContext* context, JSValueConst value, const char* what) {
  auto number = natives::number_argument(context, value, what);
  if (!number) return std::nullopt;
  if (!(*number >= -1024 && *number <= 1024) || *number != static_cast<int32_t>(*number)) {
    JS_ThrowTypeError(context, "%s must be a small integer", what);
    return std::nullopt;
  }
  return static_cast<int32_t>(*number);
}

// ---- locales and time zones ---------------------------------------------------------------------

// The helper's default locale and time zone as its environment names them, read before the sandbox.
std::string default_locale_name;
std::string default_time_zone_name;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// "de_DE.UTF-8@euro" as "de-DE"; "C", "POSIX" and nothing as nothing.
std::string posix_locale_tag(std::string name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return "";
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// ":Europe/Paris" and "/usr/share/zoneinfo/Europe/Paris" as "Europe/Paris".
std::string zone_name(std::string name) {
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  if (auto at = name.find("zoneinfo/"); at != std::string::npos) name.erase(0, at + 9);
  return name;
}

std::optional<std::string> canonical_locale(const std::string& tag) {
  if (tag.empty()) return std::nullopt;
  char id[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(tag.c_str(), id, sizeof id, &parsed, &status);
  if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) return std::nullopt;
  char canonical[ULOC_FULLNAME_CAPACITY];
  uloc_canonicalize(id, canonical, sizeof canonical, &status);
  char out[ULOC_FULLNAME_CAPACITY];
  const int32_t length = uloc_toLanguageTag(canonical, out, sizeof out, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::string(out, static_cast<std::size_t>(length));
}

std::optional<std::u16string> canonical_zone(const std::string& name) {
  const std::u16string zone = utf16(name);
  UBool system = false;
  std::u16string canonical = filled([&](UChar* out, int32_t capacity, UErrorCode* status) {
    return ucal_getCanonicalTimeZoneID(reinterpret_cast<const UChar*>(zone.data()), static_cast<int32_t>(zone.size()),
                                       out, capacity, &system, status);
  });
  if (canonical.empty() || !system) return std::nullopt;
  return canonical;
}

// () -> [locale, timeZone]: the environment's, checked, or "en-US" and "UTC".
JSValue intl_defaults(JSContext* context, JSValueConst, int, JSValueConst*) {
  const std::string locale = canonical_locale(default_locale_name).value_or("en-US");
  const std::string zone = canonical_zone(default_time_zone_name) ? default_time_zone_name : "UTC";
  JSValue values[] = {JS_NewStringLen(context, locale.data(), locale.size()),
                      JS_NewStringLen(context, zone.data(), zone.size())};
  for (const JSValue& value : values) {
    if (!JS_IsException(value)) continue;
    for (const JSValue& made : values) JS_FreeValue(context, made);
    return JS_EXCEPTION;
  }
  return JS_NewArrayFrom(context, 2, values);
}

// (tag: string) -> the canonical BCP 47 tag, or null when the tag is not well formed.
JSValue intl_locale(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto tag = read.string("tag");
  if (read.failed()) return JS_EXCEPTION;
  auto canonical = canonical_locale(*tag);
  if (!canonical) return JS_NULL;
  return JS_NewStringLen(context, canonical->data(), canonical->size());
}

// (name: string) -> ICU's canonical id of the time zone, or null when ICU knows no such zone.
JSValue intl_time_zone(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto name = read.string("name");
  if (read.failed()) return JS_EXCEPTION;
  auto canonical = canonical_zone(*name);
  if (!canonical) return JS_NULL;
  return new_string(context, *canonical);
}

// ---- dates --------------------------------------------------------------------------------------

// The pattern ICU's generator chooses for a skeleton, with the hour letter the skeleton asks for: the
// generator gives a locale's own cycle for K and k.
std::u16string best_pattern(const std::string& locale, const std::u16string& skeleton) {
  UDateTimePatternGenerator* generator = cached<UDateTimePatternGenerator, udatpg_close>(
      locale, [&](UErrorCode* status) { return udatpg_open(locale.c_str(), status); });
  if (!generator) return {};
  std::u16string pattern = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
    return udatpg_getBestPatternWithOptions(generator, reinterpret_cast<const UChar*>(skeleton.data()),
                                            static_cast<int32_t>(skeleton.size()), UDATPG_MATCH_HOUR_FIELD_LENGTH, out,
                                            capacity, error);
  });
  const auto hour = skeleton.find_first_of(u"hHkK");
  if (hour == std::u16string::npos) return pattern;
  bool quoted = false;
  for (char16_t& letter : pattern) {
    if (letter == u'\'') quoted = !quoted;
    if (!quoted && (letter == u'h' || letter == u'H' || letter == u'k' || letter == u'K')) letter = skeleton[hour];
  }
  return pattern;
}

std::string date_format_key(const std::string& locale, const std::string& zone, const std::string& skeleton,
                            int32_t date_style, int32_t time_style) {
  return locale + '\n' + zone + '\n' + skeleton + '\n' + std::to_string(date_style) + ',' + std::to_string(time_style);
}

// A formatter for the locale and zone, from a skeleton, or from date and time styles (0 full to 3 short,
// -1 none) when the skeleton is empty.
UDateFormat* date_format(const std::string& locale, const std::string& zone, const std::string& skeleton,
                         int32_t date_style, int32_t time_style) {
  date_style = std::clamp(date_style, -1, 3);
  time_style = std::clamp(time_style, -1, 3);
  return cached<UDateFormat, udat_close>(
      date_format_key(locale, zone, skeleton, date_style, time_style), [&](UErrorCode* status) -> UDateFormat* {
        const std::u16string zone16 = utf16(zone);
        UDateFormat* made = nullptr;
        if (skeleton.empty()) {
          made = udat_open(static_cast<UDateFormatStyle>(time_style < 0 ? UDAT_NONE : time_style),
                           static_cast<UDateFormatStyle>(date_style < 0 ? UDAT_NONE : date_style), locale.c_str(),
                           reinterpret_cast<const UChar*>(zone16.data()), static_cast<int32_t>(zone16.size()), nullptr,
                           0, status);
        } else {
          const std::u16string pattern = best_pattern(locale, utf16(skeleton));
          made = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), reinterpret_cast<const UChar*>(zone16.data()),
                           static_cast<int32_t>(zone16.size()), reinterpret_cast<const UChar*>(pattern.data()),
                           static_cast<int32_t>(pattern.size()), status);
        }
        if (U_FAILURE(*status) || !made) return made;
        // ECMA-402 uses the proleptic Gregorian calendar: no switch to the Julian one in 1582.
        UCalendar* calendar = const_cast<UCalendar*>(udat_getCalendar(made));
        ucal_setGregorianChange(calendar, -8.64e15, status);
        return made;
      });
}

// What the date natives open their formatter with, their first five arguments: (locale, timeZone,
// skeleton, dateStyle, timeStyle).
struct DateFormatArguments {
  std::string locale;
  std::string zone;
  std::string skeleton;
  int32_t date_style = 0;
  int32_t time_style = 0;
};

// Reads the five in order; empty when one is wrong, its TypeError pending and `read` failed.
std::optional<DateFormatArguments> read_date_format_arguments(natives::Arguments& read) {
  auto locale = read.string("locale");
  auto zone = read.string("timeZone");
  auto skeleton = read.string("skeleton");
  auto date_style = read.next(int_argument, "dateStyle");
  auto time_style = read.next(int_argument, "timeStyle");
  if (read.failed()) return std::nullopt;
  return DateFormatArguments{std::move(*locale), std::move(*zone), std::move(*skeleton), *date_style, *time_style};
}

// (locale, timeZone, skeleton, dateStyle, timeStyle, time, parts) -> the formatted text, or with parts
// true the flat array of UDateFormatField ids and texts.
JSValue intl_date_format(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto opening = read_date_format_arguments(read);
  auto time = read.number("time");
  auto parts = read.boolean("parts");
  if (read.failed()) return JS_EXCEPTION;
  const auto& [locale, zone, skeleton, date_style, time_style] = *opening;
  UDateFormat* format = date_format(locale, zone, skeleton, date_style, time_style);
  if (!format) return JS_ThrowRangeError(context, "ICU cannot format dates for %s", locale.c_str());
  if (!*parts) {
    const std::u16string text = filled([&](UChar* out, int32_t capacity, UErrorCode* status) {
      return udat_format(format, *time, out, capacity, nullptr, status);
    });
    return new_string(context, text);
  }
  UErrorCode status = U_ZERO_ERROR;
  UFieldPositionIterator* positions = ufieldpositer_open(&status);
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  const std::u16string text = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
    return udat_formatForFields(format, *time, out, capacity, positions, error);
  });
  std::vector<Field> fields;
  int32_t begin = 0;
  int32_t end = 0;
  for (int32_t id; (id = ufieldpositer_next(positions, &begin, &end)) >= 0;) fields.push_back({id, begin, end});
  ufieldpositer_close(positions);
  return parts_array(context, text, std::move(fields));
}

// (locale, skeleton, dateStyle, timeStyle) -> the pattern ICU chooses for the skeleton, or for the styles
// when the skeleton is empty, from which the glue reads the components and the hour cycle.
JSValue intl_date_pattern(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto skeleton = read.string("skeleton");
  if (read.failed()) return JS_EXCEPTION;
  if (!skeleton->empty()) return new_string(context, best_pattern(*locale, utf16(*skeleton)));
  auto date_style = read.next(int_argument, "dateStyle");
  auto time_style = read.next(int_argument, "timeStyle");
  if (read.failed()) return JS_EXCEPTION;
  UDateFormat* format = date_format(*locale, "UTC", "", *date_style, *time_style);
  if (!format) return JS_ThrowRangeError(context, "ICU cannot format dates for %s", locale->c_str());
  return new_string(context, filled([&](UChar* out, int32_t capacity, UErrorCode* status) {
                      return udat_toPattern(format, false, out, capacity, status);
                    }));
}

// ---- numbers ------------------------------------------------------------------------------------

UNumberFormatter* number_formatter(const std::string& locale, const std::string& skeleton) {
  return cached<UNumberFormatter, unumf_close>(locale + '\n' + skeleton, [&](UErrorCode* status) {
    const std::u16string skeleton16 = utf16(skeleton);
    return unumf_openForSkeletonAndLocale(reinterpret_cast<const UChar*>(skeleton16.data()),
                                          static_cast<int32_t>(skeleton16.size()), locale.c_str(), status);
  });
}

// (locale, skeleton, value, parts) -> the formatted text, or with parts true the flat array of
// UNumberFormatFields ids and texts. The value is a number, or a decimal string (a BigInt's digits).
JSValue intl_number_format(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto skeleton = read.string("skeleton");
  JSValueConst value = read.value();
  auto parts = read.boolean("parts");
  if (read.failed()) return JS_EXCEPTION;
  UNumberFormatter* formatter = number_formatter(*locale, *skeleton);
  if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format numbers as %s", skeleton->c_str());
  UErrorCode status = U_ZERO_ERROR;
  Owned<UFormattedNumber, unumf_closeResult> result(unumf_openResult(&status));
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  if (JS_IsString(value)) {
    auto digits = natives::string_argument(context, value, "value");
    if (!digits) return JS_EXCEPTION;
    unumf_formatDecimal(formatter, digits->data(), static_cast<int32_t>(digits->size()), result.get(), &status);
  } else {
    auto number = natives::number_argument(context, value, "value");
    if (!number) return JS_EXCEPTION;
    unumf_formatDouble(formatter, *number, result.get(), &status);
  }
  if (U_FAILURE(status)) return JS_ThrowRangeError(context, "ICU cannot format that number");
  const std::u16string text = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
    return unumf_resultToString(result.get(), out, capacity, error);
  });
  if (!*parts) return new_string(context, text);
  std::vector<Field> fields;
  UFieldPositionIterator* positions = ufieldpositer_open(&status);
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  unumf_resultGetAllFieldPositions(result.get(), positions, &status);
  int32_t begin = 0;
  int32_t end = 0;
  for (int32_t id; (id = ufieldpositer_next(positions, &begin, &end)) >= 0;) fields.push_back({id, begin, end});
  ufieldpositer_close(positions);
  return parts_array(context, text, std::move(fields));
}

// ---- formatted values ---------------------------------------------------------------------------

// A formatted value as [text, category, field, begin, end, ...]: every field and span ICU marks, for the
// glue to make parts of.
JSValue formatted_value(JSContext* context, const UFormattedValue* value, UErrorCode status) {
  int32_t length = 0;
  const UChar* text = U_SUCCESS(status) ? ufmtval_getString(value, &length, &status) : nullptr;
  if (U_FAILURE(status) || !text) return JS_ThrowRangeError(context, "ICU cannot format that value");
  Owned<UConstrainedFieldPosition, ucfpos_close> position(ucfpos_open(&status));
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  JSValue out = JS_NewArray(context);
  if (JS_IsException(out)) return out;
  uint32_t index = 0;
  auto push = [&](JSValue item) { return JS_SetPropertyUint32(context, out, index++, item) >= 0; };
  bool pushed = push(new_string(context, std::u16string(reinterpret_cast<const char16_t*>(text), length)));
  while (pushed && ufmtval_nextPosition(value, position.get(), &status) && U_SUCCESS(status)) {
    int32_t begin = 0;
    int32_t end = 0;
    ucfpos_getIndexes(position.get(), &begin, &end, &status);
    pushed = push(JS_NewInt32(context, ucfpos_getCategory(position.get(), &status))) &&
             push(JS_NewInt32(context, ucfpos_getField(position.get(), &status))) &&
             push(JS_NewInt32(context, begin)) && push(JS_NewInt32(context, end));
  }
  if (!pushed) {
    JS_FreeValue(context, out);
    return JS_EXCEPTION;
  }
  return out;
}

// ---- ranges -------------------------------------------------------------------------------------

// The skeleton of the pattern a formatter really uses, which the interval formatter takes: with the
// hour cycle and field widths ICU chose, and for styles the fields the style has.
std::u16string pattern_skeleton(const std::u16string& pattern) {
  return filled([&](UChar* out, int32_t capacity, UErrorCode* status) {
    return udatpg_getSkeleton(nullptr, reinterpret_cast<const UChar*>(pattern.data()),
                              static_cast<int32_t>(pattern.size()), out, capacity, status);
  });
}

// (locale, timeZone, skeleton, dateStyle, timeStyle, start, end) -> the formatted range as a value array.
JSValue intl_date_range(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto opening = read_date_format_arguments(read);
  auto start = read.number("start");
  auto end = read.number("end");
  if (read.failed()) return JS_EXCEPTION;
  const auto& [locale, zone, skeleton, date_style, time_style] = *opening;
  UDateFormat* format = date_format(locale, zone, skeleton, date_style, time_style);
  if (!format) return JS_ThrowRangeError(context, "ICU cannot format dates for %s", locale.c_str());
  UDateIntervalFormat* interval = cached<UDateIntervalFormat, udtitvfmt_close>(
      date_format_key(locale, zone, skeleton, date_style, time_style), [&](UErrorCode* status) -> UDateIntervalFormat* {
        const std::u16string pattern = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
          return udat_toPattern(format, false, out, capacity, error);
        });
        const std::u16string fields = pattern_skeleton(pattern);
        const std::u16string zone16 = utf16(zone);
        return udtitvfmt_open(locale.c_str(), reinterpret_cast<const UChar*>(fields.data()),
                              static_cast<int32_t>(fields.size()), reinterpret_cast<const UChar*>(zone16.data()),
                              static_cast<int32_t>(zone16.size()), status);
      });
  if (!interval) return JS_ThrowRangeError(context, "ICU cannot format date ranges for %s", locale.c_str());
  UErrorCode status = U_ZERO_ERROR;
  Owned<UFormattedDateInterval, udtitvfmt_closeResult> result(udtitvfmt_openResult(&status));
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  udtitvfmt_formatToResult(interval, *start, *end, result.get(), &status);
  return formatted_value(context, udtitvfmt_resultAsValue(result.get(), &status), status);
}

UNumberRangeFormatter* number_range_formatter(const std::string& locale, const std::string& skeleton) {
  return cached<UNumberRangeFormatter, unumrf_close>(locale + '\n' + skeleton, [&](UErrorCode* status) {
    const std::u16string skeleton16 = utf16(skeleton);
    return unumrf_openForSkeletonWithCollapseAndIdentityFallback(
        reinterpret_cast<const UChar*>(skeleton16.data()), static_cast<int32_t>(skeleton16.size()),
        UNUM_RANGE_COLLAPSE_AUTO, UNUM_IDENTITY_FALLBACK_APPROXIMATELY, locale.c_str(), nullptr, status);
  });
}

// A range of two numbers or two decimal strings (BigInts' digits) formatted into `result`.
bool format_number_range(JSContext* context, UNumberRangeFormatter* formatter, JSValueConst start, JSValueConst end,
                         UFormattedNumberRange* result, UErrorCode* status) {
  if (JS_IsString(start) || JS_IsString(end)) {
    auto first = natives::string_argument(context, start, "start");
    if (!first) return false;
    auto second = natives::string_argument(context, end, "end");
    if (!second) return false;
    unumrf_formatDecimalRange(formatter, first->data(), static_cast<int32_t>(first->size()), second->data(),
                              static_cast<int32_t>(second->size()), result, status);
    return true;
  }
  auto first = natives::number_argument(context, start, "start");
  if (!first) return false;
  auto second = natives::number_argument(context, end, "end");
  if (!second) return false;
  unumrf_formatDoubleRange(formatter, *first, *second, result, status);
  return true;
}

// (locale, skeleton, start, end) -> the formatted range as a value array.
JSValue intl_number_range(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto skeleton = read.string("skeleton");
  JSValueConst start = read.value();
  JSValueConst end = read.value();
  if (read.failed()) return JS_EXCEPTION;
  UNumberRangeFormatter* formatter = number_range_formatter(*locale, *skeleton);
  if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format numbers as %s", skeleton->c_str());
  UErrorCode status = U_ZERO_ERROR;
  Owned<UFormattedNumberRange, unumrf_closeResult> result(unumrf_openResult(&status));
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  if (!format_number_range(context, formatter, start, end, result.get(), &status)) {
    return JS_EXCEPTION;
  }
  return formatted_value(context, unumrf_resultAsValue(result.get(), &status), status);
}

// ---- plural rules -------------------------------------------------------------------------------

UPluralRules* plural_rules(const std::string& locale, bool ordinal) {
  return cached<UPluralRules, uplrules_close>(locale + (ordinal ? "\nordinal" : "\ncardinal"), [&](UErrorCode* status) {
    return uplrules_openForType(locale.c_str(), ordinal ? UPLURAL_TYPE_ORDINAL : UPLURAL_TYPE_CARDINAL, status);
  });
}

// (locale, ordinal, skeleton, value, end) -> the plural category of the value as the skeleton formats it,
// or of the range from value to end when end is given.
JSValue intl_plural(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto ordinal = read.boolean("ordinal");
  auto skeleton = read.string("skeleton");
  JSValueConst value = read.value();
  JSValueConst end = read.value();
  if (read.failed()) return JS_EXCEPTION;
  UPluralRules* rules = plural_rules(*locale, *ordinal);
  if (!rules) return JS_ThrowRangeError(context, "ICU has no plural rules for %s", locale->c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::u16string category;
  if (JS_IsUndefined(end)) {
    auto number = natives::number_argument(context, value, "value");
    if (!number) return JS_EXCEPTION;
    UNumberFormatter* formatter = number_formatter(*locale, *skeleton);
    if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format numbers as %s", skeleton->c_str());
    Owned<UFormattedNumber, unumf_closeResult> result(unumf_openResult(&status));
    unumf_formatDouble(formatter, *number, result.get(), &status);
    category = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
      if (U_FAILURE(status)) *error = status;
      return uplrules_selectFormatted(rules, result.get(), out, capacity, error);
    });
  } else {
    UNumberRangeFormatter* formatter = number_range_formatter(*locale, *skeleton);
    if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format numbers as %s", skeleton->c_str());
    Owned<UFormattedNumberRange, unumrf_closeResult> result(unumrf_openResult(&status));
    if (!format_number_range(context, formatter, value, end, result.get(), &status)) {
      return JS_EXCEPTION;
    }
    category = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
      if (U_FAILURE(status)) *error = status;
      return uplrules_selectForRange(rules, result.get(), out, capacity, error);
    });
  }
  if (category.empty()) return JS_ThrowRangeError(context, "ICU cannot choose a plural category for that value");
  return new_string(context, category);
}

// A list of the strings an enumeration gives, as the Unicode extension names them when it names values of
// the extension key `key`; null when it failed.
JSValue enumeration_strings(JSContext* context, UEnumeration* enumeration, UErrorCode status,
                            const char* key = nullptr) {
  Owned<UEnumeration, uenum_close> owned(enumeration);
  if (U_FAILURE(status) || !enumeration) return JS_NULL;
  JSValue out = JS_NewArray(context);
  if (JS_IsException(out)) return out;
  uint32_t index = 0;
  int32_t length = 0;
  for (const char* item; (item = uenum_next(enumeration, &length, &status)) && U_SUCCESS(status);) {
    const char* name = key ? uloc_toUnicodeLocaleType(key, item) : nullptr;
    JSValue value =
        name ? JS_NewString(context, name) : JS_NewStringLen(context, item, static_cast<std::size_t>(length));
    if (JS_SetPropertyUint32(context, out, index++, value) < 0) {
      JS_FreeValue(context, out);
      return JS_EXCEPTION;
    }
  }
  return out;
}

// (locale, ordinal) -> the plural categories the locale's rules have.
JSValue intl_plural_categories(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto ordinal = read.boolean("ordinal");
  if (read.failed()) return JS_EXCEPTION;
  UPluralRules* rules = plural_rules(*locale, *ordinal);
  if (!rules) return JS_ThrowRangeError(context, "ICU has no plural rules for %s", locale->c_str());
  UErrorCode status = U_ZERO_ERROR;
  UEnumeration* keywords = uplrules_getKeywords(rules, &status);
  return enumeration_strings(context, keywords, status);
}

// ---- collation, case and segments ---------------------------------------------------------------

// (locale, a, b) -> -1, 0 or 1 as the locale's collation orders a and b; the collator's options come as the
// locale's Unicode extension keys (co, kn, kf, ks, kc, ka).
JSValue intl_compare(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto a = read.next(u16_argument, "a");
  auto b = read.next(u16_argument, "b");
  if (read.failed()) return JS_EXCEPTION;
  UCollator* collator = cached<UCollator, ucol_close>(*locale, [&](UErrorCode* status) -> UCollator* {
    char id[ULOC_FULLNAME_CAPACITY];
    uloc_forLanguageTag(locale->c_str(), id, sizeof id, nullptr, status);
    return U_SUCCESS(*status) ? ucol_open(id, status) : nullptr;
  });
  if (!collator) return JS_ThrowRangeError(context, "ICU cannot collate for %s", locale->c_str());
  return JS_NewInt32(context,
                     ucol_strcoll(collator, reinterpret_cast<const UChar*>(a->data()), static_cast<int32_t>(a->size()),
                                  reinterpret_cast<const UChar*>(b->data()), static_cast<int32_t>(b->size())));
}

// (text, locale, upper) -> the text in upper or lower case by the locale's rules.
JSValue intl_case(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto text = read.next(u16_argument, "text");
  auto locale = read.string("locale");
  auto upper = read.boolean("upper");
  if (read.failed()) return JS_EXCEPTION;
  const auto* source = reinterpret_cast<const UChar*>(text->data());
  const auto length = static_cast<int32_t>(text->size());
  const std::u16string mapped = filled([&](UChar* out, int32_t capacity, UErrorCode* status) {
    return *upper ? u_strToUpper(out, capacity, source, length, locale->c_str(), status)
                  : u_strToLower(out, capacity, source, length, locale->c_str(), status);
  });
  if (mapped.empty() && !text->empty()) return JS_ThrowOutOfMemory(context);
  return new_string(context, mapped);
}

// (locale, granularity: 0 grapheme, 1 word, 2 sentence, text) -> [end, rule status, ...]: each segment's end
// in UTF-16 units with the status of the rule that ended it.
JSValue intl_segment(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto granularity = read.next(int_argument, "granularity");
  auto text = read.next(u16_argument, "text");
  if (read.failed()) return JS_EXCEPTION;
  constexpr UBreakIteratorType kTypes[] = {UBRK_CHARACTER, UBRK_WORD, UBRK_SENTENCE};
  const UBreakIteratorType type = kTypes[std::clamp(*granularity, 0, 2)];
  UBreakIterator* breaks = cached<UBreakIterator, ubrk_close>(
      *locale + '\n' + std::to_string(type),
      [&](UErrorCode* status) { return ubrk_open(type, locale->c_str(), nullptr, 0, status); });
  if (!breaks) return JS_ThrowRangeError(context, "ICU cannot segment text for %s", locale->c_str());
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(breaks, reinterpret_cast<const UChar*>(text->data()), static_cast<int32_t>(text->size()), &status);
  if (U_FAILURE(status)) return JS_ThrowRangeError(context, "ICU cannot segment that text");
  JSValue out = JS_NewArray(context);
  uint32_t index = 0;
  bool pushed = !JS_IsException(out);
  for (int32_t end; pushed && (end = ubrk_next(breaks)) != UBRK_DONE;) {
    pushed = JS_SetPropertyUint32(context, out, index++, JS_NewInt32(context, end)) >= 0 &&
             JS_SetPropertyUint32(context, out, index++, JS_NewInt32(context, ubrk_getRuleStatus(breaks))) >= 0 &&
             !(index % (2 * kStepsPerPoll) == 0 && engine::interrupted(context));
  }
  // The iterator outlives this text: leave it none to point into.
  ubrk_setText(breaks, u"", 0, &status);
  if (!pushed) {
    JS_FreeValue(context, out);
    return JS_EXCEPTION;
  }
  return out;
}

// ---- relative times and lists -------------------------------------------------------------------

// (locale, width: 0 long, 1 short, 2 narrow, always numeric, value, unit: URelativeDateTimeUnit) -> the
// relative time as a value array.
JSValue intl_relative_time(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto width = read.next(int_argument, "width");
  auto numeric = read.boolean("numeric");
  auto value = read.number("value");
  auto unit = read.next(int_argument, "unit");
  if (read.failed()) return JS_EXCEPTION;
  const auto style = static_cast<UDateRelativeDateTimeFormatterStyle>(std::clamp(*width, 0, 2));
  URelativeDateTimeFormatter* formatter = cached<URelativeDateTimeFormatter, ureldatefmt_close>(
      *locale + '\n' + std::to_string(style), [&](UErrorCode* status) {
        return ureldatefmt_open(locale->c_str(), nullptr, style, UDISPCTX_CAPITALIZATION_NONE, status);
      });
  if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format relative times for %s", locale->c_str());
  const auto which = static_cast<URelativeDateTimeUnit>(std::clamp(*unit, 0, UDAT_REL_UNIT_COUNT - 1));
  UErrorCode status = U_ZERO_ERROR;
  Owned<UFormattedRelativeDateTime, ureldatefmt_closeResult> result(ureldatefmt_openResult(&status));
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  if (*numeric) {
    ureldatefmt_formatNumericToResult(formatter, *value, which, result.get(), &status);
  } else {
    ureldatefmt_formatToResult(formatter, *value, which, result.get(), &status);
  }
  return formatted_value(context, ureldatefmt_resultAsValue(result.get(), &status), status);
}

// (locale, type: 0 and, 1 or, 2 units, width: 0 wide, 1 short, 2 narrow, items: string[]) -> the list as a
// value array.
JSValue intl_list(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  auto type = read.next(int_argument, "type");
  auto width = read.next(int_argument, "width");
  JSValueConst items = read.value();
  if (read.failed()) return JS_EXCEPTION;
  int64_t count = 0;
  if (!JS_IsArray(items) || JS_GetLength(context, items, &count) < 0) {
    return JS_ThrowTypeError(context, "items must be an array");
  }
  std::vector<std::u16string> strings;
  for (int64_t i = 0; i < count; ++i) {
    if (i % kStepsPerPoll == kStepsPerPoll - 1 && engine::interrupted(context)) return JS_EXCEPTION;
    JSValue item = JS_GetPropertyInt64(context, items, i);
    auto text = u16_argument(context, item, "an item");
    JS_FreeValue(context, item);
    if (!text) return JS_EXCEPTION;
    strings.push_back(std::move(*text));
  }
  std::vector<const UChar*> pointers;
  std::vector<int32_t> lengths;
  for (const std::u16string& text : strings) {
    pointers.push_back(reinterpret_cast<const UChar*>(text.data()));
    lengths.push_back(static_cast<int32_t>(text.size()));
  }
  const auto list_type = static_cast<UListFormatterType>(std::clamp(*type, 0, 2));
  const auto list_width = static_cast<UListFormatterWidth>(std::clamp(*width, 0, 2));
  UListFormatter* formatter = cached<UListFormatter, ulistfmt_close>(
      *locale + '\n' + std::to_string(list_type) + ',' + std::to_string(list_width),
      [&](UErrorCode* status) { return ulistfmt_openForType(locale->c_str(), list_type, list_width, status); });
  if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format lists for %s", locale->c_str());
  UErrorCode status = U_ZERO_ERROR;
  Owned<UFormattedList, ulistfmt_closeResult> result(ulistfmt_openResult(&status));
  if (U_FAILURE(status)) return JS_ThrowOutOfMemory(context);
  ulistfmt_formatStringsToResult(formatter, pointers.data(), lengths.data(), static_cast<int32_t>(strings.size()),
                                 result.get(), &status);
  return formatted_value(context, ulistfmt_resultAsValue(result.get(), &status), status);
}

// ---- what ICU has -------------------------------------------------------------------------------

// (kind: "calendar", "collation", "currency", "numberingSystem", "timeZone", "locale" or "collatorLocale")
// -> the values ICU has of that kind, calendars and collations by their Unicode extension names, locales as
// BCP 47 tags; null for another kind.
JSValue intl_values(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto kind = read.string("kind");
  if (read.failed()) return JS_EXCEPTION;
  UErrorCode status = U_ZERO_ERROR;
  if (*kind == "calendar") {
    return enumeration_strings(context, ucal_getKeywordValuesForLocale("calendar", "", false, &status), status, "ca");
  }
  if (*kind == "collation") {
    return enumeration_strings(context, ucol_getKeywordValues("collation", &status), status, "co");
  }
  if (*kind == "currency") {
    return enumeration_strings(context, ucurr_openISOCurrencies(UCURR_COMMON | UCURR_NON_DEPRECATED, &status), status);
  }
  if (*kind == "numberingSystem") return enumeration_strings(context, unumsys_openAvailableNames(&status), status);
  if (*kind == "timeZone") {
    return enumeration_strings(
        context, ucal_openTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, &status), status);
  }
  const bool collators = *kind == "collatorLocale";
  if (*kind != "locale" && !collators) return JS_NULL;
  JSValue out = JS_NewArray(context);
  if (JS_IsException(out)) return out;
  const int32_t count = collators ? ucol_countAvailable() : uloc_countAvailable();
  for (int32_t i = 0; i < count; ++i) {
    char tag[ULOC_FULLNAME_CAPACITY];
    status = U_ZERO_ERROR;
    const char* id = collators ? ucol_getAvailable(i) : uloc_getAvailable(i);
    const int32_t length = uloc_toLanguageTag(id, tag, sizeof tag, false, &status);
    if (U_FAILURE(status)) continue;
    if (JS_SetPropertyUint32(context, out, static_cast<uint32_t>(i),
                             JS_NewStringLen(context, tag, static_cast<std::size_t>(length))) < 0) {
      JS_FreeValue(context, out);
      return JS_EXCEPTION;
    }
  }
  return out;
}

// (locale) -> the name of the numbering system ICU formats the locale's numbers with, its "nu" keyword's
// when it has one.
JSValue intl_numbering_system(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto locale = read.string("locale");
  if (read.failed()) return JS_EXCEPTION;
  UErrorCode status = U_ZERO_ERROR;
  Owned<UNumberingSystem, unumsys_close> system(unumsys_open(locale->c_str(), &status));
  if (U_FAILURE(status) || !system)
    return JS_ThrowRangeError(context, "ICU has no numbering system for %s", locale->c_str());
  return JS_NewString(context, unumsys_getName(system.get()));
}

}  // namespace

void prepare_intl() {
  // ICU's data is linked into the program: it never needs a file, and may not open one in the sandbox.
  UErrorCode status = U_ZERO_ERROR;
  udata_setFileAccess(UDATA_NO_FILES, &status);
  std::string locale = environment("LC_ALL");
  if (locale.empty()) locale = environment("LANG");
  default_locale_name = posix_locale_tag(locale);
  default_time_zone_name = zone_name(environment("TZ"));
}

std::expected<void, std::string> bind_intl_natives(JSContext* context) {
  static constexpr natives::PureNative kNatives[] = {
      {native_names::intl_defaults, natives::guarded<intl_defaults>, 0},
      {native_names::intl_locale, natives::guarded<intl_locale>, 1},
      {native_names::intl_time_zone, natives::guarded<intl_time_zone>, 1},
      {native_names::intl_date_format, natives::guarded<intl_date_format>, 7},
      {native_names::intl_date_pattern, natives::guarded<intl_date_pattern>, 4},
      {native_names::intl_number_format, natives::guarded<intl_number_format>, 4},
      {native_names::intl_date_range, natives::guarded<intl_date_range>, 7},
      {native_names::intl_number_range, natives::guarded<intl_number_range>, 4},
      {native_names::intl_plural, natives::guarded<intl_plural>, 5},
      {native_names::intl_plural_categories, natives::guarded<intl_plural_categories>, 2},
      {native_names::intl_compare, natives::guarded<intl_compare>, 3},
      {native_names::intl_case, natives::guarded<intl_case>, 3},
      {native_names::intl_segment, natives::guarded<intl_segment>, 3},
      {native_names::intl_relative_time, natives::guarded<intl_relative_time>, 5},
      {native_names::intl_list, natives::guarded<intl_list>, 4},
      {native_names::intl_values, natives::guarded<intl_values>, 1},
      {native_names::intl_numbering_system, natives::guarded<intl_numbering_system>, 1},
  };
  return natives::define_pure(context, kNatives);
}

}  // namespace tandril
