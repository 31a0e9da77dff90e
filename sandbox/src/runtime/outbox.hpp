// How a plugin runtime's messages leave it: the callback it is created with.
#pragma once
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tandril {

// Takes one JSON-RPC message text and queues it as a message frame under the plugin's key. When
// the frames it queues wait for another thread to write them, `queued` counts their bytes until
// they are written or dropped, and the runtime counts them against the plugin's memory ceiling: a
// plugin that talks faster than the kernel reads is stopped like one that allocates too much.
class Outbox {
 public:
  Outbox() = default;
  template <typename Send>
  requires std::invocable<Send&, std::string> Outbox(Send send,
                                                     std::shared_ptr<const std::atomic<std::uint64_t>> queued = nullptr)
      : send_(std::move(send)), queued_(std::move(queued)) {}

  void operator()(std::string text) const { send_(std::move(text)); }
  // Null when frames are not held (they are written at once).
  const std::atomic<std::uint64_t>* queued() const { return queued_.get(); }

 private:
  std::function<void(std::string text)> send_;
  std::shared_ptr<const std::atomic<std::uint64_t>> queued_;
};

}  // namespace tandril
