// __intl_defaults, __intl_locale, __intl_time_zone, __intl_date_format, __intl_date_pattern and
// __intl_number_format: ICU behind the glue's Intl (a lazy part). They take what ECMA-402's option
// processing, done in the glue, has already made of a call: a canonical locale, an ICU skeleton or
// styles, a canonical time zone.
//
// ICU's formatters are costly to open, so each plugin thread keeps the ones it opened last, by what
// they were opened with; nothing ICU holds is shared between threads.
#include <unicode/ucal.h>
#include <unicode/udata.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/ufieldpositer.h>
#include <unicode/uloc.h>
#include <unicode/unumberformatter.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

constexpr std::size_t kCachedFormatters = 32;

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
  auto tag = natives::string_argument(context, argument(argc, argv, 0), "tag");
  if (!tag) return JS_EXCEPTION;
  auto canonical = canonical_locale(*tag);
  if (!canonical) return JS_NULL;
  return JS_NewStringLen(context, canonical->data(), canonical->size());
}

// (name: string) -> ICU's canonical id of the time zone, or null when ICU knows no such zone.
JSValue intl_time_zone(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto name = natives::string_argument(context, argument(argc, argv, 0), "name");
  if (!name) return JS_EXCEPTION;
  auto canonical = canonical_zone(*name);
  if (!canonical) return JS_NULL;
  return new_string(context, *canonical);
}

// ---- dates --------------------------------------------------------------------------------------

struct DateFormatClose {
  void operator()(UDateFormat* format) const { udat_close(format); }
};
using DateFormat = std::unique_ptr<UDateFormat, DateFormatClose>;

std::u16string best_pattern(const std::string& locale, const std::u16string& skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  UDateTimePatternGenerator* generator = udatpg_open(locale.c_str(), &status);
  if (U_FAILURE(status)) return {};
  std::u16string pattern = filled([&](UChar* out, int32_t capacity, UErrorCode* error) {
    return udatpg_getBestPatternWithOptions(generator, reinterpret_cast<const UChar*>(skeleton.data()),
                                            static_cast<int32_t>(skeleton.size()), UDATPG_MATCH_HOUR_FIELD_LENGTH, out,
                                            capacity, error);
  });
  udatpg_close(generator);
  return pattern;
}

// A formatter for the locale and zone, from a skeleton, or from date and time styles (0 full to 3 short,
// -1 none) when the skeleton is empty; cached per thread.
UDateFormat* date_format(const std::string& locale, const std::string& zone, const std::string& skeleton,
                         int32_t date_style, int32_t time_style) {
  thread_local std::unordered_map<std::string, DateFormat> cache;
  const std::string key = locale + '\n' + zone + '\n' + skeleton + '\n' + std::to_string(date_style) + ',' +
                          std::to_string(time_style);
  if (auto found = cache.find(key); found != cache.end()) return found->second.get();
  const std::u16string zone16 = utf16(zone);
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* made = nullptr;
  if (skeleton.empty()) {
    made = udat_open(static_cast<UDateFormatStyle>(time_style < 0 ? UDAT_NONE : time_style),
                     static_cast<UDateFormatStyle>(date_style < 0 ? UDAT_NONE : date_style), locale.c_str(),
                     reinterpret_cast<const UChar*>(zone16.data()), static_cast<int32_t>(zone16.size()), nullptr, 0,
                     &status);
  } else {
    const std::u16string pattern = best_pattern(locale, utf16(skeleton));
    made = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), reinterpret_cast<const UChar*>(zone16.data()),
                     static_cast<int32_t>(zone16.size()), reinterpret_cast<const UChar*>(pattern.data()),
                     static_cast<int32_t>(pattern.size()), &status);
  }
  if (U_FAILURE(status) || !made) return nullptr;
  // ECMA-402 uses the proleptic Gregorian calendar: no switch to the Julian one in 1582.
  UCalendar* calendar = const_cast<UCalendar*>(udat_getCalendar(made));
  ucal_setGregorianChange(calendar, -8.64e15, &status);
  if (cache.size() >= kCachedFormatters) cache.clear();
  return cache.emplace(key, DateFormat(made)).first->second.get();
}

// (locale, timeZone, skeleton, dateStyle, timeStyle, time, parts) -> the formatted text, or with parts
// true the flat array of UDateFormatField ids and texts.
JSValue intl_date_format(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto locale = natives::string_argument(context, argument(argc, argv, 0), "locale");
  if (!locale) return JS_EXCEPTION;
  auto zone = natives::string_argument(context, argument(argc, argv, 1), "timeZone");
  if (!zone) return JS_EXCEPTION;
  auto skeleton = natives::string_argument(context, argument(argc, argv, 2), "skeleton");
  if (!skeleton) return JS_EXCEPTION;
  auto date_style = natives::number_argument(context, argument(argc, argv, 3), "dateStyle");
  if (!date_style) return JS_EXCEPTION;
  auto time_style = natives::number_argument(context, argument(argc, argv, 4), "timeStyle");
  if (!time_style) return JS_EXCEPTION;
  auto time = natives::number_argument(context, argument(argc, argv, 5), "time");
  if (!time) return JS_EXCEPTION;
  auto parts = natives::boolean_argument(context, argument(argc, argv, 6), "parts");
  if (!parts) return JS_EXCEPTION;
  UDateFormat* format =
      date_format(*locale, *zone, *skeleton, static_cast<int32_t>(*date_style), static_cast<int32_t>(*time_style));
  if (!format) return JS_ThrowRangeError(context, "ICU cannot format dates for %s", locale->c_str());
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

// (locale, skeleton) -> the pattern ICU chooses for the skeleton, from which the glue reads the hour cycle.
JSValue intl_date_pattern(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto locale = natives::string_argument(context, argument(argc, argv, 0), "locale");
  if (!locale) return JS_EXCEPTION;
  auto skeleton = natives::string_argument(context, argument(argc, argv, 1), "skeleton");
  if (!skeleton) return JS_EXCEPTION;
  return new_string(context, best_pattern(*locale, utf16(*skeleton)));
}

// ---- numbers ------------------------------------------------------------------------------------

struct NumberFormatterClose {
  void operator()(UNumberFormatter* formatter) const { unumf_close(formatter); }
};
struct FormattedNumberClose {
  void operator()(UFormattedNumber* result) const { unumf_closeResult(result); }
};

UNumberFormatter* number_formatter(const std::string& locale, const std::string& skeleton) {
  thread_local std::unordered_map<std::string, std::unique_ptr<UNumberFormatter, NumberFormatterClose>> cache;
  const std::string key = locale + '\n' + skeleton;
  if (auto found = cache.find(key); found != cache.end()) return found->second.get();
  const std::u16string skeleton16 = utf16(skeleton);
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormatter* made = unumf_openForSkeletonAndLocale(reinterpret_cast<const UChar*>(skeleton16.data()),
                                                          static_cast<int32_t>(skeleton16.size()), locale.c_str(),
                                                          &status);
  if (U_FAILURE(status) || !made) {
    unumf_close(made);
    return nullptr;
  }
  if (cache.size() >= kCachedFormatters) cache.clear();
  return cache.emplace(key, made).first->second.get();
}

// (locale, skeleton, value, parts) -> the formatted text, or with parts true the flat array of
// UNumberFormatFields ids and texts. The value is a number, or a decimal string (a BigInt's digits).
JSValue intl_number_format(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto locale = natives::string_argument(context, argument(argc, argv, 0), "locale");
  if (!locale) return JS_EXCEPTION;
  auto skeleton = natives::string_argument(context, argument(argc, argv, 1), "skeleton");
  if (!skeleton) return JS_EXCEPTION;
  JSValueConst value = argument(argc, argv, 2);
  auto parts = natives::boolean_argument(context, argument(argc, argv, 3), "parts");
  if (!parts) return JS_EXCEPTION;
  UNumberFormatter* formatter = number_formatter(*locale, *skeleton);
  if (!formatter) return JS_ThrowRangeError(context, "ICU cannot format numbers as %s", skeleton->c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UFormattedNumber, FormattedNumberClose> result(unumf_openResult(&status));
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
      {"__intl_defaults", natives::guarded<intl_defaults>, 0},
      {"__intl_locale", natives::guarded<intl_locale>, 1},
      {"__intl_time_zone", natives::guarded<intl_time_zone>, 1},
      {"__intl_date_format", natives::guarded<intl_date_format>, 7},
      {"__intl_date_pattern", natives::guarded<intl_date_pattern>, 2},
      {"__intl_number_format", natives::guarded<intl_number_format>, 4},
  };
  return natives::define_pure(context, kNatives);
}

}  // namespace tandril
