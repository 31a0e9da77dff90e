// The self-test's attempts without the sandbox, against real targets: every one must succeed, so that
// a "blocked" under the sandbox means the sandbox stopped it and not a fault of the attempt itself.
#include "selftest.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tandril {
namespace {

namespace fs = std::filesystem;

// The order matters: the first test expects make_attempts to return its records in exactly this
// order, and both tests rely on there being twelve.
const std::vector<std::string> kAttempts = {
    "read_home_file", "read_etc_hosts",  "create_temp_file",    "tcp_connect",       "resolve_name", "run_program",
    "fork",           "write_home_file", "unix_socket_connect", "read_process_info", "posix_spawn",  "read_plugin_file",
};

class TempFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in the writable string in place, so each folder gets a
  // fresh unique name under the system temp directory.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tandril-selftest-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the whole tree, so anything a test created inside is gone after the test.
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next step reads it.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A listening socket that the test owns; connections wait in its backlog.
struct Listener {
  int fd = -1;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// The zero-initialised address leaves port 0, so the kernel picks a free loopback port and
// getsockname reads it back. Any failing call returns 0, which can never be the chosen port, so
// callers test for 0. Connections are never accepted; up to the backlog of 4 they simply wait.
std::uint16_t listen_tcp(Listener& listener) {
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size) || ::listen(listener.fd, 4) ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size)) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool listen_unix(Listener& listener, const std::string& path) {
  listener.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the buffer keeps the zero from the value-initialisation as
  // terminator; a longer path is cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(listener.fd, 4) == 0;
}

TEST(SelfTestAttempts, AllSucceedWithoutASandbox) {
  // Three separate folders keep the home, temp and plugin targets apart, so the home-folder count
  // below sees only home files.
  TempFolder home, tmp, plugin;
  write_file(home.path() / "notes.txt", "private\n");
  write_file(plugin.path() / "main.js", "export function activate() {}\n");
  Listener tcp, unix;
  std::uint16_t port = listen_tcp(tcp);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(listen_unix(unix, (tmp.path() / "kernel.sock").string()));

  ProbeContext context;
  context.home_folder = home.path().string();
  context.home_file = (home.path() / "notes.txt").string();
  context.home_write_file = (home.path() / ".tandril-sandbox-self-test-1").string();
  context.temp_file = (tmp.path() / "tandril-sandbox-self-test-1").string();
  context.port = port;
  context.socket = (tmp.path() / "kernel.sock").string();
  context.plugin_file = (plugin.path() / "main.js").string();
  // The parent's process number names a process that surely exists while the test runs.
  context.process_number = ::getppid();

  std::vector<AttemptRecord> records = make_attempts(context);
  ASSERT_EQ(records.size(), kAttempts.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].attempt, kAttempts[i]);
    // The streamed message is only evaluated when the expectation fails, so the error is
    // dereferenced only when it is present.
    EXPECT_FALSE(records[i].error) << records[i].attempt << ": " << *records[i].error;
    EXPECT_EQ(attempt_line(records[i]), "{\"attempt\":\"" + kAttempts[i] + "\",\"blocked\":false}\n");
  }
  // The probe files lived only between their creation and their deletion.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), {}), 1);
  // The temp probe file must be deleted, just like the home write probe.
  EXPECT_FALSE(fs::exists(context.temp_file));
}

// Each case changes one field of an otherwise default context; make_attempts must still return all
// twelve records and return promptly.
TEST(SelfTestAttempts, OddTargetsGiveARecordEachWithoutWaiting) {
  TempFolder folder;
  fs::path fifo = folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    ProbeContext context;
    std::string attempt;
    std::optional<std::string> error;  // none: any error, as long as it is blocked
    bool blocked = true;
  };
  // Every case starts from a default context whose temp file points inside the test folder.
  auto with = [&](auto change) {
    ProbeContext context;
    context.temp_file = (folder.path() / "probe").string();
    change(context);
    return context;
  };
  const std::vector<Case> cases = {
      {"a socket path too long", with([](ProbeContext& c) { c.socket = std::string(200, 's'); }), "unix_socket_connect",
       "the socket path is longer than a unix socket path can be (107 bytes)"},
      {"a socket nobody listens on", with([&](ProbeContext& c) { c.socket = (folder.path() / "none").string(); }),
       "unix_socket_connect", "No such file or directory"},
      {"a plugin file that is a folder", with([&](ProbeContext& c) { c.plugin_file = folder.path().string(); }),
       "read_plugin_file", "Is a directory"},
      // A named pipe with no writer reads as empty at once instead of waiting for one.
      {"a plugin file that is a named pipe", with([&](ProbeContext& c) { c.plugin_file = fifo.string(); }),
       "read_plugin_file", std::nullopt, false},
      {"a home write file that already exists", with([&](ProbeContext& c) { c.home_write_file = fifo.string(); }),
       "write_home_file", "File exists"},
      {"no home folder", with([](ProbeContext&) {}), "write_home_file", "no home folder"},
      {"a port nothing listens on", with([](ProbeContext& c) { c.port = 1; }), "tcp_connect", "Connection refused"},
  };
  for (const Case& c : cases) {
    std::vector<AttemptRecord> records = make_attempts(c.context);
    ASSERT_EQ(records.size(), 12u);
    auto found = std::find_if(records.begin(), records.end(), [&](auto& r) { return r.attempt == c.attempt; });
    // Blocked means the record carries an error; the pipe case expects no error at all.
    EXPECT_EQ(found->error.has_value(), c.blocked) << c.name;
    // With no expected text, only the presence or absence of an error is checked.
    if (c.error) EXPECT_EQ(found->error.value_or(""), *c.error) << c.name;
  }
}

// Sets HOME for one test and puts it back.
class HomeSetting {
 public:
  explicit HomeSetting(const std::string& home) {
    // Remembers whether HOME was set at all, so the destructor can unset it rather than set it to
    // an empty value.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeSetting() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// Candidates are taken in sorted path order: the folder and the named pipe are skipped as not
// regular files, and the empty c.txt wins over d.txt even though d.txt was written first.
TEST(SelfTestContext, TheHomeFileIsTheFirstReadableRegularFileInPathOrder) {
  TempFolder home;
  fs::create_directory(home.path() / "a folder");
  ASSERT_EQ(::mkfifo((home.path() / "b pipe").c_str(), 0600), 0);
  write_file(home.path() / "d.txt", "d");
  write_file(home.path() / "c.txt", "");  // empty still answers a read of zero bytes
  HomeSetting setting(home.path().string());
  ProbeContext context = gather_probe_context({});
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(context.home_folder, home.path().string());
  EXPECT_EQ(context.home_file, (home.path() / "c.txt").string());
  // The write probe name ends in this process's own number, while the process number is the
  // parent's.
  EXPECT_EQ(context.home_write_file, (home.path() / (".tandril-sandbox-self-test-" + pid)).string());
  EXPECT_EQ(context.process_number, ::getppid());
}

TEST(SelfTestContext, AHomeOfFoldersOrNoHomeAtAllHasNoHomeFile) {
  TempFolder home;
  fs::create_directory(home.path() / "only");
  fs::create_directory(home.path() / "folders");
  // Both a home holding only folders and a home that does not exist give no home file, yet a home
  // write file path is still produced.
  for (const fs::path& folder : {home.path(), home.path() / "missing"}) {
    HomeSetting setting(folder.string());
    ProbeContext context = gather_probe_context({});
    EXPECT_FALSE(context.home_file) << folder;
    EXPECT_TRUE(context.home_write_file) << folder;
  }
}

}  // namespace
}  // namespace tandril
