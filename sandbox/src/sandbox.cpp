#include "sandbox.hpp"

namespace tandril {

SandboxOutcome apply_sandbox() {
  return SandboxUnavailable{"the linux sandbox is not built yet"};
}

}  // namespace tandril
