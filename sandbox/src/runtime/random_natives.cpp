// __random_bytes: the runtime's ChaCha20 source, behind crypto.getRandomValues and randomUUID.
#include <algorithm>
#include <cmath>

#include "runtime/natives.hpp"

namespace tandril {

namespace {

JSValue random_bytes(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  natives::Arguments read(context, argc, argv);
  auto n = read.number("n");
  if (read.failed()) return JS_EXCEPTION;
  const double clamped = std::isnan(*n) ? 0 : std::clamp(*n, 0.0, static_cast<double>(RandomSource::kMaxRequest));
  const auto count = static_cast<std::size_t>(clamped);
  auto& source = static_cast<NativeState*>(opaque)->random;
  if (!source) {
    // The engine makes every InternalError it throws uncatchable; this one is the plugin's to catch.
    JS_ThrowInternalError(context, "crypto has no random source");
    JS_ResetUncatchableError(context);
    return JS_EXCEPTION;
  }
  std::vector<std::uint8_t> bytes(count);
  source->fill(bytes);
  return JS_NewUint8ArrayCopy(context, bytes.data(), bytes.size());
}

}  // namespace

std::expected<void, std::string> bind_random_natives(JSContext* context, NativeState& state) {
  return natives::define_global(
      context, native_names::random_bytes,
      JS_NewCClosure(context, natives::guarded<random_bytes>, native_names::random_bytes, nullptr, 1, 0, &state));
}

}  // namespace tandril
