#include "runtime/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "frame.hpp"
#include "json.hpp"
#include "runtime/engine.hpp"

namespace tandril {

namespace {

// Deeper than this, a value is left to JSON.stringify, whose own limits then hold.
constexpr std::size_t kDeepestPlain = 256;
// A text longer than a frame can carry could never be sent: such a value is left to JSON.stringify, which
// makes its text in the engine's memory, under the plugin's ceiling (a value whose parts are shared can be
// written far longer than it is large).
constexpr std::size_t kLongestPlain = kFrameLimit;
// Whole numbers below this are written as their digits without the engine's conversion.
constexpr double kWholeDigitsBelow = 9007199254740992.0;  // 2^53
// Indices up to this are atoms the engine makes without allocating (nothing to free).
constexpr std::int64_t kLargestIndexAtom = 0x7fffffff;

// The engine's class ids of a plain record and a plain list: the same in every context.
struct PlainClasses {
  JSClassID object = 0;
  JSClassID array = 0;
};

PlainClasses plain_classes(JSContext* context) {
  static const PlainClasses classes = [context] {
    PlainClasses learnt;
    JSValue object = JS_NewObject(context);
    JSValue array = JS_NewArray(context);
    learnt.object = JS_GetClassID(object);
    learnt.array = JS_GetClassID(array);
    JS_FreeValue(context, object);
    JS_FreeValue(context, array);
    return learnt;
  }();
  return classes;
}

// An own member's value when it is a data member, read without running anything; `found` false when
// the object has no such member or it is a getter or setter.
struct OwnData {
  JSContext* context;
  JSValue value = JS_UNDEFINED;
  int found;
  OwnData(JSContext* context, JSValueConst object, JSAtom name) : context(context) {
    JSPropertyDescriptor descriptor;
    found = JS_GetOwnProperty(context, &descriptor, object, name);
    if (found <= 0) return;
    if (descriptor.flags & JS_PROP_GETSET) {
      JS_FreeValue(context, descriptor.getter);
      JS_FreeValue(context, descriptor.setter);
      JS_FreeValue(context, descriptor.value);
      found = 0;
      return;
    }
    value = descriptor.value;
    JS_FreeValue(context, descriptor.getter);
    JS_FreeValue(context, descriptor.setter);
  }
  ~OwnData() { JS_FreeValue(context, value); }
};

}  // namespace

bool ordinary(JSContext* context, JSValueConst value) {
  return JS_IsObject(value) && !JS_IsProxy(value) && !JS_IsFunction(context, value);
}

PlainPrototypes::PlainPrototypes(JSContext* context)
    : context_(context),
      object_(JS_GetClassProto(context, plain_classes(context).object)),
      array_(JS_GetClassProto(context, plain_classes(context).array)) {}

PlainPrototypes::~PlainPrototypes() {
  JS_FreeValue(context_, object_);
  JS_FreeValue(context_, array_);
}

bool JsonWriter::string(JSValueConst value) {
  std::size_t size = 0;
  const char* chars = JS_ToCStringLen(context_, &size, value);
  if (chars == nullptr) return false;
  json::append_string(text, std::string_view(chars, size));
  JS_FreeCString(context_, chars);
  return true;
}

bool JsonWriter::key(JSAtom name) {
  Held quoted{context_, JS_AtomToString(context_, name)};
  if (JS_IsException(quoted.value) || !string(quoted.value)) return false;
  text += ':';
  return true;
}

JsonWriter::Kind JsonWriter::primitive(JSValueConst value) {
  switch (JS_VALUE_GET_NORM_TAG(value)) {
    case JS_TAG_INT: {
      char digits[16];
      auto end = std::to_chars(digits, digits + sizeof digits, JS_VALUE_GET_INT(value)).ptr;
      text.append(digits, end);
      return Kind::written;
    }
    case JS_TAG_FLOAT64: {
      const double number = JS_VALUE_GET_FLOAT64(value);
      if (!std::isfinite(number)) {
        text += "null";
        return Kind::written;
      }
      // A whole number below 2^53 is its digits, as the engine writes it (-0 as 0).
      if (std::fabs(number) < kWholeDigitsBelow && std::trunc(number) == number) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(number)).ptr;
        text.append(digits, end);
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

template <typename Element>
JsonWriter::Kind JsonWriter::elements(JSValueConst value, Element&& element) {
  std::int64_t length = 0;
  if (JS_GetLength(context_, value, &length) < 0) return Kind::failed;
  text += '[';
  for (std::int64_t i = 0; i < length; ++i) {
    if (i > 0) text += ',';
    const Kind kind = element(i);
    if (kind == Kind::skipped) text += "null";
    else if (kind != Kind::written) return kind;
  }
  text += ']';
  return Kind::written;
}

template <typename Member>
JsonWriter::Kind JsonWriter::members(JSValueConst value, Member&& member) {
  Names names(context_, value);
  if (!names.read) return Kind::failed;
  text += '{';
  bool first = true;
  for (std::uint32_t i = 0; i < names.count; ++i) {
    const std::size_t before = text.size();
    if (!first) text += ',';
    if (!key(names.list[i].atom)) return Kind::failed;
    const Kind kind = member(names.list[i].atom);
    if (kind == Kind::skipped) text.resize(before);
    else if (kind != Kind::written) return kind;
    else first = false;
  }
  text += '}';
  return Kind::written;
}

JsonWriter::Kind JsonWriter::flat(JSValueConst value) {
  const std::size_t start = text.size();
  const Kind kind = flat_members(value);
  if (kind != Kind::written) text.resize(start);
  return kind;
}

// A flat prop's member, read as the view diff reads it (getters run): an object is not flat.
JsonWriter::Kind JsonWriter::flat_member(JSValue read) {
  Held member{context_, read};
  if (JS_IsException(member.value)) return Kind::failed;
  if (JS_IsObject(member.value)) return Kind::other;
  return primitive(member.value);
}

JsonWriter::Kind JsonWriter::flat_members(JSValueConst value) {
  if (!ordinary(context_, value)) return Kind::other;
  JSValue prototype = JS_GetPrototype(context_, value);
  const void* holder = JS_VALUE_GET_PTR(prototype);
  JS_FreeValue(context_, prototype);
  if (JS_IsArray(value)) {
    if (holder != JS_VALUE_GET_PTR(array_prototype_)) return Kind::other;
    return elements(value, [&](std::int64_t i) { return flat_member(JS_GetPropertyInt64(context_, value, i)); });
  }
  if (holder != JS_VALUE_GET_PTR(object_prototype_)) return Kind::other;
  return members(value, [&](JSAtom name) { return flat_member(JS_GetProperty(context_, value, name)); });
}

JsonWriter::Kind JsonWriter::plain(JSValueConst value) {
  const std::size_t start = text.size();
  Kind kind = primitive(value);
  if (kind == Kind::other && JS_IsObject(value)) kind = plain_object(value);
  if (kind != Kind::written) text.resize(start);
  return kind;
}

// A built-in name is found in the atom table without allocating, so the lookup cannot fail.
JSAtom then_atom(JSContext* context) {
  static const JSAtom atom = JS_NewAtom(context, "then");
  return atom;
}

JSAtom to_json_atom(JSContext* context) {
  static const JSAtom atom = JS_NewAtom(context, "toJSON");
  return atom;
}

// JSON.stringify would call an own `toJSON`, look a wrapped primitive's value up, and list a proxy's
// members through its traps: all of them are left to it.
JsonWriter::Kind JsonWriter::plain_object(JSValueConst value) {
  if (JS_IsProxy(value) || path_.size() >= kDeepestPlain) return Kind::other;
  const void* self = JS_VALUE_GET_PTR(value);
  for (const void* above : path_) {
    if (above == self) return Kind::other;  // a cycle: JSON.stringify throws its own error
  }
  const PlainClasses classes = plain_classes(context_);
  const JSClassID class_id = JS_GetClassID(value);
  if (class_id != classes.object && class_id != classes.array) return Kind::other;
  JSValue prototype = JS_GetPrototype(context_, value);
  const void* holder = JS_VALUE_GET_PTR(prototype);
  JS_FreeValue(context_, prototype);
  const bool list = class_id == classes.array;
  if (holder != JS_VALUE_GET_PTR(list ? array_prototype_ : object_prototype_)) return Kind::other;
  const int has_hook = JS_GetOwnProperty(context_, nullptr, value, to_json_atom(context_));
  if (has_hook != 0) return has_hook < 0 ? Kind::failed : Kind::other;
  path_.push_back(self);
  const Kind kind =
      list ? elements(value,
                      [&](std::int64_t i) {
                        if (i > kLargestIndexAtom) return Kind::other;
                        return plain_member(value, JS_NewAtomUInt32(context_, static_cast<std::uint32_t>(i)));
                      })
           : members(value, [&](JSAtom name) { return plain_member(value, name); });
  path_.pop_back();
  return kind;
}

// A plain value's member, read without running anything: a getter, or a hole that JSON.stringify would
// look up on the prototypes, is left to it.
JsonWriter::Kind JsonWriter::plain_member(JSValueConst holder, JSAtom name) {
  if (text.size() > kLongestPlain) return Kind::other;
  if (--until_poll_ == 0) {
    until_poll_ = JsonWriter::kValuesPerPoll;
    if (engine::interrupted(context_)) return Kind::failed;
  }
  OwnData member(context_, holder, name);
  if (member.found <= 0) return member.found < 0 ? Kind::failed : Kind::other;
  const Kind kind = primitive(member.value);
  if (kind == Kind::other && JS_IsObject(member.value)) return plain_object(member.value);
  return kind;
}

}  // namespace tandril
