#include "sandbox.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <sched.h>
#include <linux/filter.h>
#if defined(TANDRIL_SECCOMP_POLICY_TOOL)
#include <seccomp.h>
#else
#include "seccomp_program.hpp"  // generated when the program is built
#endif
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TANDRIL_RUNNING_ON_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define TANDRIL_RUNNING_ON_VALGRIND() false
#endif

namespace tandril {
namespace {

// --- Landlock -----------------------------------------------------------------------------------
// The installed <linux/landlock.h> may be older than the running kernel. The kernel's interface is
// stable, so the rights and the ruleset layout of every ABI this file knows are spelled out here.
namespace landlock {

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;

constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
constexpr std::uint64_t kFsRefer = 1ULL << 13;        // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;     // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;     // ABI 5
constexpr std::uint64_t kFsResolveUnix = 1ULL << 16;  // ABI 9

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

constexpr std::uint32_t kRestrictSelfTsync = 1U << 3;  // ABI 8

constexpr std::uint64_t kFsAll = kFsExecute | kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveDir | kFsRemoveFile |
                                 kFsMakeChar | kFsMakeDir | kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock |
                                 kFsMakeSym | kFsRefer | kFsTruncate | kFsIoctlDev | kFsResolveUnix;

int create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

int restrict_self(int ruleset_fd, std::uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset_fd, flags));
}

// What the kernel offers: its ABI version, or why it offers none.
struct Support {
  int abi = 0;              // 0: none
  std::string missing_why;  // set when abi is 0
};

}  // namespace landlock

std::string describe(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::expected<landlock::Support, std::string> landlock_support() {
  int abi = landlock::create_ruleset(nullptr, 0, landlock::kCreateRulesetVersion);
  if (abi >= 1) return landlock::Support{abi, {}};
  int error = errno;
  if (error == ENOSYS) return landlock::Support{0, "the kernel has no landlock"};
  if (error == EOPNOTSUPP) return landlock::Support{0, "landlock is built into the kernel but turned off at boot"};
  return std::unexpected("cannot ask the kernel for its landlock version: " + describe(error));
}

// Every right the ruleset handles is refused, because no rule grants anything back. Rights of a
// newer ABI than the kernel's are dropped, as the Landlock documentation prescribes, so an older
// kernel enforces everything it knows instead of refusing the whole ruleset.
std::expected<void, std::string> apply_landlock(int abi) {
  landlock::RulesetAttr attr{
      .handled_access_fs = landlock::kFsAll,
      .handled_access_net = landlock::kNetBindTcp | landlock::kNetConnectTcp,
      .scoped = landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal,
  };
  std::uint32_t restrict_flags = landlock::kRestrictSelfTsync;
  switch (abi) {
    case 1: attr.handled_access_fs &= ~landlock::kFsRefer; [[fallthrough]];
    case 2: attr.handled_access_fs &= ~landlock::kFsTruncate; [[fallthrough]];
    case 3: attr.handled_access_net = 0; [[fallthrough]];
    case 4: attr.handled_access_fs &= ~landlock::kFsIoctlDev; [[fallthrough]];
    case 5: attr.scoped = 0; [[fallthrough]];
    case 6:
    case 7: restrict_flags &= ~landlock::kRestrictSelfTsync; [[fallthrough]];
    case 8: attr.handled_access_fs &= ~landlock::kFsResolveUnix; break;
    default: break;
  }
  int ruleset = landlock::create_ruleset(&attr, sizeof attr, 0);
  if (ruleset < 0) return std::unexpected("cannot create the landlock ruleset: " + describe(errno));
  int restricted = landlock::restrict_self(ruleset, restrict_flags);
  int error = errno;
  ::close(ruleset);
  if (restricted != 0) return std::unexpected("cannot enforce the landlock ruleset: " + describe(error));
  return {};
}

// --- seccomp ------------------------------------------------------------------------------------

// Asking to install a filter from a null pointer fails with EFAULT where filters exist and with
// EINVAL where the kernel was built without them, and installs nothing either way.
std::expected<bool, std::string> seccomp_filters_supported() {
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) == 0) {
    return std::unexpected(std::string("the seccomp probe installed a filter, which cannot happen"));
  }
  if (errno == EFAULT) return true;
  if (errno == EINVAL) return false;
  return std::unexpected("cannot ask the kernel about seccomp: " + describe(errno));
}

#if defined(TANDRIL_SECCOMP_POLICY_TOOL)
}  // namespace

// The allow-list, compiled to the filter's program by sandbox/tools/seccomp_program.cpp when the
// program is built; `own_pid` is the placeholder that apply_seccomp replaces. Anything not named here fails with ENOSYS ("not implemented"), which libraries
// read as "use the older call" and which is true from the helper's point of view; the calls a
// plugin must never reach are named below with EPERM so that a refusal reads as one.
std::expected<void, std::string> add_seccomp_rules(scmp_filter_ctx ctx, std::uint32_t own_pid) {
  std::string failure;
  auto add = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    if (!failure.empty()) return;
    int result = seccomp_rule_add_array(ctx, action, call, static_cast<unsigned>(conditions.size()),
                                        conditions.size() ? conditions.begin() : nullptr);
    if (result < 0) {
      char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
      failure = "cannot add the seccomp rule for " + std::string(name ? name : std::to_string(call)) + ": " +
                describe(-result);
      std::free(name);
    }
  };
  const std::uint32_t allow = SCMP_ACT_ALLOW;
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);

  // A call of another architecture (x32 numbers, int 0x80) is never the helper's own: it ends the whole
  // process. libseccomp's default ends only the calling thread, which would leave the others running
  // and waiting for it (under the thread sanitizer, whose thread of its own kept such a child alive).
  if (int result = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); result < 0) {
    return std::unexpected("cannot set the seccomp action for other architectures: " + describe(-result));
  }

  // Standard input, output and error. Nothing that takes a path besides openat: the kernel checks
  // no Landlock right on stat and the like, so they would tell which files exist and how big they are.
  for (int call : {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(close), SCMP_SYS(poll),
                   SCMP_SYS(ppoll)}) {
    add(allow, call);
  }
  for (int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL}) {
    add(allow, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))});
  }
  // Whether a stream is a terminal; no other request, for a terminal takes requests that type into it.
  add(allow, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_EQ, TCGETS)});
  // Opening is left to Landlock, which refuses every path; answering here would hide its verdict.
  add(allow, SCMP_SYS(openat));
  // Memory, never executable: the engine has no compiler to machine code, so new executable pages
  // could only serve injected code.
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    add(allow, call, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    add(refuse, call, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  }
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk)}) add(allow, call);
  // Threads: clone only as a thread of this process. clone3 keeps its flags in memory, out of the
  // filter's sight, so it is left to the default answer, "not implemented", on which the C library
  // falls back to clone.
  add(allow, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  add(refuse, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
  for (int call : {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(gettid), SCMP_SYS(getpid),
                   SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(sched_yield)}) {
    add(allow, call);
  }
  // The C library sizes its memory arenas by the processors this process may use.
  add(allow, SCMP_SYS(sched_getaffinity), {SCMP_A0(SCMP_CMP_EQ, 0)});
  // Threads name themselves; naming another thread goes through /proc, which Landlock refuses.
  add(allow, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)});
  add(allow, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME)});
  // Signals: handlers and masks, and signals to this process only (abort raises one).
  for (int call : {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                   SCMP_SYS(restart_syscall)}) {
    add(allow, call);
  }
  add(allow, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, own_pid)});
  add(refuse, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_NE, own_pid)});
  // Clocks, sleeping and randomness.
  for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
                   SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(getrandom)}) {
    add(allow, call);
  }

  // Refused outright: new processes and programs, sockets of every family, other processes' memory
  // and signals, and the kernel facilities that widen what a process can reach.
  for (int call : {SCMP_SYS(fork),
                   SCMP_SYS(vfork),
                   SCMP_SYS(execve),
                   SCMP_SYS(execveat),
                   SCMP_SYS(socket),
                   SCMP_SYS(socketpair),
                   SCMP_SYS(ptrace),
                   SCMP_SYS(process_vm_readv),
                   SCMP_SYS(process_vm_writev),
                   SCMP_SYS(kill),
                   SCMP_SYS(tkill),
                   SCMP_SYS(rt_sigqueueinfo),
                   SCMP_SYS(rt_tgsigqueueinfo),
                   SCMP_SYS(pidfd_open),
                   SCMP_SYS(pidfd_getfd),
                   SCMP_SYS(pidfd_send_signal),
                   SCMP_SYS(kcmp),
                   SCMP_SYS(unshare),
                   SCMP_SYS(setns),
                   SCMP_SYS(io_uring_setup),
                   SCMP_SYS(bpf),
                   SCMP_SYS(perf_event_open),
                   SCMP_SYS(userfaultfd),
                   SCMP_SYS(memfd_create),
                   SCMP_SYS(pkey_mprotect)}) {
    add(refuse, call);
  }
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

#else

// The filter is the policy above compiled by libseccomp when the program is built, which spares every
// start building it. Only the helper's own process id is known at run time alone: the program
// compares with a placeholder, replaced here.
std::expected<void, std::string> apply_seccomp() {
  std::array<sock_filter, std::size(seccomp_program::kInstructions)> instructions;
  std::copy(std::begin(seccomp_program::kInstructions), std::end(seccomp_program::kInstructions), instructions.begin());
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  for (sock_filter& instruction : instructions) {
    if (instruction.code == (BPF_JMP | BPF_JEQ | BPF_K) && instruction.k == seccomp_program::kOwnPidPlaceholder)
      instruction.k = own_pid;
  }
  sock_fprog program{static_cast<unsigned short>(instructions.size()), instructions.data()};
  // The whole process is bound, whatever threads it may already have; a kernel without thread
  // synchronisation or without the seccomp call takes the filter for this thread alone.
  long loaded = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
  if (loaded < 0 && (errno == EINVAL || errno == ENOSYS))
    loaded = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
  if (loaded > 0) {
    return std::unexpected("cannot load the seccomp filter: thread " + std::to_string(loaded) + " cannot take it");
  }
  if (loaded < 0) return std::unexpected("cannot load the seccomp filter: " + describe(errno));
  return {};
}

// --- Preparation --------------------------------------------------------------------------------

// Landlock binds only the calling thread and the threads it starts later (before ABI 8), so a
// thread that already runs would stay free. Zero means the count could not be read.
int running_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// What the process would otherwise read from disk later is read now, while it still can.
void load_what_is_read_later() {
  // The time zone: the C library reads it on first use and keeps it.
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  // The processor count, which the C library reads from /sys when it first limits its memory
  // arenas: the limit it would compute (eight arenas per processor on 64-bit systems) is set now.
  if (int processors = ::get_nprocs(); processors > 0) {
    ::mallopt(M_ARENA_MAX, processors * (sizeof(long) == 4 ? 2 : 8));
  }
}

// Landlock and seccomp judge new access only: a descriptor inherited from the parent would stay
// fully usable. The helper talks through standard input, output and error alone.
std::expected<void, std::string> close_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return {};
  if (errno != ENOSYS) return std::unexpected("cannot close inherited descriptors: " + describe(errno));
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
  return {};
}

// Checking tools that need exactly what the sandbox refuses: they get no sandbox and say why. Neither
// can be switched on in a shipped program: one is chosen when the program is built, the other is
// detected by an instruction that only valgrind's own processor answers.
std::optional<std::string> checking_tool_in_the_way() {
#if defined(__SANITIZE_ADDRESS__)
  return "this build carries the address sanitizer, whose leak check at exit traces the process";
#endif
  if (TANDRIL_RUNNING_ON_VALGRIND()) return "the helper runs under valgrind, which makes executable memory";
  return std::nullopt;
}

}  // namespace

SandboxOutcome apply_sandbox() {
  if (auto tool = checking_tool_in_the_way()) return SandboxUnavailable{*tool};
  auto landlock = landlock_support();
  if (!landlock) return SandboxFailed{landlock.error()};
  auto seccomp = seccomp_filters_supported();
  if (!seccomp) return SandboxFailed{seccomp.error()};
  if (landlock->abi == 0 && !*seccomp) {
    return SandboxUnavailable{landlock->missing_why + ", and it has no seccomp filters"};
  }

#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer runs a thread of its own
  if (landlock->abi < 8) {
    if (int threads = running_threads(); threads > 1) {
      return SandboxFailed{"the sandbox must be applied before any thread starts, but " + std::to_string(threads) +
                           " threads run"};
    }
  }
#endif

  load_what_is_read_later();
  if (auto closed = close_inherited_descriptors(); !closed) return SandboxFailed{closed.error()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return SandboxFailed{"cannot forbid gaining privileges: " + describe(errno)};
  }
  // Landlock first: the seccomp filter refuses the calls that set Landlock up.
  if (landlock->abi > 0) {
    if (auto applied = apply_landlock(landlock->abi); !applied) return SandboxFailed{applied.error()};
  }
  if (*seccomp) {
    if (auto applied = apply_seccomp(); !applied) return SandboxFailed{applied.error()};
  }
  // Half a sandbox is still applied, but it is not the sandbox the helper promises.
  if (landlock->abi == 0) {
    return SandboxUnavailable{landlock->missing_why + ", so only the system-call filter is in force"};
  }
  if (!*seccomp) {
    return SandboxUnavailable{"the kernel has no seccomp filters, so only landlock is in force"};
  }
  return SandboxApplied{};
}

#endif  // the build-time tool takes only the seccomp policy

}  // namespace tandril

#else  // not Linux

namespace tandril {

SandboxOutcome apply_sandbox() {
#if defined(_WIN32)
  return SandboxUnavailable{"windows has no plugin sandbox yet"};
#elif defined(__APPLE__)
  return SandboxUnavailable{"macos has no plugin sandbox yet"};
#else
  return SandboxUnavailable{"this system has no plugin sandbox yet"};
#endif
}

}  // namespace tandril

#endif
