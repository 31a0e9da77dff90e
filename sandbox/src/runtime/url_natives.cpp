// __url_parse and __url_update: the WHATWG URL parser (ada) behind the glue's URL class. They hold
// no state: a URL lives in JavaScript as its serialization and its parts, so every byte of it is in
// the plugin's memory account, and a change parses the serialization again before applying the setter.
// ada_c.h is a C header without its own extern "C".
extern "C" {
#include <ada_c.h>
}

#include <memory>
#include <string_view>

#include "runtime/natives.hpp"

namespace tandril {

namespace {

struct AdaFree {
  void operator()(void* url) const { ada_free(url); }
};
using AdaUrl = std::unique_ptr<void, AdaFree>;

struct AdaOwnedString {
  ada_owned_string text;
  ~AdaOwnedString() { ada_free_owned_string(text); }
};

JSValue new_string(JSContext* context, const char* data, std::size_t length) {
  return JS_NewStringLen(context, data ? data : "", length);
}

JSValue new_string(JSContext* context, ada_string text) { return new_string(context, text.data, text.length); }

// The parts the glue's URL reads, in the order of the array it receives.
JSValue url_parts(JSContext* context, void* url) {
  const AdaOwnedString origin{ada_get_origin(url)};
  JSValue values[] = {
      new_string(context, ada_get_href(url)),     new_string(context, origin.text.data, origin.text.length),
      new_string(context, ada_get_protocol(url)), new_string(context, ada_get_username(url)),
      new_string(context, ada_get_password(url)), new_string(context, ada_get_host(url)),
      new_string(context, ada_get_hostname(url)), new_string(context, ada_get_port(url)),
      new_string(context, ada_get_pathname(url)), new_string(context, ada_get_search(url)),
      new_string(context, ada_get_hash(url)),
  };
  for (const JSValue& value : values) {
    if (!JS_IsException(value)) continue;
    for (const JSValue& made : values) JS_FreeValue(context, made);
    return JS_EXCEPTION;
  }
  return JS_NewArrayFrom(context, static_cast<int>(std::size(values)), values);
}

// (input: string, base: string | undefined) -> the parts, or null when the input is not a URL.
JSValue url_parse(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto input = read.string("input");
  JSValueConst base_value = read.value();
  if (read.failed()) return JS_EXCEPTION;
  AdaUrl url;
  if (JS_IsUndefined(base_value)) {
    url.reset(ada_parse(input->data(), input->size()));
  } else {
    auto base = natives::string_argument(context, base_value, "base");
    if (!base) return JS_EXCEPTION;
    url.reset(ada_parse_with_base(input->data(), input->size(), base->data(), base->size()));
  }
  if (!ada_is_valid(url.get())) return JS_NULL;
  return url_parts(context, url.get());
}

using Setter = bool (*)(void*, const char*, std::size_t);

// The setters whose failure leaves the URL as it was; search and hash cannot fail.
bool set_search(void* url, const char* data, std::size_t length) {
  ada_set_search(url, data, length);
  return true;
}
bool set_hash(void* url, const char* data, std::size_t length) {
  ada_set_hash(url, data, length);
  return true;
}

struct NamedSetter {
  std::string_view part;
  Setter set;
};
constexpr NamedSetter kSetters[] = {
    {"href", ada_set_href},         {"protocol", ada_set_protocol},
    {"username", ada_set_username}, {"password", ada_set_password},
    {"host", ada_set_host},         {"hostname", ada_set_hostname},
    {"port", ada_set_port},         {"pathname", ada_set_pathname},
    {"search", set_search},         {"hash", set_hash},
};

// (href: string, part: string, value: string) -> the parts after the part's setter ran, or null when
// the setter refused the value (the URL is then unchanged).
JSValue url_update(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto href = read.string("href");
  auto part = read.string("part");
  auto value = read.string("value");
  if (read.failed()) return JS_EXCEPTION;
  const NamedSetter* setter = nullptr;
  for (const auto& candidate : kSetters) {
    if (candidate.part == *part) setter = &candidate;
  }
  if (!setter) return JS_ThrowTypeError(context, "a URL has no part %s", part->c_str());
  AdaUrl url(ada_parse(href->data(), href->size()));
  if (!ada_is_valid(url.get())) return JS_NULL;
  if (!setter->set(url.get(), value->data(), value->size())) return JS_NULL;
  return url_parts(context, url.get());
}

}  // namespace

std::expected<void, std::string> bind_url_natives(JSContext* context) {
  static constexpr natives::PureNative kNatives[] = {
      {native_names::url_parse, natives::guarded<url_parse>, 2},
      {native_names::url_update, natives::guarded<url_update>, 3},
  };
  return natives::define_pure(context, kNatives);
}

}  // namespace tandril
