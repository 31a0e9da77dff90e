// __view_create and __view_same: the props loop of the view diff (glue/tree.js) for the nodes that
// make up nearly every render, in C++. Each does what the glue's loop does for such a node, reading
// the element's members in the same order; for any other node it says so before it has changed
// anything, and the glue runs its own loop, which reads the members again.
//
// A prop is simple when it is a primitive, a function (a handler), or an object none of whose own
// members is an object or a function (its own wire value, compared by its JSON text). The glue calls
// these only while no `toJSON` was added to Object.prototype or Array.prototype, so the engine's
// JSON.stringify is the glue's.
#include <cmath>
#include <cstdint>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

// The atoms a props loop skips: `type`, `key` and the node type's child prop (none: JS_ATOM_NULL).
struct Skipped {
  JSContext* context;
  JSAtom type;
  JSAtom key;
  JSAtom children;
  Skipped(JSContext* context, JSValueConst child_prop)
      : context(context),
        type(JS_NewAtom(context, "type")),
        key(JS_NewAtom(context, "key")),
        children(JS_IsString(child_prop) ? JS_ValueToAtom(context, child_prop) : JS_ATOM_NULL) {}
  ~Skipped() {
    JS_FreeAtom(context, type);
    JS_FreeAtom(context, key);
    if (children != JS_ATOM_NULL) JS_FreeAtom(context, children);
  }
  bool skips(JSAtom name) const { return name == type || name == key || name == children; }
};

// The element's own enumerable string-keyed names, as Object.keys lists them; freed when dropped.
struct Names {
  JSContext* context;
  JSPropertyEnum* list = nullptr;
  std::uint32_t count = 0;
  bool read;
  Names(JSContext* context, JSValueConst object)
      : context(context),
        read(JS_GetOwnPropertyNames(context, &list, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) == 0) {}
  ~Names() {
    if (read) JS_FreePropertyEnum(context, list, count);
  }
};

// Whether a prop's value leaves the prop out, as in the glue's `absent`: null, undefined, or a symbol
// (which JSON leaves out of a record).
bool absent(JSValueConst value) { return JS_IsNull(value) || JS_IsUndefined(value) || JS_IsSymbol(value); }

// Whether the value may be handled here at all: an ordinary object or array, no proxy.
bool ordinary(JSContext* context, JSValueConst value) {
  return JS_IsObject(value) && !JS_IsProxy(value) && !JS_IsFunction(context, value);
}

enum class Flat { yes, no, failed };

// Whether a member is an object or a function; nothing when reading it threw.
std::optional<bool> nested(JSContext* context, JSValue member) {
  if (JS_IsException(member)) return std::nullopt;
  const bool object = JS_IsObject(member);  // functions are objects
  JS_FreeValue(context, member);
  return object;
}

// Whether no member of the object prop is an object or a function, read as the glue reads them: an
// array's indices up to its length, another object's own enumerable members.
Flat flat(JSContext* context, JSValueConst value) {
  if (!ordinary(context, value)) return Flat::no;
  if (JS_IsArray(value)) {
    std::int64_t length = 0;
    if (JS_GetLength(context, value, &length) < 0) return Flat::failed;
    for (std::int64_t i = 0; i < length; ++i) {
      auto object = nested(context, JS_GetPropertyInt64(context, value, i));
      if (!object) return Flat::failed;
      if (*object) return Flat::no;
    }
    return Flat::yes;
  }
  Names names(context, value);
  if (!names.read) return Flat::failed;
  for (std::uint32_t i = 0; i < names.count; ++i) {
    auto object = nested(context, JS_GetProperty(context, value, names.list[i].atom));
    if (!object) return Flat::failed;
    if (*object) return Flat::no;
  }
  return Flat::yes;
}

JSValue stringify(JSContext* context, JSValueConst value) {
  return JS_JSONStringify(context, value, JS_UNDEFINED, JS_UNDEFINED);
}

// The handlers a loop met, for the glue to enter: their count in slot `base` of its list, then name
// and function by turns.
class Handlers {
 public:
  Handlers(JSContext* context, JSValueConst list, std::uint32_t base) : context_(context), list_(list), base_(base) {}
  bool add(JSAtom name, JSValueConst function) {
    const std::uint32_t at = base_ + 1 + 2 * count_++;
    return JS_SetPropertyUint32(context_, list_, at, JS_AtomToString(context_, name)) >= 0 &&
           JS_SetPropertyUint32(context_, list_, at + 1, JS_DupValue(context_, function)) >= 0;
  }
  bool finish() { return JS_SetPropertyUint32(context_, list_, base_, JS_NewUint32(context_, count_)) >= 0; }

 private:
  JSContext* context_;
  JSValueConst list_;
  std::uint32_t base_;
  std::uint32_t count_ = 0;
};

// A value read from the element, freed when dropped.
struct Read {
  JSContext* context;
  JSValue value;
  ~Read() { JS_FreeValue(context, value); }
};

// The JSON text of the values a simple prop holds, written as the engine's JSON.stringify writes
// them; the glue compares object props by this text, so it must be the same to the byte.
class JsonWriter {
 public:
  JsonWriter(JSContext* context, JSValueConst object_prototype, JSValueConst array_prototype)
      : context_(context), object_prototype_(object_prototype), array_prototype_(array_prototype) {}

  std::string text;

  // A string, quoted: the escapes JSON.stringify writes, a lone surrogate as \uXXXX included.
  bool string(JSValueConst value) {
    std::size_t size = 0;
    const char* chars = JS_ToCStringLen(context_, &size, value);
    if (chars == nullptr) return false;
    quote(std::string_view(chars, size));
    JS_FreeCString(context_, chars);
    return true;
  }

  void quote(std::string_view chars) {
    static constexpr char kHex[] = "0123456789abcdef";
    text += '"';
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const auto c = static_cast<unsigned char>(chars[i]);
      switch (c) {
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\b': text += "\\b"; break;
        case '\f': text += "\\f"; break;
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        default:
          if (c < 0x20) {
            text += "\\u00";
            text += kHex[c >> 4];
            text += kHex[c & 0xF];
          } else if (c == 0xED && i + 2 < chars.size() && static_cast<unsigned char>(chars[i + 1]) >= 0xA0) {
            // The engine's UTF-8 of a lone surrogate: three bytes for D800 to DFFF.
            const unsigned unit = 0xD000 | (static_cast<unsigned char>(chars[i + 1]) & 0x3F) << 6 |
                                  (static_cast<unsigned char>(chars[i + 2]) & 0x3F);
            text += "\\u";
            text += kHex[unit >> 12];
            text += kHex[unit >> 8 & 0xF];
            text += kHex[unit >> 4 & 0xF];
            text += kHex[unit & 0xF];
            i += 2;
          } else {
            text += static_cast<char>(c);
          }
      }
    }
    text += '"';
  }

  enum class Kind { written, skipped, other, failed };

  // A primitive: written; undefined, a symbol or a function: skipped (JSON leaves them out of a
  // record); a BigInt or an object: other.
  Kind primitive(JSValueConst value) {
    switch (JS_VALUE_GET_NORM_TAG(value)) {
      case JS_TAG_INT: {
        char digits[16];
        auto end = std::to_chars(digits, digits + sizeof digits, JS_VALUE_GET_INT(value)).ptr;
        text.append(digits, end);
        return Kind::written;
      }
      case JS_TAG_FLOAT64: {
        if (!std::isfinite(JS_VALUE_GET_FLOAT64(value))) {
          text += "null";
          return Kind::written;
        }
        std::size_t size = 0;
        const char* chars = JS_ToCStringLen(context_, &size, value);
        if (chars == nullptr) return Kind::failed;
        text.append(chars, size);
        JS_FreeCString(context_, chars);
        return Kind::written;
      }
      case JS_TAG_BOOL: text += JS_VALUE_GET_BOOL(value) ? "true" : "false"; return Kind::written;
      case JS_TAG_NULL: text += "null"; return Kind::written;
      case JS_TAG_STRING:
      case JS_TAG_STRING_ROPE: return string(value) ? Kind::written : Kind::failed;
      case JS_TAG_UNDEFINED:
      case JS_TAG_SYMBOL: return Kind::skipped;
      default: return JS_IsFunction(context_, value) ? Kind::skipped : Kind::other;
    }
  }

  // An object prop none of whose members is an object or a function, with the prototype a record or
  // a list has (so no toJSON of its own kind): written. Anything else: other, and nothing written.
  Kind flat(JSValueConst value) {
    const std::size_t start = text.size();
    const Kind kind = flat_members(value);
    if (kind != Kind::written) text.resize(start);
    return kind;
  }

 private:
  Kind flat_members(JSValueConst value) {
    if (!ordinary(context_, value)) return Kind::other;
    JSValue prototype = JS_GetPrototype(context_, value);
    const void* holder = JS_VALUE_GET_PTR(prototype);
    JS_FreeValue(context_, prototype);
    if (JS_IsArray(value)) {
      if (holder != JS_VALUE_GET_PTR(array_prototype_)) return Kind::other;
      std::int64_t length = 0;
      if (JS_GetLength(context_, value, &length) < 0) return Kind::failed;
      text += '[';
      for (std::int64_t i = 0; i < length; ++i) {
        if (i > 0) text += ',';
        Read member{context_, JS_GetPropertyInt64(context_, value, i)};
        if (JS_IsException(member.value)) return Kind::failed;
        if (JS_IsObject(member.value)) return Kind::other;
        const Kind kind = primitive(member.value);
        if (kind == Kind::skipped) text += "null";
        else if (kind != Kind::written) return kind;
      }
      text += ']';
      return Kind::written;
    }
    if (holder != JS_VALUE_GET_PTR(object_prototype_)) return Kind::other;
    Names names(context_, value);
    if (!names.read) return Kind::failed;
    text += '{';
    bool first = true;
    for (std::uint32_t i = 0; i < names.count; ++i) {
      Read member{context_, JS_GetProperty(context_, value, names.list[i].atom)};
      if (JS_IsException(member.value)) return Kind::failed;
      if (JS_IsObject(member.value)) return Kind::other;
      const std::size_t before = text.size();
      if (!first) text += ',';
      if (!key(names.list[i].atom)) return Kind::failed;
      const Kind kind = primitive(member.value);
      if (kind == Kind::skipped) text.resize(before);
      else if (kind != Kind::written) return kind;
      else first = false;
    }
    text += '}';
    return Kind::written;
  }

 public:
  // A member's name and its colon.
  bool key(JSAtom name) {
    Read quoted{context_, JS_AtomToString(context_, name)};
    if (JS_IsException(quoted.value) || !string(quoted.value)) return false;
    text += ':';
    return true;
  }

 private:
  JSContext* context_;
  JSValueConst object_prototype_;
  JSValueConst array_prototype_;
};

JSValue new_text(JSContext* context, const std::string& text) {
  return JS_NewStringLen(context, text.data(), text.size());
}

// __view_create(element, childProp, props, out, ObjectPrototype, ArrayPrototype): fills the new,
// empty `props` of a node and returns their JSON text. `out` gets the prop count, the object props'
// texts (a dictionary, or null) and the handlers (their count, then name and function by turns).
// Null when a prop is not simple: the glue then runs its own loop with new props. Undefined when the
// props are filled but their text is left to the glue (a prop holding a BigInt).
JSValue view_create(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst element = argument(argc, argv, 0);
  JSValueConst props = argument(argc, argv, 2);
  JSValueConst out = argument(argc, argv, 3);
  if (!ordinary(context, element)) return JS_NULL;
  Skipped skipped(context, argument(argc, argv, 1));
  Names names(context, element);
  if (!names.read) return JS_EXCEPTION;
  JsonWriter json(context, argument(argc, argv, 4), argument(argc, argv, 5));
  json.text += '{';
  bool written = true;  // whether `json` holds every prop so far
  Read sigs{context, JS_NULL};
  Handlers handlers(context, out, 2);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < names.count; ++i) {
    const JSAtom name = names.list[i].atom;
    if (skipped.skips(name)) continue;
    Read value{context, JS_GetProperty(context, element, name)};
    if (JS_IsException(value.value)) return JS_EXCEPTION;
    if (absent(value.value)) continue;
    if (count++ > 0 && written) json.text += ',';
    if (written && !json.key(name)) return JS_EXCEPTION;
    JSValue stored;
    if (JS_IsFunction(context, value.value)) {
      if (!handlers.add(name, value.value)) return JS_EXCEPTION;
      json.text += "true";
      stored = JS_TRUE;
    } else if (JS_IsObject(value.value)) {
      const std::size_t start = json.text.size();
      const JsonWriter::Kind kind = json.flat(value.value);
      if (kind == JsonWriter::Kind::failed) return JS_EXCEPTION;
      if (kind == JsonWriter::Kind::other) return JS_NULL;
      JSValue sig = JS_NewStringLen(context, json.text.data() + start, json.text.size() - start);
      if (JS_IsNull(sigs.value)) sigs.value = JS_NewObjectProto(context, JS_NULL);
      if (JS_IsException(sig) || JS_IsException(sigs.value) ||
          JS_DefinePropertyValue(context, sigs.value, name, sig, JS_PROP_C_W_E) < 0) {
        return JS_EXCEPTION;
      }
      stored = JS_DupValue(context, value.value);
    } else {
      if (written) {
        const JsonWriter::Kind kind = json.primitive(value.value);
        if (kind == JsonWriter::Kind::failed) return JS_EXCEPTION;
        written = kind == JsonWriter::Kind::written;
      }
      stored = JS_DupValue(context, value.value);
    }
    if (JS_DefinePropertyValue(context, props, name, stored, JS_PROP_C_W_E) < 0) return JS_EXCEPTION;
  }
  if (!handlers.finish() || JS_SetPropertyUint32(context, out, 0, JS_NewUint32(context, count)) < 0 ||
      JS_SetPropertyUint32(context, out, 1, JS_DupValue(context, sigs.value)) < 0) {
    return JS_EXCEPTION;
  }
  if (!written) return JS_UNDEFINED;
  json.text += '}';
  return new_text(context, json.text);
}

// __view_same(element, childProp, props, sigs, count, out): whether the element leaves the kept
// node's props as they are (the `count` props it holds, compared as the glue compares them); `out`
// gets the handlers as for __view_create. False as soon as anything differs or a prop is not simple:
// the glue then runs its own loop.
JSValue view_same(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst element = argument(argc, argv, 0);
  JSValueConst props = argument(argc, argv, 2);
  JSValueConst sigs = argument(argc, argv, 3);
  JSValueConst out = argument(argc, argv, 5);
  double count = 0;
  if (!ordinary(context, element) || JS_ToFloat64(context, &count, argument(argc, argv, 4)) < 0) return JS_FALSE;
  Skipped skipped(context, argument(argc, argv, 1));
  Names names(context, element);
  if (!names.read) return JS_EXCEPTION;
  Handlers handlers(context, out, 0);
  const bool with_sigs = JS_IsObject(sigs);
  double seen = 0;
  for (std::uint32_t i = 0; i < names.count; ++i) {
    const JSAtom name = names.list[i].atom;
    if (skipped.skips(name)) continue;
    Read old{context, JS_GetProperty(context, props, name)};
    if (JS_IsException(old.value)) return JS_EXCEPTION;
    Read value{context, JS_GetProperty(context, element, name)};
    if (JS_IsException(value.value)) return JS_EXCEPTION;
    if (JS_IsUndefined(old.value)) {
      if (absent(value.value)) continue;
      return JS_FALSE;  // a new prop
    }
    Read sig{context, with_sigs ? JS_GetProperty(context, sigs, name) : JS_UNDEFINED};
    if (JS_IsException(sig.value)) return JS_EXCEPTION;
    ++seen;
    if (JS_IsUndefined(sig.value) && JS_IsStrictEqual(context, value.value, old.value)) continue;
    if (absent(value.value)) return JS_FALSE;
    if (JS_IsFunction(context, value.value)) {
      if (!handlers.add(name, value.value)) return JS_EXCEPTION;
      if (JS_IsBool(old.value) && JS_ToBool(context, old.value)) continue;
      return JS_FALSE;
    }
    if (JS_IsObject(value.value)) {
      const Flat kind = flat(context, value.value);
      if (kind != Flat::yes) return kind == Flat::no ? JS_FALSE : JS_EXCEPTION;
      Read text{context, stringify(context, value.value)};
      if (JS_IsException(text.value)) return JS_EXCEPTION;
      if (JS_IsString(sig.value) && JS_IsStrictEqual(context, text.value, sig.value)) continue;
      return JS_FALSE;
    }
    double number = 0, old_number = 0;
    if (JS_IsNumber(value.value) && JS_IsNumber(old.value) && JS_ToFloat64(context, &number, value.value) == 0 &&
        JS_ToFloat64(context, &old_number, old.value) == 0 && std::isnan(number) && std::isnan(old_number)) {
      continue;
    }
    return JS_FALSE;
  }
  if (!handlers.finish()) return JS_EXCEPTION;
  return JS_NewBool(context, seen == count);
}

}  // namespace

std::expected<void, std::string> bind_view_natives(JSContext* context) {
  static constexpr natives::PureNative kNatives[] = {
      {native_names::view_create, natives::guarded<view_create>, 6},
      {native_names::view_same, natives::guarded<view_same>, 6},
  };
  return natives::define_pure(context, kNatives);
}

}  // namespace tandril
