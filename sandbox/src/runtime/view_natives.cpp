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

#include "runtime/json_writer.hpp"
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

// Whether a prop's value leaves the prop out, as in the glue's `absent`: null, undefined, or a symbol
// (which JSON leaves out of a record).
bool absent(JSValueConst value) { return JS_IsNull(value) || JS_IsUndefined(value) || JS_IsSymbol(value); }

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
  Held sigs{context, JS_NULL};
  Handlers handlers(context, out, 2);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < names.count; ++i) {
    const JSAtom name = names.list[i].atom;
    if (skipped.skips(name)) continue;
    Held value{context, JS_GetProperty(context, element, name)};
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
    Held old{context, JS_GetProperty(context, props, name)};
    if (JS_IsException(old.value)) return JS_EXCEPTION;
    Held value{context, JS_GetProperty(context, element, name)};
    if (JS_IsException(value.value)) return JS_EXCEPTION;
    if (JS_IsUndefined(old.value)) {
      if (absent(value.value)) continue;
      return JS_FALSE;  // a new prop
    }
    Held sig{context, with_sigs ? JS_GetProperty(context, sigs, name) : JS_UNDEFINED};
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
      Held text{context, stringify(context, value.value)};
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
