// The dispatcher and the plugin-thread envelope, with a test double in place of the runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "frame.hpp"
#include "helper.hpp"

using namespace tandril;

namespace {

// Released by a test to let a runtime stuck in "hang" go on. Never destroyed: the helper leaves the
// stuck thread behind by design, and that thread may still be inside `wait` while the program exits.
struct Hang {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};
Hang& hang = *new Hang;

// Behaves by the load's entry and by message texts: "stop" stops with reason busy after a pause
// (long enough for the dispatcher to queue more work meanwhile), "fault" throws, "echo" answers,
// "hang" blocks until the test releases it.
class FakeRuntime : public PluginRuntime {
 public:
  explicit FakeRuntime(Outbox outbox) : outbox_(std::move(outbox)) {}
  std::optional<std::string> load(LoadSpec spec) override {
    if (spec.entry == "fault") throw std::runtime_error("broken invariant");
    ++loads_;
    if (spec.entry == "bad") return "the entry is bad";
    return std::nullopt;
  }
  std::optional<Clock::time_point> next_deadline() override { return std::nullopt; }
  void deliver_message(std::string_view text) override {
    if (text == "\"fault\"") throw std::runtime_error("a fault in a message");
    if (text == "\"stop\"") stopping_ = true;
    if (text == "\"echo\"") outbox_("{\"loads\":" + std::to_string(loads_) + "}");
    if (text == "\"hang\"") hang.released.wait();
  }
  void deliver_app_state(std::string_view state) override { outbox_(std::string(state)); }
  void unload(Unloading) override {}
  void tick() override {}
  std::optional<RuntimeStop> stop() override {
    if (!stopping_) return std::nullopt;
    if (!paused_) {
      paused_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return RuntimeStop{StopReason::busy, "too busy"};
  }

 private:
  Outbox outbox_;
  int loads_ = 0;
  bool stopping_ = false;
  bool paused_ = false;
};

std::string load_text(const std::string& plugin, const std::string& entry = "main.js") {
  return R"({"control":"load","plugin":")" + plugin + R"(","id":"i","entry":")" + entry +
         R"(","files":{},"viewBase":1})";
}
std::string message_text(const std::string& plugin, const std::string& text) {
  return R"({"plugin":")" + plugin + R"(","message":)" + text + "}";
}

// Runs plugin mode over pipes; the test writes payloads and reads the frames written back.
class HelperRun {
 public:
  explicit HelperRun(std::optional<std::string> folder = std::nullopt) {
    EXPECT_EQ(pipe(input_), 0);
    EXPECT_EQ(pipe(output_), 0);
    result_ = std::async(std::launch::async, [this, folder] {
      HelperEnd end =
          run_helper(input_[0], output_[1], folder, false,
                     [](std::string, Outbox outbox) -> std::expected<std::unique_ptr<PluginRuntime>, std::string> {
                       return std::make_unique<FakeRuntime>(std::move(outbox));
                     });
      close(output_[1]);
      return end;
    });
  }
  ~HelperRun() {
    close_input();
    if (result_.valid()) result_.wait();
    close(input_[0]);
    close(output_[0]);
  }
  void send(const std::string& payload) {
    auto frame = *encode_frame(payload);
    ASSERT_EQ(write(input_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  void close_input() {
    if (input_[1] >= 0) close(input_[1]);
    input_[1] = -1;
  }
  // Every frame the helper wrote, once it has ended.
  std::vector<std::string> finish(bool threads_left = false) {
    close_input();
    HelperEnd end = result_.get();
    EXPECT_TRUE(end.result);
    EXPECT_EQ(end.threads_left, threads_left);
    std::vector<std::string> frames;
    while (true) {
      auto frame = read_frame(output_[0]);
      if (!frame || std::holds_alternative<EndOfInput>(*frame)) break;
      frames.push_back(std::get<Payload>(*frame));
    }
    return frames;
  }

 private:
  int input_[2];
  int output_[2];
  std::future<HelperEnd> result_;
};

int count(const std::vector<std::string>& frames, const std::string& frame) {
  return static_cast<int>(std::count(frames.begin(), frames.end(), frame));
}

}  // namespace

TEST(Helper, HelloFirstAndLoadsAnswered) {
  HelperRun run;
  run.send(load_text("a"));
  run.send(load_text("b", "bad"));
  run.send(message_text("a", "\"echo\""));
  auto frames = run.finish();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            std::string(R"({"hello":{"sandboxed":false,"platform":"linux","version":")") + kVersion + R"("}})");
  EXPECT_EQ(count(frames, R"({"loaded":"a","error":null})"), 1);
  EXPECT_EQ(count(frames, R"({"loaded":"b","error":"the entry is bad"})"), 1);
  EXPECT_EQ(count(frames, R"({"plugin":"a","message":{"loads":1}})"), 1);
}

TEST(Helper, ReloadKeepsTheThreadAndShutdownWritesNoStop) {
  HelperRun run;
  run.send(load_text("a"));
  run.send(R"({"control":"unload","plugin":"a","reloading":true})");
  run.send(load_text("a"));
  run.send(message_text("a", "\"echo\""));
  run.send(load_text("b"));
  run.send(R"({"control":"app_state","state":{"x":1}})");
  run.send(R"({"control":"shutdown"})");
  auto frames = run.finish();
  EXPECT_EQ(count(frames, R"({"loaded":"a","error":null})"), 2);
  EXPECT_EQ(count(frames, R"({"plugin":"a","message":{"loads":2}})"), 1);
  EXPECT_EQ(count(frames, R"({"plugin":"b","message":{"x":1}})"), 1);
  for (const auto& frame : frames) EXPECT_EQ(frame.find("stopped"), std::string::npos) << frame;
}

TEST(Helper, FaultsBecomeCrashedStopsAndTheHelperGoesOn) {
  HelperRun run;
  run.send(load_text("a", "fault"));
  run.send(load_text("b"));
  run.send(message_text("b", "\"fault\""));
  run.send(load_text("c"));
  run.send(message_text("c", "\"echo\""));
  auto frames = run.finish();
  EXPECT_EQ(count(frames, R"({"stopped":"a","reason":"crashed","message":"a crashed: broken invariant"})"), 1);
  EXPECT_EQ(count(frames, R"({"stopped":"b","reason":"crashed","message":"b crashed: a fault in a message"})"), 1);
  EXPECT_EQ(count(frames, R"({"plugin":"c","message":{"loads":1}})"), 1);
}

// A load queued while the stopped plugin's thread is still alive gets exactly one loaded frame.
TEST(Helper, LoadQueuedDuringAStopIsAnswered) {
  HelperRun run;
  run.send(load_text("a"));
  run.send(message_text("a", "\"stop\""));
  run.send(load_text("a"));
  run.send(message_text("a", "\"echo\""));
  auto frames = run.finish();
  EXPECT_EQ(count(frames, R"({"stopped":"a","reason":"busy","message":"too busy"})"), 1);
  EXPECT_EQ(count(frames, R"({"loaded":"a","error":null})"), 2);
  EXPECT_EQ(count(frames, R"({"plugin":"a","message":{"loads":1}})"), 1);
}

TEST(Helper, LoadAfterAStopStartsANewThread) {
  HelperRun run;
  run.send(load_text("a"));
  run.send(message_text("a", "\"stop\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  run.send(message_text("a", "\"echo\""));  // finds the queue closed: the plugin leaves the table
  run.send(R"({"control":"unload","plugin":"a"})");
  run.send(load_text("a"));
  run.send(message_text("a", "\"echo\""));
  auto frames = run.finish();
  EXPECT_EQ(count(frames, R"({"loaded":"a","error":null})"), 2);
  EXPECT_EQ(count(frames, R"({"plugin":"a","message":{"loads":1}})"), 1);
}

TEST(Helper, PluginGroupRefusesOtherPlugins) {
  HelperRun run("a");
  run.send(load_text("b"));
  run.send(load_text("a"));
  auto frames = run.finish();
  EXPECT_EQ(count(frames, R"({"loaded":"b","error":"this helper runs only the plugin a"})"), 1);
  EXPECT_EQ(count(frames, R"({"loaded":"a","error":null})"), 1);
}

// A plugin thread that never ends keeps neither the helper nor the frames of the others waiting.
TEST(Helper, EndOfInputWaitsForAStuckPluginOnlyUntilTheBound) {
  HelperRun run;
  run.send(load_text("a"));
  run.send(load_text("b"));
  run.send(message_text("a", "\"hang\""));
  run.send(message_text("b", "\"echo\""));
  auto frames = run.finish(true);
  EXPECT_EQ(count(frames, R"({"loaded":"a","error":null})"), 1);
  EXPECT_EQ(count(frames, R"({"plugin":"b","message":{"loads":1}})"), 1);
  hang.release.set_value();  // the stuck thread ends on its own, its frames discarded
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
