// The platform sandbox, applied once before any plugin or agent code runs.
#pragma once
#include <string>
#include <variant>

namespace tandril {

struct SandboxApplied {};
struct SandboxUnavailable {
  std::string reason;  // one sentence, such as "windows has no plugin sandbox yet"
};
struct SandboxFailed {
  std::string error;
};
using SandboxOutcome = std::variant<SandboxApplied, SandboxUnavailable, SandboxFailed>;

SandboxOutcome apply_sandbox();

}  // namespace tandril

#if defined(TANDRIL_SECCOMP_POLICY_TOOL)
#include <seccomp.h>

#include <cstdint>
#include <expected>

namespace tandril {

// The seccomp policy, for the tool that compiles it when the program is built.
std::expected<void, std::string> add_seccomp_rules(scmp_filter_ctx ctx, std::uint32_t own_pid);

}  // namespace tandril
#endif
