// Whole processes, measured from the parent: the helper's start to its hello frame, and code mode's
// `1 + 1` from start to exit, each beside its Node.js counterpart (the baseline host of
// bench/baseline/host.mjs, and `node -e` with bench/codemode/node-round-trip.js). Processes are started with
// posix_spawn, so the figure holds no fork of a large parent; each child's processor time comes from
// wait4, and the median of the iterations is reported beside their mean because a loaded machine
// stretches a few starts by far more than it stretches the rest.
//   build/bench/process_bench        (the helper: $TANDRIL_HOST, or tandril-plugin-host beside bench/)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string helper_path() {
  if (const char* path = std::getenv("TANDRIL_HOST")) return path;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tandril-plugin-host").string();
}

std::string bench_folder() { return TANDRIL_SOURCE_DIR "/bench"; }

struct Child {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, our end
  int output = -1;  // the child's standard output, our end
};

std::optional<Child> start(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(from_child, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Child child;
  const int failed = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (failed != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return std::nullopt;
  }
  child.input = to_child[1];
  child.output = from_child[0];
  return child;
}

bool read_exactly(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, buffer, size);
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_frame(int fd) {
  unsigned char prefix[4];
  if (!read_exactly(fd, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  const std::size_t size = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::size_t>(prefix[3]) << 24;
  std::string payload(size, '\0');
  if (!read_exactly(fd, payload.data(), size)) return std::nullopt;
  return payload;
}

std::string frame(const std::string& payload) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return out + payload;
}

// Closes our ends, reads what is left and reaps the child; returns its processor time in seconds and
// its peak resident memory in bytes.
struct Finished {
  double cpu_seconds = 0;
  double max_rss_bytes = 0;
  bool clean = false;
};

Finished finish(Child& child) {
  if (child.input >= 0) close(child.input);
  char sink[4096];
  while (read(child.output, sink, sizeof sink) > 0) {}
  close(child.output);
  int status = 0;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) * 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Samples {
  std::vector<double> wall, cpu, rss;

  void report(benchmark::State& state) {
    state.counters["median_ms"] = median(wall) * 1e3;
    state.counters["child_cpu_ms"] = median(cpu) * 1e3;
    state.counters["max_rss_MiB"] = median(rss) / (1024.0 * 1024.0);
  }
};

// From posix_spawn to the last byte of the first frame; the process is then ended by closing its input.
void start_to_hello(benchmark::State& state, const std::vector<std::string>& argv) {
  Samples samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto child = start(argv);
    if (!child) {
      state.SkipWithError("cannot start the process");
      return;
    }
    const auto hello = read_frame(child->output);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const Finished finished = finish(*child);
    if (!hello || hello->find("\"hello\"") == std::string::npos || !finished.clean) {
      state.SkipWithError("no hello frame, or the process ended with an error");
      return;
    }
    state.SetIterationTime(seconds);
    samples.wall.push_back(seconds);
    samples.cpu.push_back(finished.cpu_seconds);
    samples.rss.push_back(finished.max_rss_bytes);
  }
  samples.report(state);
}

// From posix_spawn to the reaped exit, with one run frame for `1 + 1` on the input.
void one_plus_one(benchmark::State& state, const std::vector<std::string>& argv) {
  const std::string run = frame(R"({"run":{"code":"1 + 1","tools":[]}})");
  Samples samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto child = start(argv);
    if (!child) {
      state.SkipWithError("cannot start the process");
      return;
    }
    const bool written = write(child->input, run.data(), run.size()) == static_cast<ssize_t>(run.size());
    close(child->input);
    child->input = -1;
    std::optional<std::string> hello = read_frame(child->output);
    std::optional<std::string> done = read_frame(child->output);
    const Finished finished = finish(*child);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!written || !hello || !done || done->find("\"value\":2") == std::string::npos || !finished.clean) {
      state.SkipWithError("no done frame with the value 2, or the process ended with an error");
      return;
    }
    state.SetIterationTime(seconds);
    samples.wall.push_back(seconds);
    samples.cpu.push_back(finished.cpu_seconds);
    samples.rss.push_back(finished.max_rss_bytes);
  }
  samples.report(state);
}

void StartToHelloHelper(benchmark::State& state) { start_to_hello(state, {helper_path(), "--group", "official"}); }
void StartToHelloBaseline(benchmark::State& state) {
  start_to_hello(state, {"node", bench_folder() + "/baseline/host.mjs"});
}
void CodeModeOnePlusOneHelper(benchmark::State& state) { one_plus_one(state, {helper_path(), "--code-mode"}); }
// As bench/codemode/run.sh runs it: the script's text given to `node -e`.
void CodeModeOnePlusOneNode(benchmark::State& state) {
  std::ifstream file(bench_folder() + "/codemode/node-round-trip.js");
  std::ostringstream script;
  script << file.rdbuf();
  one_plus_one(state, {"node", "-e", script.str()});
}

BENCHMARK(StartToHelloHelper)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartToHelloBaseline)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CodeModeOnePlusOneHelper)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CodeModeOnePlusOneNode)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
