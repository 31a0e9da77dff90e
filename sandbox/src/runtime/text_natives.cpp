// __utf8_encode, __utf8_decode, __b64_encode and __b64_decode: pure byte work for the glue's
// TextEncoder, TextDecoder, btoa and atob. They hold no state.
#include <cstring>

#include "codec.hpp"
#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

// A lone surrogate, which the engine writes as the three bytes of its code point (0xED, then 0xA0 to
// 0xBF), becomes U+FFFD, also three bytes: the text is encoded as the web's USVString conversion asks.
void replace_lone_surrogates(std::uint8_t* bytes, std::size_t size) {
  for (std::size_t at = 0; at + 2 < size;) {
    const void* found = std::memchr(bytes + at, 0xED, size - at - 2);
    if (found == nullptr) return;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
    if (bytes[at + 1] >= 0xA0) {
      bytes[at] = 0xEF;
      bytes[at + 1] = 0xBF;
      bytes[at + 2] = 0xBD;
    }
    at += 3;
  }
}

JSValue utf8_encode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst value = argument(argc, argv, 0);
  if (!JS_IsString(value)) return JS_ThrowTypeError(context, "text must be a string");
  std::size_t size = 0;
  const char* text = JS_ToCStringLen(context, &size, value);
  if (text == nullptr) return JS_EXCEPTION;
  JSValue array = JS_NewUint8ArrayCopy(context, reinterpret_cast<const std::uint8_t*>(text), size);
  JS_FreeCString(context, text);
  if (JS_IsException(array)) return array;
  std::size_t length = 0;
  if (std::uint8_t* bytes = JS_GetUint8Array(context, &length, array)) replace_lone_surrogates(bytes, length);
  return array;
}

// ASCII is its own decoding and becomes a string of one byte per character; anything else is decoded
// here in one pass into the UTF-16 the engine keeps.
JSValue utf8_decode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto data = read.bytes("data");
  auto fatal = read.boolean("fatal");
  if (read.failed()) return JS_EXCEPTION;
  if (codec::ascii_run_end(*data, 0) == data->size()) {
    return JS_NewStringLen(context, reinterpret_cast<const char*>(data->data()), data->size());
  }
  auto text = codec::decode_utf8_to_utf16(*data, *fatal);
  if (!text) return JS_ThrowTypeError(context, "The encoded data was not valid UTF-8");
  return JS_NewStringUTF16(context, reinterpret_cast<const std::uint16_t*>(text->data()), text->size());
}

JSValue b64_encode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto data = read.bytes("data");
  if (read.failed()) return JS_EXCEPTION;
  const std::string text = codec::encode_base64(*data);
  return JS_NewStringLen(context, text.data(), text.size());
}

JSValue b64_decode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto text = read.string("text");
  if (read.failed()) return JS_EXCEPTION;
  auto bytes = codec::decode_base64(*text);
  if (!bytes) return JS_ThrowTypeError(context, "not base64: %s", bytes.error().c_str());
  return JS_NewUint8ArrayCopy(context, bytes->data(), bytes->size());
}

}  // namespace

std::expected<void, std::string> bind_text_natives(JSContext* context) {
  static constexpr natives::PureNative kNatives[] = {
      {native_names::utf8_encode, natives::guarded<utf8_encode>, 1},
      {native_names::utf8_decode, natives::guarded<utf8_decode>, 2},
      {native_names::b64_encode, natives::guarded<b64_encode>, 1},
      {native_names::b64_decode, natives::guarded<b64_decode>, 1},
  };
  return natives::define_pure(context, kNatives);
}

}  // namespace tandril
