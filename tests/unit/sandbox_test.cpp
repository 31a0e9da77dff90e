// The sandbox from inside: what it refuses, what it must leave working, and how it answers when the
// kernel lacks a part. Applying it cannot be undone, so every case runs in a child process; the
// kernel's missing parts are made by an outer seccomp filter in that child, as a kernel without
// Landlock or seccomp would answer, so the product itself has no switch to turn the sandbox off.
#include "sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <quickjs.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "startup.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace tandril {
namespace {

// What the running kernel offers, asked independently of the code under test.
int kernel_landlock_abi() {
  // With no attributes, size 0 and the version flag, the call answers the kernel's Landlock ABI
  // version. A negative answer (no Landlock, or Landlock off) counts as 0.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? static_cast<int>(abi) : 0;
}
bool kernel_has_seccomp_filters() {
  // Asks for filter mode with a null program. A kernel with seccomp filters rejects the pointer
  // with EFAULT and installs nothing; any other errno means filters are unavailable.
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0 && errno == EFAULT;
}

struct ChildRun {
  // The raw status from waitpid, to be read with the W* macros.
  int status = 0;
  std::string out;
  std::string err;
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads until end of file, retrying reads interrupted by a signal; any other error ends the text
  // early.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `body` in a child whose standard input holds `input` and whose output and error are captured;
// the child's exit status is what `body` returns.
ChildRun run_in_child(const std::function<int()>& body, const std::string& input = "") {
  // Stdio of the child is replaced by three pipes. In the child, all six original descriptors are
  // closed once duplicated; in the parent, the ends it does not use are closed, so end of file
  // arrives when the other side is done.
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("cannot make pipes");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // stdout is flushed by hand because _exit skips the stdio flush that exit would do.
    int code = body();
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // An empty input writes nothing; closing in[1] right after gives the child end of file on
  // standard input either way.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot feed the child");
  }
  ::close(in[1]);
  ChildRun run;
  // Output and error are small here; reading one after the other cannot fill a pipe.
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

// Writes straight to descriptor 1, past any stdio buffer, so each line is out as soon as it is
// said.
void say(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(1, text.data(), text.size());
}

// Prints the outcome as one line: "applied", "unavailable: <reason>" or "failed: <error>".
int apply_and_say() {
  // The outcome is reported only on standard output. The return value is always 0, so the printed
  // line is the whole result.
  SandboxOutcome outcome = apply_sandbox();
  if (std::holds_alternative<SandboxApplied>(outcome)) say("applied");
  if (auto* unavailable = std::get_if<SandboxUnavailable>(&outcome)) say("unavailable: " + unavailable->reason);
  if (auto* failed = std::get_if<SandboxFailed>(&outcome)) say("failed: " + failed->error);
  return 0;
}

// The kernel as it would look without some part: each listed call fails with the given error.
struct Answer {
  // The system-call number, then the errno it answers, then argument comparisons that narrow the
  // rule (empty matches every call).
  int call;
  int error;
  std::vector<scmp_arg_cmp> conditions = {};
};
// Loads a filter that allows every call except the listed ones, which fail with their errno. The
// sandbox applied afterwards stacks on top of it and cannot lift it. Exit codes 90 and 91 mark a
// filter that could not be built or loaded, so a case fails on its exit code rather than on a
// misleading outcome line.
void pretend_kernel(const std::vector<Answer>& answers) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  for (const Answer& answer : answers) {
    if (seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(answer.error), answer.call,
                               static_cast<unsigned>(answer.conditions.size()), answer.conditions.data()) < 0) {
      ::_exit(90);
    }
  }
  if (seccomp_load(ctx) < 0) ::_exit(91);
  seccomp_release(ctx);
}

const Answer kNoLandlock{SCMP_SYS(landlock_create_ruleset), ENOSYS};
// A kernel without seccomp filters: prctl(PR_SET_SECCOMP) fails with EINVAL (only that option,
// through the argument comparison), and the seccomp call itself is missing.
const std::vector<Answer> kNoSeccomp{{SCMP_SYS(prctl), EINVAL, {SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)}},
                                     {SCMP_SYS(seccomp), ENOSYS}};

// Address-sanitizer builds and runs under valgrind get no sandbox by design (see docs/sandbox.md).
bool checking_tool_in_the_way() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif __has_include(<valgrind/valgrind.h>)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

#define REQUIRE_NO_CHECKING_TOOL()                                                     \
  if (checking_tool_in_the_way()) {                                                    \
    GTEST_SKIP() << "the address sanitizer or valgrind leaves the helper unsandboxed"; \
  }

#define REQUIRE_FULL_SANDBOX()                                                              \
  REQUIRE_NO_CHECKING_TOOL();                                                               \
  if (kernel_landlock_abi() == 0 || !kernel_has_seccomp_filters()) {                        \
    GTEST_SKIP() << "this kernel lacks landlock or seccomp filters, so no sandbox applies"; \
  }

// A kernel that offers both parts gets the sandbox applied, with no other line printed.
TEST(Sandbox, AppliesWhereTheKernelOffersLandlockAndSeccomp) {
  REQUIRE_FULL_SANDBOX();
  ChildRun run = run_in_child(apply_and_say);
  EXPECT_TRUE(run.exited_with(0));
  EXPECT_EQ(run.out, "applied\n");
}

// A missing or disabled part leaves the sandbox "unavailable", with a reason naming what is still
// in force. When Landlock exists but refuses to enforce, the outcome is "failed" instead.
TEST(Sandbox, AMissingPartIsNotAvailableWithItsReason) {
  REQUIRE_NO_CHECKING_TOOL();
  struct Case {
    const char* kernel;
    std::vector<Answer> answers;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no landlock",
       {kNoLandlock},
       "unavailable: the kernel has no landlock, so only the system-call filter is in force"},
      {"landlock off at boot",
       {{SCMP_SYS(landlock_create_ruleset), EOPNOTSUPP}},
       "unavailable: landlock is built into the kernel but turned off at boot, so only the system-call filter "
       "is in force"},
      {"no seccomp", kNoSeccomp, "unavailable: the kernel has no seccomp filters, so only landlock is in force"},
      {"neither",
       {kNoLandlock, kNoSeccomp[0], kNoSeccomp[1]},
       "unavailable: the kernel has no landlock, and it has no seccomp filters"},
      {"landlock refusing to enforce",
       {{SCMP_SYS(landlock_restrict_self), EPERM}},
       "failed: cannot enforce the landlock ruleset: operation not permitted"},
  };
  for (const Case& c : cases) {
    // Each case gets its own child, because neither the pretended kernel nor the sandbox can be
    // taken back.
    ChildRun run = run_in_child([&] {
      pretend_kernel(c.answers);
      return apply_and_say();
    });
    EXPECT_TRUE(run.exited_with(0)) << c.kernel;
    EXPECT_EQ(run.out, c.line + "\n") << c.kernel;
  }
}

TEST(Sandbox, ARunningThreadMakesApplyingFail) {
  REQUIRE_NO_CHECKING_TOOL();
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer runs a thread of its own, so a build with it does not count threads";
#endif
  // ABI 0 means there is no Landlock, in which case applying reports "unavailable" instead of
  // counting threads.
  if (kernel_landlock_abi() == 0 || kernel_landlock_abi() >= 8) {
    GTEST_SKIP() << "only landlock before ABI 8 binds the calling thread alone";
  }
  // The second thread blocks on the condition variable until apply_and_say has answered, so it is
  // alive while the sandbox is applied. Releasing and joining it afterwards lets the child exit
  // normally.
  ChildRun run = run_in_child([] {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread waiting([&] {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
    });
    apply_and_say();
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    done.notify_all();
    waiting.join();
    return 0;
  });
  EXPECT_EQ(run.out, "failed: the sandbox must be applied before any thread starts, but 2 threads run\n");
}

// --- Inside the sandbox ---------------------------------------------------------------------------

struct Check {
  const char* what;
  std::function<bool()> passes;
};

// Each failing check prints one "fails:" line with the errno its call left behind. The exit code
// is 1 if any check failed, 0 otherwise.
int run_checks(const std::vector<Check>& checks) {
  int failures = 0;
  for (const Check& check : checks) {
    if (!check.passes()) {
      say(std::string("fails: ") + check.what + " (errno " + std::to_string(errno) + ")");
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// Runs `body` on a thread with the plugin threads' 8 MiB stack, filling most of that stack.
bool on_big_stack_thread(void* (*body)(void*)) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, body, nullptr);
  pthread_attr_destroy(&attributes);
  if (failed) return false;
  void* result = nullptr;
  pthread_join(thread, &result);
  return result != nullptr;
}

void* fill_stack(void*) {
  // 6 of the 8 MiB, with one byte written per 4096-byte page, so every page of that span is
  // actually touched; volatile keeps the writes from being dropped.
  volatile char deep[6u << 20];
  for (std::size_t i = 0; i < sizeof deep; i += 4096) deep[i] = 1;
  return deep[4096] == 1 ? reinterpret_cast<void*>(1) : nullptr;
}

// Starts a QuickJS runtime and context on the calling thread. The script needs local time,
// Math.random and compiled code. A Date built from local components reads back hour 12 in any
// zone, so only a working engine yields the expected text.
void* run_javascript(void*) {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  const char source[] =
      "const d = new Date(2024, 0, 15, 12); "
      "JSON.stringify({ h: d.getHours(), r: typeof Math.random(), s: [1, 2, 3].map(x => x * 2) })";
  JSValue value = JS_Eval(context, source, sizeof source - 1, "<check>", JS_EVAL_TYPE_GLOBAL);
  const char* text = JS_ToCString(context, value);
  bool right = text && std::string(text) == "{\"h\":12,\"r\":\"number\",\"s\":[2,4,6]}";
  JS_FreeCString(context, text);
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return right ? reinterpret_cast<void*>(1) : nullptr;
}

void* set_own_name(void*) {
  // 16 bytes is the Linux limit on a thread name, terminator included; "plugin p" fits.
  char name[16] = {};
  bool right = pthread_setname_np(pthread_self(), "plugin p") == 0 &&
               pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::string(name) == "plugin p";
  return right ? reinterpret_cast<void*>(1) : nullptr;
}

// The child prints only what the checks write. Standard output must end up exactly "pong\n" and
// standard error "note\n", so any "fails:" line breaks the first expectation. Exit code 3 means
// the zone did not load as expected before the sandbox, and 2 that the sandbox was not applied.
TEST(Sandbox, WhatTheHelperNeedsKeepsWorking) {
  REQUIRE_FULL_SANDBOX();
  ChildRun run = run_in_child(
      [] {
        // A zone read from a file, unlike the UTC a machine may run on, shows whether it was loaded.
        const bool berlin = ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
        if (berlin) ::setenv("TZ", "Europe/Berlin", 1);
        std::time_t instant = 1700000000;  // November 2023: central European time, one hour ahead
        std::tm before{};
        ::localtime_r(&instant, &before);
        if (berlin && before.tm_gmtoff != 3600) return 3;
        std::string zone_before = before.tm_zone ? before.tm_zone : "";
        SandboxOutcome outcome = apply_sandbox();
        if (!std::holds_alternative<SandboxApplied>(outcome)) return 2;
        return run_checks({
            {"a thread with an 8 MiB stack that uses it", [] { return on_big_stack_thread(fill_stack); }},
            {"a JavaScript engine on a plugin thread", [] { return on_big_stack_thread(run_javascript); }},
            {"a thread naming itself", [] { return on_big_stack_thread(set_own_name); }},
            {"many threads allocating and throwing at once",
             [] {
               // Eight threads at once, each holding about a megabyte of strings while it throws
               // and catches; the count is guarded by the mutex and must reach 8.
               std::vector<std::thread> threads;
               std::mutex mutex;
               int caught = 0;
               for (int i = 0; i < 8; ++i) {
                 threads.emplace_back([&] {
                   std::vector<std::string> kept(1000, std::string(1000, 'x'));
                   try {
                     throw std::runtime_error("inside");
                   } catch (const std::runtime_error&) {
                     std::lock_guard lock(mutex);
                     ++caught;
                   }
                 });
               }
               for (auto& thread : threads) thread.join();
               return caught == 8;
             }},
            {"a large allocation",
             [] {
               // 256 MiB, every byte written by the constructor.
               std::vector<char> block(256u << 20, 1);
               return block[block.size() - 1] == 1;
             }},
            {"the time zone loaded before",
             [&] {
               std::tm after{};
               ::localtime_r(&instant, &after);
               // The offset and the zone name must match what was read before the sandbox, showing
               // the zone stayed loaded.
               return after.tm_gmtoff == before.tm_gmtoff && zone_before == (after.tm_zone ? after.tm_zone : "");
             }},
            {"random bytes",
             [] {
               unsigned char bytes[32];
               // The whole 32 bytes must come back in one call.
               return ::getrandom(bytes, sizeof bytes, 0) == 32;
             }},
            {"clocks and sleeping",
             [] {
               // The monotonic clock, the thread's CPU clock and a 1 ms sleep.
               timespec now{}, nap{0, 1000000};
               return ::clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
                      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0 && ::nanosleep(&nap, nullptr) == 0;
             }},
            {"reading standard input",
             [] {
               char text[5] = {};
               // run_in_child feeds "ping" as this child's standard input.
               return ::read(0, text, 4) == 4 && std::string(text) == "ping";
             }},
            {"waiting on standard input with a time-out",
             [] {
               pollfd waiting{0, POLLIN, 0};
               // Any non-negative answer passes, ready or timed out; only the poll call itself
               // must be allowed.
               return ::poll(&waiting, 1, 10) >= 0;
             }},
            {"writing standard output", [] { return ::write(1, "pong\n", 5) == 5; }},
            {"writing standard error", [] { return ::write(2, "note\n", 5) == 5; }},
            {"asking whether standard output is a terminal", [] { return !::isatty(1) && errno == ENOTTY; }},
        });
      },
      "ping");
  EXPECT_TRUE(run.exited_with(0)) << run.out;
  EXPECT_EQ(run.out, "pong\n");
  EXPECT_EQ(run.err, "note\n");
}

// A child that escaped a refused fork ends at once; the parent sees the call's result.
long in_parent(long forked) {
  // Only a fork that was wrongly allowed gets here with 0. Its child leaves at once, and the
  // parent returns the child's pid, which the loop reports as not refused.
  if (forked == 0) ::_exit(0);
  return forked;
}

// Every call must fail with exactly its errno. errno is reset before each call, and any mismatch
// prints a line naming the call, its result and strerror. Landlock refusals answer EACCES; the
// filter's named refusals answer EPERM; calls off its allow-list answer ENOSYS.
TEST(Sandbox, ForbiddenOperationsAreRefused) {
  REQUIRE_FULL_SANDBOX();
  struct Refusal {
    const char* what;
    int error;  // the errno the call must fail with
    std::function<long()> call;
  };
  static const std::vector<Refusal> refusals = {
      // Landlock: no path is reachable, whatever the operation.
      {"reading a file", EACCES, [] { return ::open("/etc/hosts", O_RDONLY); }},
      {"listing a folder", EACCES, [] { return ::open("/", O_RDONLY | O_DIRECTORY); }},
      {"reading another process's information", EACCES, [] { return ::open("/proc/1/cmdline", O_RDONLY); }},
      {"creating a file", EACCES, [] { return ::open("/tmp/tandril-sandbox-test", O_CREAT | O_WRONLY, 0600); }},
      // seccomp: named refusals answer "not permitted".
      {"an internet socket", EPERM, [] { return ::socket(AF_INET, SOCK_STREAM, 0); }},
      {"an internet datagram socket", EPERM, [] { return ::socket(AF_INET6, SOCK_DGRAM, 0); }},
      {"a unix socket", EPERM, [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }},
      {"a netlink socket", EPERM, [] { return ::socket(AF_NETLINK, SOCK_RAW, 0); }},
      {"a socket pair", EPERM,
       [] {
         int pair[2];
         return ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
       }},
      {"fork", EPERM, [] { return in_parent(::syscall(SYS_fork)); }},
      {"clone of a new process", EPERM, [] { return in_parent(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
      {"clone in a new user namespace", EPERM,
       [] { return in_parent(::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)); }},
      {"execve", EPERM,
       [] {
         char* const arguments[] = {const_cast<char*>("true"), nullptr};
         return ::execve("/bin/true", arguments, nullptr);
       }},
      {"execveat", EPERM, [] { return ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", nullptr, nullptr, 0); }},
      {"ptrace of itself", EPERM, [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
      {"ptrace of the parent", EPERM, [] { return ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr); }},
      {"reading the parent's memory", EPERM,
       [] {
         char byte;
         iovec local{&byte, 1}, remote{reinterpret_cast<void*>(0x1000), 1};
         // The remote address is never read: the call is refused before the kernel looks at it.
         return ::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0);
       }},
      {"a signal to the parent", EPERM, [] { return ::kill(::getppid(), 0); }},
      {"a thread signal to the parent", EPERM, [] { return ::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0); }},
      {"executable memory", EPERM,
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // A mapping that succeeded returns 0, which the loop reports as not refused.
         return page == MAP_FAILED ? -1L : 0L;
       }},
      {"making memory executable", EPERM,
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // If the writable mapping itself fails, 0 is returned, so the case shows up as not
         // refused rather than passing.
         return page == MAP_FAILED ? 0L : static_cast<long>(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
       }},
      {"a memory file", EPERM, [] { return ::syscall(SYS_memfd_create, "x", 0); }},
      {"a new namespace", EPERM, [] { return ::unshare(CLONE_NEWUSER); }},
      {"io_uring", EPERM, [] { return ::syscall(SYS_io_uring_setup, 1, nullptr); }},
      // Everything else off the allow-list is "not implemented", clone3 above all, so that the C
      // library falls back to clone for threads.
      {"clone3", ENOSYS, [] { return ::syscall(SYS_clone3, nullptr, 0); }},
      {"typing into the terminal", ENOSYS,
       [] {
         char c = 'x';
         return ::ioctl(1, TIOCSTI, &c);
       }},
      {"a signal owner for a descriptor", ENOSYS, [] { return ::fcntl(1, F_SETOWN, ::getppid()); }},
      {"becoming dumpable", ENOSYS, [] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }},
      {"connecting an inherited socket", ENOSYS, [] { return ::syscall(SYS_connect, 1, nullptr, 0); }},
      {"changing the working folder", ENOSYS, [] { return ::chdir("/"); }},
      {"looking at a file's size and times", ENOSYS,
       [] {
         struct stat info;
         // Answered ENOSYS by the filter, not EACCES, so Landlock never sees this call.
         return ::stat("/etc/hosts", &info);
       }},
      {"making a folder", ENOSYS, [] { return ::mkdirat(AT_FDCWD, "/tmp/tandril-sandbox-test-folder", 0700); }},
      {"another landlock layer", ENOSYS, [] { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U); }},
  };
  ChildRun run = run_in_child([] {
    // Exit code 2 shows the sandbox was not applied, and the exit_with(0) check below fails on it.
    if (!std::holds_alternative<SandboxApplied>(apply_sandbox())) return 2;
    for (const Refusal& refusal : refusals) {
      errno = 0;
      long result = refusal.call();
      if (result >= 0 || errno != refusal.error) {
        say(std::string(refusal.what) + ": " + std::to_string(result) + ", " + std::strerror(errno));
      }
    }
    return 0;
  });
  EXPECT_TRUE(run.exited_with(0));
  EXPECT_EQ(run.out, "") << "calls that were not refused as they should be";
}

TEST(Sandbox, SystemCallsOfAnotherArchitectureEndTheProcess) {
  REQUIRE_FULL_SANDBOX();
  // The filter does not answer a foreign-architecture call with an errno; it ends the process with
  // SIGSYS, so nothing after the call runs.
  ChildRun run = run_in_child([] {
    if (!std::holds_alternative<SandboxApplied>(apply_sandbox())) return 2;
    ::syscall(0x40000000L | SYS_getpid);  // the x32 numbering, which a native filter must not let by
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS);
}

TEST(Sandbox, InheritedDescriptorsAreClosed) {
  REQUIRE_FULL_SANDBOX();
  ChildRun run = run_in_child([] {
    // A descriptor at 3 or above is opened before applying; standard input, output and error (0 to
    // 2) stay open, as the other cases rely on them.
    int inherited = ::open("/dev/null", O_RDONLY);
    if (inherited < 3) return 2;
    if (!std::holds_alternative<SandboxApplied>(apply_sandbox())) return 3;
    // EBADF from F_GETFD shows the descriptor was closed by applying the sandbox.
    return ::fcntl(inherited, F_GETFD) == -1 && errno == EBADF ? 0 : 1;
  });
  EXPECT_TRUE(run.exited_with(0));
}

// --- Through the program's entry point -----------------------------------------------------------

int run_program_with(std::vector<std::string> args) {
  args.insert(args.begin(), "tandril-plugin-host");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run_program(static_cast<int>(args.size()), argv.data());
}

// In self-test mode a missing sandbox ends with exit code 2, nothing on standard output, and the
// reason after "no sandbox: " on standard error. The port that was also passed is never tried.
TEST(SelfTest, WithoutASandboxSaysSoAndTriesNothing) {
  REQUIRE_NO_CHECKING_TOOL();
  ChildRun run = run_in_child([] {
    pretend_kernel({kNoLandlock});
    return run_program_with({"--self-test", "--port", "1"});
  });
  EXPECT_TRUE(run.exited_with(2));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "no sandbox: the kernel has no landlock, so only the system-call filter is in force\n");
}

// A sandbox that fails to apply is reported the same way as an unavailable one, with the same exit
// code and prefix.
TEST(SelfTest, ASandboxThatFailsToApplyCountsAsNone) {
  REQUIRE_NO_CHECKING_TOOL();
  ChildRun run = run_in_child([] {
    pretend_kernel({{SCMP_SYS(landlock_restrict_self), EPERM}});
    return run_program_with({"--self-test"});
  });
  EXPECT_TRUE(run.exited_with(2));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "no sandbox: cannot enforce the landlock ruleset: operation not permitted\n");
}

// In plugin mode an unavailable sandbox only warns on standard error, prefixed with the program's
// name. The helper still runs and ends with exit code 0, and its hello frame says sandboxed false.
TEST(PluginMode, WithoutASandboxWarnsAndRunsOn) {
  REQUIRE_NO_CHECKING_TOOL();
  ChildRun run = run_in_child([] {
    pretend_kernel({kNoLandlock});
    return run_program_with({"--group", "official"});
  });
  EXPECT_TRUE(run.exited_with(0));
  EXPECT_EQ(run.err,
            "tandril-plugin-host: plugins run without a sandbox: the kernel has no landlock, so only the "
            "system-call filter is in force\n");
  EXPECT_NE(run.out.find("{\"hello\":{\"sandboxed\":false,"), std::string::npos) << run.out;
}

// Unlike an unavailable sandbox, one that fails to apply stops code mode with exit code 71,
// nothing on standard output, and the error on standard error.
TEST(PluginMode, ASandboxThatFailsToApplyStopsTheHelper) {
  REQUIRE_NO_CHECKING_TOOL();
  ChildRun run = run_in_child([] {
    pretend_kernel({{SCMP_SYS(landlock_restrict_self), EPERM}});
    return run_program_with({"--code-mode"});
  });
  EXPECT_TRUE(run.exited_with(71));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "tandril-plugin-host: the sandbox cannot be applied, so no plugin runs: cannot enforce the landlock "
            "ruleset: operation not permitted\n");
}

}  // namespace
}  // namespace tandril
