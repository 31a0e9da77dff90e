// JSON text of engine values written in C++, byte for byte as the engine's JSON.stringify writes them,
// for the values nearly every render and answer is made of: primitives, and records and lists of
// them. The view diff writes a node's props with it, the answer native a whole result. Anything the
// writer does not take it calls `other` before it has run any of the plugin's code, and the glue
// writes that value itself.
#pragma once
#include <quickjs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tandril {

// The atoms of "then" and "toJSON", names the engine has built in: such an atom has one value in every
// runtime and is never freed, so each is looked up once for the process.
JSAtom then_atom(JSContext* context);
JSAtom to_json_atom(JSContext* context);

// Whether the value is an object that is neither a proxy nor a function.
bool ordinary(JSContext* context, JSValueConst value);

// A value read from the plugin's objects, freed when dropped.
struct Held {
  JSContext* context;
  JSValue value;
  ~Held() { JS_FreeValue(context, value); }
};

// An object's own enumerable string-keyed names, as Object.keys lists them; freed when dropped.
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

// The context's own Object.prototype and Array.prototype, which a plugin cannot replace; held while
// this lives.
class PlainPrototypes {
 public:
  explicit PlainPrototypes(JSContext* context);
  ~PlainPrototypes();
  PlainPrototypes(const PlainPrototypes&) = delete;
  PlainPrototypes& operator=(const PlainPrototypes&) = delete;
  JSValueConst object() const { return object_; }
  JSValueConst array() const { return array_; }

 private:
  JSContext* context_;
  JSValue object_;
  JSValue array_;
};

class JsonWriter {
 public:
  // The prototypes a plain record and a plain list have.
  JsonWriter(JSContext* context, JSValueConst object_prototype, JSValueConst array_prototype)
      : context_(context), object_prototype_(object_prototype), array_prototype_(array_prototype) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  std::string text;

  enum class Kind { written, skipped, other, failed };

  // How many values the plain walk writes between two questions to the interrupt handler, so that the
  // busy ceiling holds inside it.
  static constexpr unsigned kValuesPerPoll = 4096;

  // A string, quoted: the escapes JSON.stringify writes, a lone surrogate as \uXXXX included.
  bool string(JSValueConst value);
  // A member's name and its colon.
  bool key(JSAtom name);

  // A primitive: written; undefined, a symbol or a function: skipped (JSON leaves them out of a
  // record); a BigInt or an object: other.
  Kind primitive(JSValueConst value);

  // An object prop none of whose members is an object or a function, with the prototype a record or
  // a list has (so no toJSON of its own kind): written. Anything else: other, and nothing written.
  // Its members are read as the view diff reads them, getters included.
  Kind flat(JSValueConst value);

  // Any value made of primitives and of records and lists (the plain prototypes, no own `toJSON`)
  // whose members are data members, nested to any depth short of a cycle: written. Getters, holes,
  // proxies, BigInts, other kinds of object, cycles and texts longer than a frame: other, with nothing
  // written and none of the plugin's code run, for JSON.stringify or the glue's own writer to take the
  // whole value. Failed, with the engine's stop pending, past the busy ceiling.
  Kind plain(JSValueConst value);

 private:
  // A list's elements and a record's members, each written by the function given, which answers for
  // the value it wrote; `skipped` becomes null in a list and leaves the member out of a record.
  template <typename Element>
  Kind elements(JSValueConst value, Element&& element);
  template <typename Member>
  Kind members(JSValueConst value, Member&& member);
  Kind flat_members(JSValueConst value);
  Kind flat_member(JSValue read);
  Kind plain_object(JSValueConst value);
  Kind plain_member(JSValueConst holder, JSAtom name);

  JSContext* context_;
  JSValueConst object_prototype_;
  JSValueConst array_prototype_;
  std::vector<const void*> path_;         // the objects being written, outermost first
  unsigned until_poll_ = kValuesPerPoll;  // values left before the walk asks the interrupt handler
};

}  // namespace tandril
