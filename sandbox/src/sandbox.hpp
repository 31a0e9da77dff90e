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
