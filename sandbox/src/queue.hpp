// An unbounded first-in-first-out queue with many senders and one receiver. Senders never block.
// The receiver can wait until an instant, and can close the queue in one step with looking at what
// is left in it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tandril {

struct QueueClosed {};
struct QueueTimedOut {};

template <typename T>
class QueueSender;

template <typename T>
class Queue {
 public:
  using Clock = std::chrono::steady_clock;

  // Gives the item back when the receiver has closed the queue.
  std::optional<T> send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_ || senders_refused_) return std::optional<T>(std::move(item));
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return std::nullopt;
  }

  // Sends every item of `items` under one lock and with one wake-up; the items are gone either way
  // (a closed queue drops them).
  template <typename Items>
  void send_all(Items& items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_closed_ && !senders_refused_) {
        for (auto& item : items) items_.push_back(std::move(item));
      }
    }
    items.clear();
    ready_.notify_one();
  }

  std::variant<T, QueueClosed, QueueTimedOut> receive(std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || senders_ <= 0 || senders_refused_; };
    if (until) {
      if (!ready_.wait_until(lock, *until, ready)) return QueueTimedOut{};
    } else {
      ready_.wait(lock, ready);
    }
    if (items_.empty()) return QueueClosed{};
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Like receive without a deadline, but takes every queued item at once.
  std::variant<std::deque<T>, QueueClosed> receive_all() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || senders_ <= 0 || senders_refused_; });
    if (items_.empty()) return QueueClosed{};
    return std::exchange(items_, {});
  }

  // Closes the receiving side unless an item that `keep_open` accepts is still queued; then it stays
  // open so the receiver can take that item. Checking and closing under one lock means a sender either
  // finds the queue closed or has its item taken: nothing sent is silently lost.
  template <typename Pred>
  bool close_unless(Pred keep_open) {
    std::lock_guard lock(mutex_);
    for (const T& item : items_) {
      if (keep_open(item)) return false;
    }
    receiver_closed_ = true;
    items_.clear();
    return true;
  }

  void close() {
    close_unless([](const T&) { return false; });
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  // Refuses every later send, and lets the receiver take what is queued and then find the queue
  // closed, whether or not senders are left.
  void refuse_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_refused_ = true;
    }
    ready_.notify_all();
  }

 private:
  // Senders are counted by their QueueSender handles: once every handle is gone and the queue is
  // empty, receive says closed.
  friend class QueueSender<T>;
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  int senders_ = 0;
  bool receiver_closed_ = false;
  bool senders_refused_ = false;
};

// A counted sending end of a queue: a copy is one more sender, and the receiver finds the queue
// closed once every end is gone and nothing is left in it.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  QueueSender(const QueueSender& other) : QueueSender(other.queue_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    if (queue_) queue_->drop_sender();
  }

  // Gives the item back when the receiver has closed the queue. The item is made once, in place.
  template <typename Item>
  std::optional<T> send(Item&& item) const {
    return queue_->send(T(std::forward<Item>(item)));
  }
  template <typename Items>
  void send_all(Items& items) const {
    queue_->send_all(items);
  }

 private:
  std::shared_ptr<Queue<T>> queue_;
};

}  // namespace tandril
