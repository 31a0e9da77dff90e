#include "helper.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "error_line.hpp"
#include "frame.hpp"
#include "queue.hpp"

namespace tandril {
namespace {

constexpr std::size_t kPluginStackBytes = 8u * 1024 * 1024;

// A finished frame on its way to the writer. A plugin's message frame keeps its bytes on that
// plugin's count of queued bytes (which the plugin's runtime counts against its memory ceiling, see
// Outbox) until the writer is done with it, written or dropped.
class QueuedFrame {
 public:
  // The helper's own frames (hello, loaded, stopped) count on no plugin.
  QueuedFrame(Payload payload) : payload_(std::move(payload)) {}
  QueuedFrame(Payload payload, std::shared_ptr<std::atomic<std::uint64_t>> counted)
      : payload_(std::move(payload)), counted_(std::move(counted)), bytes_(payload_.size()) {
    counted_->fetch_add(bytes_, std::memory_order_relaxed);
  }
  QueuedFrame(QueuedFrame&&) noexcept = default;
  QueuedFrame& operator=(QueuedFrame&&) = delete;
  ~QueuedFrame() {
    if (counted_) counted_->fetch_sub(bytes_, std::memory_order_relaxed);
  }
  Payload& payload() { return payload_; }

 private:
  Payload payload_;
  std::shared_ptr<std::atomic<std::uint64_t>> counted_;
  std::uint64_t bytes_ = 0;
};

using WriterQueue = Queue<QueuedFrame>;
using PluginQueue = Queue<ToPlugin>;

// A sending end of the writer queue; the writer finishes once every end is gone. A closed writer
// discards what is sent to it: the host can no longer be written to.
using WriterEnd = QueueSender<QueuedFrame>;
// The dispatcher's sending end of one plugin thread's queue.
using PluginEnd = QueueSender<ToPlugin>;

using Clock = std::chrono::steady_clock;

// Counts the threads of one kind still running, so that the end of plugin mode can wait for all of them
// (unloaded plugins and ones that ended on their own included) until a deadline.
class RunningThreads {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    none_left_.notify_all();
  }
  // True when none is left running by `deadline`.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return none_left_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  int running_ = 0;
};

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  // Counts the thread as running until its body and everything the body holds are gone.
  std::shared_ptr<RunningThreads> counted;
};

// Starts a named thread with the given stack size; the name is cut to what the platform allows.
// The thread names itself: naming another thread goes through /proc, which the sandbox closes.
// Threads are started detached, so that a stack is given back the moment its thread ends, and are
// waited for through their count, which has a deadline (a join with one is a call that the thread
// sanitizer does not know, so it would see every such thread as never joined).
std::expected<void, std::string> start_thread(ThreadStart start, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stack_bytes) pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  start.name = start.name.substr(0, 15);
  std::shared_ptr<RunningThreads> counted = start.counted;
  counted->started();
  auto* owned = new ThreadStart(std::move(start));
  pthread_t thread;
  int failed = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::shared_ptr<RunningThreads> counted;
        {
          std::unique_ptr<ThreadStart> run(static_cast<ThreadStart*>(argument));
          pthread_setname_np(pthread_self(), run->name.c_str());
          counted = std::move(run->counted);
          run->body();
        }
        counted->ended();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attributes);
  if (failed) {
    delete owned;
    counted->ended();
    return std::unexpected(std::string(std::strerror(failed)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The plugin thread

enum class Ending {
  asked,      // unload for good, shutdown or a closed queue: the thread is done
  on_its_own  // failed create, a stop or a fault: the thread may still owe a queued load an answer
};

class PluginThread {
 public:
  PluginThread(std::shared_ptr<PluginQueue> queue, WriterEnd writer, RuntimeFactory factory)
      : queue_(std::move(queue)), writer_(std::move(writer)), factory_(std::move(factory)) {}

  void run(LoadSpec first) {
    key_ = first.plugin;
    std::optional<LoadSpec> load = std::move(first);
    while (load) {
      if (serve_guarded(std::move(*load)) == Ending::asked) return;
      load = take_queued_load();
    }
  }

 private:
  Ending serve_guarded(LoadSpec spec) {
    try {
      return serve(std::move(spec));
    } catch (const std::exception& fault) {
      report_crash(fault.what());
    } catch (...) {
      report_crash("the runtime panicked");
    }
    return Ending::on_its_own;
  }

  void report_crash(const std::string& what) {
    send(stopped_frame(key_, StopReason::crashed, key_ + " crashed: " + what));
    hand_over();
  }

  // Every frame of this thread is held here until the messages already queued for the plugin are
  // handled, then handed to the writer in one go: a burst of requests costs one wake-up of the writer
  // and one write, not one of each per answer. Held frames stay counted on the plugin (see Outbox);
  // none is held longer than kLongestHold while messages keep coming.
  static constexpr auto kLongestHold = std::chrono::milliseconds(2);

  void send(QueuedFrame frame) {
    if (held_.empty()) held_since_ = Clock::now();
    held_.push_back(std::move(frame));
  }

  void hand_over() { writer_.send_all(held_); }

  // After a message: the held frames leave once nothing more is queued, or once they have waited long enough.
  void hand_over_when_idle() {
    if (held_.empty()) return;
    if (queue_->empty() || Clock::now() - held_since_ >= kLongestHold) hand_over();
  }

  Ending serve(LoadSpec spec) {
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    Outbox outbox([this, queued](std::string text) { send(QueuedFrame(message_frame(key_, text), queued)); }, queued);
    auto created = factory_(key_, std::move(outbox));
    if (!created) {
      send(loaded_frame(key_, created.error()));
      hand_over();
      return Ending::on_its_own;
    }
    std::unique_ptr<PluginRuntime> runtime = std::move(*created);
    send(loaded_frame(key_, runtime->load(std::move(spec))));
    hand_over();
    while (!runtime->stop()) {
      auto woken = queue_->receive(runtime->next_deadline());
      const bool ended =
          std::holds_alternative<QueueClosed>(woken) ||
          (std::holds_alternative<ToPlugin>(woken) && !handle(*runtime, std::move(std::get<ToPlugin>(woken))));
      if (ended) {
        hand_over();
        return Ending::asked;
      }
      runtime->tick();
      hand_over_when_idle();
    }
    auto stop = *runtime->stop();
    send(stopped_frame(key_, stop.reason, stop.message));
    hand_over();
    return Ending::on_its_own;
  }

  // Returns false when the message ends the thread.
  bool handle(PluginRuntime& runtime, ToPlugin message) {
    using namespace to_plugin;
    if (auto* load = std::get_if<Load>(&message)) {
      send(loaded_frame(key_, runtime.load(std::move(load->spec))));
    } else if (auto* unload = std::get_if<Unload>(&message)) {
      runtime.unload(unload->reloading ? Unloading::for_reload : Unloading::for_good);
      if (!unload->reloading) return false;
    } else if (std::holds_alternative<Shutdown>(message)) {
      runtime.unload(Unloading::for_good);
      return false;
    } else if (auto* text = std::get_if<Message>(&message)) {
      if (text->digest) runtime.deliver_digested(text->text, *text->digest);
      else runtime.deliver_message(text->text);
    } else if (auto* state = std::get_if<AppState>(&message)) {
      runtime.deliver_app_state(state->state);
    }
    return true;
  }

  // After the runtime ended on its own, the queue is closed unless a load waits in it; that load is
  // served by a fresh runtime, as a new thread would serve it. What came before it was meant for the
  // runtime that ended and is dropped with it.
  std::optional<LoadSpec> take_queued_load() {
    auto is_load = [](const ToPlugin& item) { return std::holds_alternative<to_plugin::Load>(item); };
    if (queue_->close_unless(is_load)) return std::nullopt;
    while (true) {
      auto woken = queue_->receive();
      auto* item = std::get_if<ToPlugin>(&woken);
      if (!item) return std::nullopt;
      if (auto* load = std::get_if<to_plugin::Load>(item)) return std::move(load->spec);
    }
  }

  std::shared_ptr<PluginQueue> queue_;
  WriterEnd writer_;
  RuntimeFactory factory_;
  std::string key_;
  std::vector<QueuedFrame> held_;
  Clock::time_point held_since_;
};

// ---------------------------------------------------------------------------------------------
// The writer thread

void run_writer(WriterQueue& queue, int output_fd);

// The thread that writes every frame after hello, started when the first of them may be queued: a
// helper whose input ends before any load never starts it.
class WriterThread {
 public:
  WriterThread(std::shared_ptr<WriterQueue> queue, int output_fd) : queue_(std::move(queue)), output_fd_(output_fd) {}

  // True once the thread runs; false (and `failure` set) when it cannot be started.
  bool start() {
    if (started_) return true;
    if (failure_) return false;
    auto started = start_thread({"writer", [queue = queue_, fd = output_fd_] { run_writer(*queue, fd); }, running_}, 0);
    if (!started) {
      failure_ = "cannot start the writer thread: " + started.error();
      return false;
    }
    started_ = true;
    return true;
  }

  const std::optional<std::string>& failure() const { return failure_; }

  // Waits for the thread, if it was started, until `deadline`; true when it is not running.
  bool wait_until(Clock::time_point deadline) { return running_->wait_until(deadline); }

 private:
  std::shared_ptr<WriterQueue> queue_;
  int output_fd_;
  std::shared_ptr<RunningThreads> running_ = std::make_shared<RunningThreads>();
  bool started_ = false;
  std::optional<std::string> failure_;
};

// ---------------------------------------------------------------------------------------------
// The dispatcher

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<WriterQueue> writer_queue, WriterThread& writer_thread,
             std::optional<std::string> plugin_folder, RuntimeFactory factory)
      : writer_queue_(std::move(writer_queue)),
        writer_(writer_queue_),
        writer_thread_(writer_thread),
        plugin_folder_(std::move(plugin_folder)),
        factory_(std::move(factory)) {}

  // Reads and routes frames until the input ends, fails or asks for shutdown.
  std::expected<void, std::string> read_loop(int input_fd) {
    FrameInput input(input_fd);
    while (true) {
      auto frame = read_frame(input);
      if (!frame) return std::unexpected(frame.error());
      if (std::holds_alternative<EndOfInput>(*frame)) return {};
      ToHelper classified = parse_to_helper(std::get<Payload>(*frame));
      if (auto* bad = std::get_if<BadFrame>(&classified)) {
        report_error(bad->reason);
      } else if (auto* message = std::get_if<MessageFrame>(&classified)) {
        route_message(std::move(*message));
      } else if (!handle_control(std::move(std::get<Control>(classified)))) {
        return {};
      }
      if (auto failed = writer_thread_.failure()) return std::unexpected(*failed);
    }
  }

  // Asks every plugin to end and waits for every plugin thread, unloaded ones included, until
  // `deadline`. True when none is left running.
  bool shut_down(Clock::time_point deadline) {
    for (auto& [key, plugin] : table_) (void)plugin.send(to_plugin::Shutdown{});
    table_.clear();
    return running_->wait_until(deadline);
  }

 private:
  // Returns false on shutdown.
  bool handle_control(Control control) {
    if (auto* load = std::get_if<control::Load>(&control)) {
      handle_load(std::move(load->spec));
    } else if (auto* unload = std::get_if<control::Unload>(&control)) {
      handle_unload(*unload);
    } else if (auto* state = std::get_if<control::AppState>(&control)) {
      for (auto& [key, plugin] : table_) (void)plugin.send(to_plugin::AppState{state->state});
    } else {
      return false;
    }
    return true;
  }

  void route_message(MessageFrame message) {
    auto found = table_.find(message.plugin);
    if (found == table_.end()) return;
    if (found->second.send(to_plugin::Message{std::move(message.text), message.digest})) forget(found);
  }

  void handle_unload(const control::Unload& unload) {
    auto found = table_.find(unload.plugin);
    if (found == table_.end()) return;
    (void)found->second.send(to_plugin::Unload{unload.reloading});
    if (!unload.reloading) table_.erase(found);
  }

  void handle_load(LoadSpec spec) {
    // Every frame after hello, a plugin's included, leaves through the writer thread.
    if (!writer_thread_.start()) return;
    if (plugin_folder_ && spec.plugin != *plugin_folder_) {
      writer_.send(loaded_frame(spec.plugin, "this helper runs only the plugin " + *plugin_folder_));
      return;
    }
    if (auto found = table_.find(spec.plugin); found != table_.end()) {
      auto returned = found->second.send(to_plugin::Load{std::move(spec)});
      if (!returned) return;
      spec = std::move(std::get<to_plugin::Load>(*returned).spec);
      forget(found);
    }
    start_plugin(std::move(spec));
  }

  void start_plugin(LoadSpec spec) {
    auto queue = std::make_shared<PluginQueue>();
    // The end exists before the thread starts, so the thread cannot find its queue without senders.
    PluginEnd end(queue);
    std::string key = spec.plugin;
    auto body = [queue, writer = writer_, factory = factory_, spec = std::move(spec)]() mutable {
      PluginThread(queue, std::move(writer), std::move(factory)).run(std::move(spec));
    };
    auto thread = start_thread({"plugin " + key, std::move(body), running_}, kPluginStackBytes);
    if (!thread) {
      writer_.send(loaded_frame(key, "cannot start a thread for the plugin: " + thread.error()));
      return;
    }
    table_.emplace(std::move(key), std::move(end));
  }

  // A plugin whose thread has ended on its own leaves the table.
  void forget(std::unordered_map<std::string, PluginEnd>::iterator entry) { table_.erase(entry); }

  std::shared_ptr<WriterQueue> writer_queue_;
  WriterEnd writer_;
  WriterThread& writer_thread_;
  std::optional<std::string> plugin_folder_;
  RuntimeFactory factory_;
  // Plugin threads run detached; the table keeps only the sending end of each one's queue.
  std::unordered_map<std::string, PluginEnd> table_;
  std::shared_ptr<RunningThreads> running_ = std::make_shared<RunningThreads>();
};

// Takes everything queued at each wake-up and writes it in one go: under load, many frames leave in
// one system call, and a lone frame still leaves at once.
//
// Once a backlog of at least kTrimAfterBytes has been written and the queue is empty, the pages the
// allocator kept from it are handed back to the system: a flood of frames would otherwise stay
// resident for the rest of the helper's life.
constexpr std::size_t kTrimAfterBytes = 16u * 1024 * 1024;

void run_writer(WriterQueue& queue, int output_fd) {
  std::size_t written_since_trim = 0;
  while (true) {
    auto next = queue.receive_all();
    auto* batch = std::get_if<std::deque<QueuedFrame>>(&next);
    if (!batch) return;
    // The frames stay in the batch, and on their plugins' counts, until they are written.
    std::vector<Payload> payloads;
    payloads.reserve(batch->size());
    for (QueuedFrame& frame : *batch) payloads.push_back(std::move(frame.payload()));
    if (auto written = write_frames(output_fd, payloads); !written) {
      report_error("cannot write to the host: " + written.error());
      queue.close();
      return;
    }
    for (const Payload& payload : payloads) written_since_trim += payload.size();
    payloads = {};
    batch->clear();
    if (written_since_trim >= kTrimAfterBytes && queue.empty()) {
      malloc_trim(0);
      written_since_trim = 0;
    }
  }
}

}  // namespace

HelperEnd run_helper(int input_fd, int output_fd, const std::optional<std::string>& plugin_folder, bool sandboxed,
                     RuntimeFactory factory) {
  auto writer_queue = std::make_shared<WriterQueue>();
  WriterThread writer(writer_queue, output_fd);
  HelperEnd end;
  bool plugins_ended = false;
  Clock::time_point plugins_deadline;
  {
    // The hello frame is written here, before anything else can be queued; the writer thread starts
    // with the first load. The dispatcher's sending end exists before the writer starts, so the writer
    // cannot see a queue with no senders and finish early.
    if (auto written = write_frame(output_fd, hello_frame(Hello{sandboxed, platform_name(), kVersion})); !written) {
      report_error("cannot write to the host: " + written.error());
      writer_queue->close();
    }
    Dispatcher dispatcher(writer_queue, writer, plugin_folder, std::move(factory));
    end.result = dispatcher.read_loop(input_fd);
    plugins_deadline = Clock::now() + kPluginEndBound;
    plugins_ended = dispatcher.shut_down(plugins_deadline);
  }
  if (!plugins_ended) {
    report_error("a plugin thread did not end within " + std::to_string(kPluginEndBound.count()) +
                 " seconds; plugin mode ends without it");
    // What a thread left behind would still send is discarded; what is queued is written out.
    writer_queue->refuse_senders();
  }
  const bool writer_ended = writer.wait_until(plugins_deadline + kWriterEndBound);
  end.threads_left = !plugins_ended || !writer_ended;
  return end;
}

}  // namespace tandril
