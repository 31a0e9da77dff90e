// The plugin runtime as its plugin thread drives it. The runtime knows no thread and no dispatcher:
// it is handed an outbox and is driven by calls, all on the one thread that created it.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"
#include "runtime/outbox.hpp"

namespace tandril {

struct RuntimeStop {
  StopReason reason;
  std::string message;
};

// An unload ends the plugin for good, or makes way for its new code in the same runtime.
enum class Unloading { for_good, for_reload };

class PluginRuntime {
 public:
  using Clock = std::chrono::steady_clock;

  static std::expected<std::unique_ptr<PluginRuntime>, std::string> create(std::string plugin, Outbox outbox);
  // The same with another text as the module "tandril", for tests that drive the runtime with a glue
  // of their own. The text must outlive the runtime.
  static std::expected<std::unique_ptr<PluginRuntime>, std::string> create_with_glue(std::string plugin, Outbox outbox,
                                                                                     std::string_view glue_text);

  virtual ~PluginRuntime() = default;
  // Returns the load's error sentence, or nothing when the plugin is loaded.
  virtual std::optional<std::string> load(LoadSpec spec) = 0;
  virtual std::optional<Clock::time_point> next_deadline() = 0;
  virtual void deliver_message(std::string_view text) = 0;
  // The same message with its envelope already read apart (see MessageDigest); by default read whole.
  virtual void deliver_digested(std::string_view text, const MessageDigest& digest) {
    (void)digest;
    deliver_message(text);
  }
  virtual void deliver_app_state(std::string_view state) = 0;
  virtual void unload(Unloading unloading) = 0;
  virtual void tick() = 0;
  // Set once the runtime has stopped for good on its own.
  virtual std::optional<RuntimeStop> stop() = 0;
};

}  // namespace tandril
