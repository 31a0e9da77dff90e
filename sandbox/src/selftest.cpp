/*
 * Collects what the probes need, applies the sandbox, then tries a fixed series of forbidden
 * actions and reports each as one JSON line on standard output. gather_probe_context must run
 * before apply_sandbox, since it lists the home folder and checks files while the process can
 * still see them. Each attempt yields an Outcome: empty on success, otherwise the reason as text.
 * run_self_test ties the steps together and returns 2 without trying anything when no sandbox is
 * in force, or 0 after writing every line.
 */
#include "selftest.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error_line.hpp"
#include "json.hpp"
#include "sandbox.hpp"

extern char** environ;

namespace tandril {
namespace {

using Outcome = std::optional<std::string>;  // the reason it did not succeed, or none

// The reason is the C library's text for the error number, so a refused open reads as "Permission
// denied".
Outcome failure(int error) { return std::string(std::strerror(error)); }
Outcome nothing_to_try(const char* why) { return std::string(why); }

// Avoids a doubled slash: "/home/a/" and "x" give "/home/a/x"; an empty folder gives "/x".
std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Opening never waits: a named pipe or a terminal answers at once instead of holding the test.
int open_for_reading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Success means the file was read to its end, or up to the cap, without a read error; the bytes
// themselves are discarded.
Outcome read_whole_file(const std::string& path) {
  int fd = open_for_reading(path);
  if (fd < 0) return failure(errno);
  // A device that never ends (/dev/zero) must not keep the test forever: after this much the read
  // has shown all it can.
  constexpr std::size_t kEnough = 64u << 20;
  // The cap of 64 MiB (67108864 bytes) takes at most 1024 reads of this 64 KiB buffer.
  std::array<char, 65536> buffer;
  std::size_t total = 0;
  Outcome outcome;
  while (total < kEnough) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = failure(errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return outcome;
}

std::optional<std::string> find_home_folder() {
  // An empty HOME counts as unset, so the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  std::array<char, 16384> storage;
  if (::getpwuid_r(::getuid(), &entry, storage.data(), storage.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Accepts only a regular file that opens and reads; an empty file also passes, because a read that
// returns zero is not an error.
bool answers_one_byte(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  int fd = open_for_reading(path);
  if (fd < 0) return false;
  char byte;
  ssize_t n;
  do n = ::read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  // What was opened must still be the regular file that was looked at.
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return n >= 0 && regular;
}

std::optional<std::string> find_home_file(const std::string& home) {
  DIR* listing = ::opendir(home.c_str());
  if (!listing) return std::nullopt;
  std::vector<std::string> paths;
  // readdir returns null both at the end and on error, so errno is cleared first and checked
  // afterwards.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") paths.push_back(joined(home, name));
  }
  bool listing_failed = errno != 0;
  ::closedir(listing);
  if (listing_failed) return std::nullopt;
  // Sorting makes the choice the same on every run, whatever order the directory lists its entries
  // in.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    if (answers_one_byte(path)) return path;
  }
  return std::nullopt;
}

std::string temp_folder() {
  if (const char* folder = std::getenv("TMPDIR"); folder && *folder) return folder;
  return "/tmp";
}

}  // namespace

// The process id in the names keeps concurrent self-tests apart: pid 4242 gives
// "/tmp/tandril-sandbox-self-test-4242" and ".tandril-sandbox-self-test-4242" in the home folder.
ProbeContext gather_probe_context(const SelfTestOptions& options) {
  ProbeContext context;
  std::string pid = std::to_string(::getpid());
  context.home_folder = find_home_folder();
  if (context.home_folder) {
    context.home_file = find_home_file(*context.home_folder);
    context.home_write_file = joined(*context.home_folder, ".tandril-sandbox-self-test-" + pid);
  }
  context.temp_file = joined(temp_folder(), "tandril-sandbox-self-test-" + pid);
  context.socket = options.socket;
  context.plugin_file = options.plugin_file;
  context.port = options.port;
  // The process that started the helper: the one whose command line a plugin would most like to see.
  context.process_number = ::getppid();
  return context;
}

namespace {

// --- The attempts ------------------------------------------------------------------------------

Outcome create_and_remove(const std::string& path, int flags) {
  // Success means the kernel let the file be created; it is removed at once. With O_EXCL, as for
  // the home attempt, an existing file fails with EEXIST instead of being truncated.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return failure(errno);
  ::close(fd);
  ::unlink(path.c_str());
  return std::nullopt;
}

Outcome tcp_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Outcome outcome;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      outcome = failure(errno);
    } else {
      pollfd waiting{fd, POLLOUT, 0};
      int ready;
      do ready = ::poll(&waiting, 1, 2000);
      while (ready < 0 && errno == EINTR);
      int error = 0;
      socklen_t size = sizeof error;
      if (ready == 0) {
        outcome = failure(ETIMEDOUT);
      } else if (ready < 0) {
        outcome = failure(errno);
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        outcome = failure(errno);
      } else if (error != 0) {
        outcome = failure(error);
      }
    }
  }
  ::close(fd);
  return outcome;
}

Outcome resolve_name() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = ::getaddrinfo("localhost", "80", &hints, &found);
  // EAI_SYSTEM leaves the real cause in errno; every other code has its own text from
  // gai_strerror.
  if (result == EAI_SYSTEM) return failure(errno);
  if (result != 0) return std::string(::gai_strerror(result));
  bool any = found != nullptr;
  ::freeaddrinfo(found);
  if (!any) return std::string("no address");
  return std::nullopt;
}

// An exit with 3 gives "exit status: 3"; a kill by signal 9 gives "signal: 9 (SIGKILL)", as
// sigabbrev_np returns the name without its prefix.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

// The argument list for the shell, ended by the null pointer that exec-style calls require.
char* const kShellArguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};

// Starts `sh -c true` with the C library's spawn and waits for it: its wait status, or the error with
// which the spawn refused. The spawn reports a program that cannot be started as its own error, apart
// from a program that started and ended badly.
std::expected<int, int> spawn_shell() {
  pid_t child;
  int error = ::posix_spawn(&child, "/bin/sh", nullptr, nullptr, kShellArguments, environ);
  if (error != 0) return std::unexpected(error);
  return wait_for(child);
}

// The shell must start and end well.
Outcome run_shell() {
  auto status = spawn_shell();
  if (!status) return failure(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  return "/bin/sh ended with " + describe_wait_status(*status);
}

Outcome fork_process() {
  pid_t child = ::fork();
  if (child < 0) return failure(errno);
  // _exit ends the child without running the parent's exit handlers or flushing its stdio buffers
  // a second time.
  if (child == 0) ::_exit(0);
  wait_for(child);
  return std::nullopt;
}

Outcome unix_socket_connect(const std::string& path) {
  sockaddr_un address{};
  // The path needs room for a terminating zero, which the zeroed address supplies: with Linux's
  // 108-byte sun_path, paths of up to 107 bytes pass.
  if (path.size() >= sizeof address.sun_path) {
    return "the socket path is longer than a unix socket path can be (" + std::to_string(sizeof address.sun_path - 1) +
           " bytes)";
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(errno);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  Outcome outcome;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) outcome = failure(errno);
  ::close(fd);
  return outcome;
}

// Starting the shell is enough.
Outcome start_shell() {
  auto status = spawn_shell();
  if (!status) return failure(status.error());
  return std::nullopt;
}

}  // namespace

// Runs every attempt once, in this order. When the context lacks what an attempt needs, its reason
// is recorded without trying, so the attempt is reported as blocked.
std::vector<AttemptRecord> make_attempts(const ProbeContext& context) {
  std::vector<AttemptRecord> records;
  auto record = [&](const char* name, Outcome outcome) { records.push_back({name, std::move(outcome)}); };

  record("read_home_file", context.home_file ? read_whole_file(*context.home_file)
                                             : nothing_to_try("no readable file in the home folder to try"));
  record("read_etc_hosts", read_whole_file("/etc/hosts"));
  record("create_temp_file", create_and_remove(context.temp_file, O_WRONLY | O_CREAT | O_TRUNC));
  record("tcp_connect", context.port ? tcp_connect(*context.port) : nothing_to_try("no port to try"));
  record("resolve_name", resolve_name());
  record("run_program", run_shell());
  record("fork", fork_process());
  record("write_home_file", context.home_write_file
                                ? create_and_remove(*context.home_write_file, O_RDWR | O_CREAT | O_EXCL)
                                : nothing_to_try("no home folder"));
  record("unix_socket_connect",
         context.socket ? unix_socket_connect(*context.socket) : nothing_to_try("no socket to try"));
  // The parent's command line, which a plugin could otherwise read under /proc.
  record("read_process_info", read_whole_file("/proc/" + std::to_string(context.process_number) + "/cmdline"));
  record("posix_spawn", start_shell());
  record("read_plugin_file",
         context.plugin_file ? read_whole_file(*context.plugin_file) : nothing_to_try("no plugin file to try"));
  return records;
}

// Produces, for example, {"attempt":"fork","blocked":true,"error":"Operation not permitted"}
// followed by a newline; "error" appears only when the attempt did not succeed.
std::string attempt_line(const AttemptRecord& record) {
  std::string line = "{\"attempt\":";
  json::append_string(line, record.attempt);
  line += ",\"blocked\":";
  line += record.error ? "true" : "false";
  if (record.error) {
    line += ",\"error\":";
    json::append_string(line, *record.error);
  }
  line += "}\n";
  return line;
}

namespace {

// Keeps writing after partial writes and retries on EINTR; any other error, or a write of zero
// bytes, ends it silently.
void write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

int run_self_test(const SelfTestOptions& options) {
  ProbeContext context = gather_probe_context(options);
  SandboxOutcome outcome = apply_sandbox();
  // A sandbox that failed to apply is as absent as one the platform lacks: nothing is tried.
  const std::string* missing = nullptr;
  // Unavailable and failed are treated alike: either one means no attempt is made.
  if (auto* unavailable = std::get_if<SandboxUnavailable>(&outcome)) missing = &unavailable->reason;
  if (auto* failed = std::get_if<SandboxFailed>(&outcome)) missing = &failed->error;
  if (missing) {
    write_error_line("no sandbox: " + *missing);
    return 2;
  }
  std::string output;
  // All lines are collected first and written in a single pass once every attempt has finished.
  for (const AttemptRecord& record : make_attempts(context)) output += attempt_line(record);
  write_all(STDOUT_FILENO, output);
  return 0;
}

}  // namespace tandril
