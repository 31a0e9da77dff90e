// __utf8_encode, __utf8_decode, __b64_encode and __b64_decode: pure byte work for the glue's
// TextEncoder, TextDecoder, btoa and atob. They hold no state.
#include "runtime/codec.hpp"
#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

JSValue utf8_encode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto text = natives::string_argument(context, argument(argc, argv, 0), "text");
  if (!text) return JS_EXCEPTION;
  return JS_NewUint8ArrayCopy(context, reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
}

JSValue utf8_decode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto data = natives::bytes_argument(context, argument(argc, argv, 0), "data");
  if (!data) return JS_EXCEPTION;
  auto fatal = natives::boolean_argument(context, argument(argc, argv, 1), "fatal");
  if (!fatal) return JS_EXCEPTION;
  std::string text;
  if (*fatal) {
    auto strict = codec::decode_utf8_strict(*data);
    if (!strict) return JS_ThrowTypeError(context, "The encoded data was not valid UTF-8");
    text = std::move(*strict);
  } else {
    text = codec::decode_utf8_lenient(*data);
  }
  return JS_NewStringLen(context, text.data(), text.size());
}

JSValue b64_encode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto data = natives::bytes_argument(context, argument(argc, argv, 0), "data");
  if (!data) return JS_EXCEPTION;
  const std::string text = codec::encode_base64(*data);
  return JS_NewStringLen(context, text.data(), text.size());
}

JSValue b64_decode(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto text = natives::string_argument(context, argument(argc, argv, 0), "text");
  if (!text) return JS_EXCEPTION;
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
