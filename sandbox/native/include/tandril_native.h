// The C ABI of the Rust binding: the TypeScript type-stripper. The engine itself is QuickJS-ng's own
// quickjs.h, compiled into the same static library.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TandrilStripResult {
  // Output text on success; otherwise the first diagnostic's message, or the stripper's error text
  // when it reported no diagnostic. Owned by the binding: release with tandril_strip_result_free.
  uint8_t* text;
  size_t text_len;
  int32_t ok;
  // Set on failure when the text is a diagnostic (not the stripper's bare error text).
  int32_t has_diagnostic;
  // Set on failure when the stripper classed the input as syntax that needs generated code.
  int32_t unsupported;
  // Byte offset of the diagnostic in the source, or -1 when it has none.
  int64_t position;
} TandrilStripResult;

// Erases TypeScript types from `source` (UTF-8, parsed as a module) in strip-only mode, keeping every
// remaining character at its byte offset.
void tandril_strip_types(const uint8_t* source, size_t source_len, TandrilStripResult* out);

void tandril_strip_result_free(TandrilStripResult* result);

#ifdef __cplusplus
}
#endif
