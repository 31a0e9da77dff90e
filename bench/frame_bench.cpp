// Classifying incoming payloads and encoding outgoing frames.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include "frame.hpp"
#include "json.hpp"

using namespace tandril;

namespace {

// A payload read from the input carries spare capacity, as read_frame leaves it.
Payload as_read(const std::string& text) {
  // The reserve comes before the assignment so the copied text lands in a buffer with
  // SIMDJSON_PADDING spare bytes past its end, the shape the classifier is measured on.
  Payload payload;
  payload.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  payload = text;
  return payload;
}

// Items are appended until the text reaches `bytes`, so the result overshoots by up to one item
// plus the closing "]}}" and the outer object that wraps it with a plugin name.
std::string large_message(std::size_t bytes) {
  std::string message = R"({"jsonrpc":"2.0","id":1,"method":"tool/call","params":{"items":[)";
  int i = 0;
  while (message.size() < bytes) {
    // A comma goes before every item but the first, since `i` is zero only on the first pass.
    if (i) message += ',';
    message += R"({"name":"item )" + std::to_string(i) + R"(","size":)" + std::to_string(i * 37) +
               R"(,"ok":true,"text":"lorem ipsum dolor sit amet, \"quoted\" and caf\u00e9"})";
    ++i;
  }
  message += "]}}";
  return R"({"plugin":"p","message":)" + message + "}";
}

void BM_ClassifyLargeMessage(benchmark::State& state) {
  // 1 << 20 asks for at least 1,048,576 bytes.
  Payload payload = as_read(large_message(1 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(parse_to_helper(payload));
  // Bytes are iterations times payload size, so the report reads as parse throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ClassifyLargeMessage);

void BM_ClassifySmallMessage(benchmark::State& state) {
  Payload payload = as_read(
      R"({"plugin":"p","message":{"jsonrpc":"2.0","method":"ui/event","params":{"view":1,"node":2,"path":"onClick","seq":3}}})");
  for (auto _ : state) benchmark::DoNotOptimize(parse_to_helper(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifySmallMessage);

void BM_ClassifyLoad(benchmark::State& state) {
  Payload payload = as_read(
      R"({"control":"load","plugin":"p","id":"p","entry":"main.js","files":{"main.js":"export function activate(api) {}"},"viewBase":1000,"grants":["net"],"seed":"0000000000000000000000000000000000000000000000000000000000000000"})");
  for (auto _ : state) benchmark::DoNotOptimize(parse_to_helper(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyLoad);

// The grammar check that code mode's records and the reader's number and string refusals go through.
void BM_GrammarCheck(benchmark::State& state) {
  // A plain string with no reserved padding, since the grammar check takes the text alone.
  const std::string text = large_message(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(json::grammar_fault(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GrammarCheck);

void BM_EncodeFrame(benchmark::State& state) {
  // range(0) is 128 or 1 << 20, from the Arg calls below.
  std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_EncodeFrame)->Arg(128)->Arg(1 << 20);

void BM_MessageFrame(benchmark::State& state) {
  std::string text = R"({"jsonrpc":"2.0","method":"ui/patch","params":{"view":1001,"ops":[]}})";
  for (auto _ : state) benchmark::DoNotOptimize(message_frame("plugin-key", text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageFrame);

}  // namespace

BENCHMARK_MAIN();
