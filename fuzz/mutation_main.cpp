// A small mutation fuzzer for compilers without libFuzzer, taking libFuzzer's flags so that one script
// drives both. It starts from the seed files of the corpus folders, applies random byte edits, token
// insertions and splices, and feeds each result to LLVMFuzzerTestOneInput. When a sanitizer or an
// abort ends the run, the input that did it is written to <artifact_prefix>crash-<number>.
//   target [-max_total_time=S] [-runs=N] [-seed=N] [-artifact_prefix=P] corpus_folder...
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input under test lives at namespace scope so that the sanitizer's death callback and the
// abort handler, which take no arguments, can reach it and write it out.
std::string current_input;
std::string artifact_prefix;
// Counts the inputs run so far: it names the crash file, and while it is below the corpus size it
// also indexes the seed to replay.
long executions = 0;

void save_current_input() {
  // With prefix "out/" and 42 executions the file is "out/crash-42"; if it cannot be opened,
  // nothing is written and no message is printed.
  std::string path = artifact_prefix + "crash-" + std::to_string(executions);
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current_input.data(), 1, current_input.size(), file);
    std::fclose(file);
    std::fprintf(stderr, "the failing input is in %s\n", path.c_str());
  }
}

void on_abort(int) {
  save_current_input();
  // The default handler is restored before re-raising, so the process still dies by SIGABRT
  // instead of re-entering this handler.
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

std::vector<std::string> read_corpus(const std::vector<std::string>& folders) {
  std::vector<std::string> corpus;
  for (const auto& folder : folders) {
    // Only each folder's direct entries are read, not subfolders;
    // std::filesystem::directory_iterator throws for a folder that cannot be opened.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  // An empty corpus gets one empty seed, so that the `% corpus.size()` in mutate never divides by
  // zero.
  if (corpus.empty()) corpus.emplace_back();
  return corpus;
}

// Pieces that steer a mutation toward the shapes the targets read: JSON, paths, TypeScript, UTF-8.
constexpr std::string_view kTokens[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        "\"",
                                        ":",
                                        ",",
                                        "null",
                                        "true",
                                        "1e9",
                                        "-0",
                                        "\\u0000",
                                        "\\ud800",
                                        "\"plugin\"",
                                        "\"message\"",
                                        "\"control\"",
                                        "\"run\"",
                                        "\"result\"",
                                        "\"id\"",
                                        "../",
                                        "./",
                                        "/",
                                        "?v=1",
                                        ".ts",
                                        "<T>",
                                        ": number",
                                        "as any",
                                        "enum E {}",
                                        "`${",
                                        "/*",
                                        "//",
                                        "\n",
                                        "=",
                                        "==",
                                        "\xc3\xa9",
                                        "\xf0\x9f\x98\x80",
                                        "\xed\xa0\x80",
                                        "\xff",
                                        " ",
                                        "18446744073709551616"};

std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& random) {
  std::string input = corpus[random() % corpus.size()];
  // Each mutant takes one to eight edits, applied in turn to the same copy.
  const int edits = 1 + static_cast<int>(random() % 8);
  for (int e = 0; e < edits; ++e) {
    // The position ranges over 0..size inclusive, so an insertion can append at the end.
    const std::size_t at = random() % (input.size() + 1);
    // The five edits are equally likely: erase up to 8 bytes (erase stops at the end), insert a
    // token, overwrite one byte, splice a piece of another seed, or truncate at `at`. For "abc"
    // with at = 3, the overwrite does nothing and the truncation keeps "abc".
    switch (random() % 5) {
      case 0: input.erase(at, 1 + random() % 8); break;
      case 1: input.insert(at, kTokens[random() % std::size(kTokens)]); break;
      case 2:
        if (at < input.size()) input[at] = static_cast<char>(random());
        break;
      case 3: {
        const std::string& other = corpus[random() % corpus.size()];
        // The piece is up to 63 bytes; substr stops at the seed's end, and a length of 0 inserts
        // nothing.
        if (!other.empty()) input.insert(at, other.substr(random() % other.size(), random() % 64));
        break;
      }
      default: input.resize(at); break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  // A negative value means no limit on that axis.
  long runs = -1;
  double seconds = -1;
  std::uint64_t seed = 1;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    // The text after the flag: "-runs=500" gives "500".
    auto value = [&](std::string_view flag) { return std::string(argument.substr(flag.size())); };
    if (argument.starts_with("-runs=")) runs = std::atol(value("-runs=").c_str());
    else if (argument.starts_with("-max_total_time=")) seconds = std::atof(value("-max_total_time=").c_str());
    else if (argument.starts_with("-seed=")) seed = std::strtoull(value("-seed=").c_str(), nullptr, 10);
    else if (argument.starts_with("-artifact_prefix=")) artifact_prefix = value("-artifact_prefix=");
    else if (argument.starts_with("-")) std::fprintf(stderr, "ignored: %s\n", argv[i]);
    else folders.emplace_back(argument);
  }
  // With neither limit given, the run stops after 100000 inputs.
  if (runs < 0 && seconds < 0) runs = 100000;
#if defined(__SANITIZE_ADDRESS__)
  // On a sanitizer report, the input is written before the process exits.
  __sanitizer_set_death_callback(save_current_input);
#endif
  std::signal(SIGABRT, on_abort);

  std::vector<std::string> corpus = read_corpus(folders);
  std::mt19937_64 random(seed);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // The seeds themselves first, then mutations.
  for (; runs < 0 || executions < runs; ++executions) {
    // The clock is read only every 256 executions, starting with the first, so a time limit can be
    // overshot by up to 255 inputs.
    if ((executions & 255) == 0 && seconds >= 0 && elapsed() >= seconds) break;
    // The first corpus.size() executions replay the seeds unchanged.
    current_input = executions < static_cast<long>(corpus.size()) ? corpus[executions] : mutate(corpus, random);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current_input.data()), current_input.size());
    // Keep an occasional mutant as a seed, so edits build on each other.
    if ((executions & 4095) == 4095 && corpus.size() < 4096 && !current_input.empty()) corpus.push_back(current_input);
  }
  // Reaching this line means no sanitizer report or abort ended the process.
  std::printf("done: %ld executions in %.0f s, no fault\n", executions, elapsed());
  return 0;
}
