// A small mutation fuzzer for compilers without libFuzzer: starts from seed payloads, applies random
// byte edits, splices and JSON-ish insertions, and feeds each result to LLVMFuzzerTestOneInput.
//   parse_to_helper_fuzz [iterations] [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  std::vector<std::string> corpus = {
      R"({"plugin":"p","message":{"jsonrpc":"2.0","id":1,"method":"m","params":[1,2.5,"x",null,true]}})",
      R"({"control":"load","plugin":"p","id":"i","entry":"main.js","files":{"main.js":"x"},"viewBase":7,)"
      R"("grants":["net"],"limits":{"memoryMb":64,"busyMs":5},"appState":{"a":[1]},"seed":null,)"
      R"("dataDir":"/d","declared":{"commands":["c"],"settings":{},"settingsView":null}})",
      R"({"control":"unload","plugin":"p","reloading":true})",
      R"({"control":"app_state","state":[{"k":"\u00e9\"\\"}]})",
      R"({"control":"shutdown"})",
  };
  const std::string tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "1e9", "-0", "\\u0000",
                                "\"plugin\"", "\"message\"", "\"control\"", "\xff", " ", "18446744073709551616"};
  for (long i = 0; i < iterations; ++i) {
    std::string input = corpus[random() % corpus.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      std::size_t at = random() % (input.size() + 1);
      switch (random() % 5) {
        case 0: input.erase(at, 1 + random() % 8); break;
        case 1: input.insert(at, tokens[random() % std::size(tokens)]); break;
        case 2: if (at < input.size()) input[at] = static_cast<char>(random()); break;
        case 3: {
          const std::string& other = corpus[random() % corpus.size()];
          if (other.empty()) break;
          std::size_t from = random() % other.size();
          input.insert(at, other.substr(from, random() % 64));
          break;
        }
        default: input.resize(at); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (i % 100000 == 0 && i) {
      std::fprintf(stderr, "%ld inputs\n", i);
      if (corpus.size() < 64 && !input.empty()) corpus.push_back(input);
    }
  }
  std::fprintf(stderr, "done: %ld inputs, no fault\n", iterations);
  return 0;
}
