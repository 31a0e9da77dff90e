// The plugin runtime driven the way its plugin thread drives it, with a small glue of the tests' own
// in place of the real one, so that what the runtime decides (limits, ticks, flushes, announcements,
// reloads, texts) is seen without the real glue's behaviour in between.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tandril {
namespace {

using namespace std::chrono_literals;

// The natives are taken off the global object, as the real glue does, and handed to the plugin
// through the exported `test` object, together with the tables the glue's entry points consult.
constexpr char kTestGlue[] = R"js(
const native = {};
for (const name of ["__send", "__mark_dirty", "__changed", "__timer_set", "__timer_clear", "__now",
                    "__utf8_encode", "__utf8_decode", "__b64_encode", "__b64_decode", "__random_bytes"]) {
  native[name.slice(2)] = globalThis[name];
  delete globalThis[name];
}
const send = (value) => native.send(JSON.stringify(value));
export const test = { native, send, views: new Map(), timers: new Map(), settled: true, lists: {} };
globalThis.__glue = {
  configure(json) { native.send(json) },
  appState(json) { send({ appState: json }) },
  activate(ns) { ns.activate(test) },
  settingsView(ns) { send({ settingsView: typeof ns.render }) },
  message(json) { return test.onMessage ? test.onMessage(JSON.parse(json)) : 0 },
  render(id, commit) { const view = test.views.get(id); return view ? view(commit) : undefined },
  list(kind) { return test.lists[kind] ? test.lists[kind]() : JSON.stringify([kind]) },
  timer(id) { const fire = test.timers.get(id); if (fire) fire(id); else send({ timer: id }) },
  settled() { return test.settled },
  unload(reloading) { send({ unload: reloading }) },
  release() { send({ release: true }) },
};
)js";

// Each test gets a fresh runtime named "p" built on kTestGlue. Every text it sends is appended to
// sent_ in order, and take() or take_logs() drains them, so each expectation sees only what
// arrived since the previous drain.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = make("p", kTestGlue); }

  // Every runtime made here sends into the fixture's sent_, so several runtimes in one test share
  // one stream. A failed creation records its error text as a test failure and yields nullptr
  // instead of a runtime.
  std::unique_ptr<PluginRuntime> make(const char* name, std::string_view glue) {
    auto made = PluginRuntime::create_with_glue(
        name, [this](std::string text) { sent_.push_back(std::move(text)); }, glue);
    if (!made) ADD_FAILURE() << made.error();
    return made ? std::move(*made) : nullptr;
  }

  // Builds a load for plugin "p" with id "p-id" and entry main.js. The entry is prefixed with an
  // import of `test` from 'tandril', the object kTestGlue exports, so top-level plugin code can
  // set `test.onMessage`, `test.lists` or `test.settled` before activate runs. Files in `more` are
  // added alongside, but a "main.js" among them is overwritten. The seed is 64 '0' characters.
  static LoadSpec spec(std::string main, std::map<std::string, std::string> more = {}) {
    LoadSpec spec;
    spec.plugin = "p";
    spec.id = "p-id";
    spec.entry = "main.js";
    spec.files = std::move(more);
    spec.files["main.js"] = "import { test } from 'tandril';\n" + main;
    spec.seed = std::string(64, '0');
    return spec;
  }

  // What was sent since the last call.
  std::vector<std::string> take() { return std::exchange(sent_, {}); }

  // Only the log texts among what was sent since the last call.
  std::vector<std::string> take_logs() {
    std::vector<std::string> logs;
    // The exact prefix of an error-level host/log frame. The cut below drops this prefix and the
    // closing three characters `"}}`, leaving the message as it stands in JSON with escapes kept.
    // A newline therefore stays the two characters `\n`, which is why later expectations spell it
    // that way.
    const std::string head = R"({"jsonrpc":"2.0","method":"host/log","params":{"level":"error","message":")";
    for (auto& text : take()) {
      // Frames that are not logs are dropped too, because take() has already emptied sent_.
      if (text.starts_with(head)) logs.push_back(text.substr(head.size(), text.size() - head.size() - 3));
    }
    return logs;
  }

  std::unique_ptr<PluginRuntime> runtime_;
  std::vector<std::string> sent_;
};

// A load sends the configure JSON first, then the app state, then whatever activate sends. By the
// time plugin code runs, `__glue` and the `__` natives are gone from globalThis, and the entry is
// evaluated under the versioned name main.js?v=1.
TEST_F(Runtime, LoadConfiguresEvaluatesTheVersionedEntryAndActivates) {
  auto load = spec(
      "export function activate(t) {"
      "  t.send({ glueGone: typeof globalThis.__glue, nativesGone: typeof globalThis.__send,"
      "           module: new Error().stack.includes('main.js?v=1') });"
      "}");
  load.viewBase = 41;
  load.grants = {"net", "fs.read:/x"};
  load.dataDir = "/data/p";
  load.declared.commands = std::vector<std::string>{"p.go"};
  // The spacing here and in appState below comes back compacted in the configure and app-state
  // frames, e.g. `{ "a" : [1, 2] }` becomes `{"a":[1,2]}`.
  load.declared.settings = "{ \"a\" : [1, 2] }";
  load.appState = "{\"chat\": null}";
  // A successful load answers nullopt; a failed one answers the error text.
  EXPECT_EQ(runtime_->load(load), std::nullopt);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"({"plugin":"p","id":"p-id","grants":["net","fs.read:/x"],"viewBase":41,"dataDir":"/data/p",)"
                        R"("commands":["p.go"],"settings":{"a":[1,2]}})",
                        R"({"appState":"{\"chat\":null}"})",
                        R"({"glueGone":"undefined","nativesGone":"undefined","module":true})",
                    }));
}

// At load, an app state that is not a JSON object is replaced by "{}". Delivered later through
// deliver_app_state, the same kind of value is only compacted, so " [ 1 ,2 ] " arrives as "[1,2]".
TEST_F(Runtime, AnAppStateThatIsNotAnObjectIsSentAsAnEmptyOne) {
  auto load = spec("export function activate() {}");
  load.appState = "[1]";
  runtime_->load(load);
  // Index 1 is the app-state frame, sent right after configure.
  EXPECT_EQ(take()[1], R"({"appState":"{}"})");
  runtime_->deliver_app_state(" [ 1 ,2 ] ");
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"appState":"[1,2]"})"}));
}

// Creation evaluates the glue as a prelude. A syntax error or a throw is reported after "the
// prelude: ". A `__glue` that is missing or not an object is reported with the value actually
// found. Only the start of each text is checked.
TEST_F(Runtime, CreationFailsWithThePreludesTexts) {
  struct Case {
    const char* glue;
    const char* starts_with;
  };
  static constexpr Case cases[] = {
      {"export const x = ;", "the prelude: Error: "},
      {"throw new Error('boom')", "the prelude: Error: boom"},
      {"globalThis.__glue = 1", "the prelude has no glue: expected an object, found 1"},
      {"", "the prelude has no glue: expected an object, found undefined"},
  };
  for (const auto& c : cases) {
    // Made outside the fixture with a sender that discards everything, since only the creation
    // error matters.
    auto made = PluginRuntime::create_with_glue(
        "p", [](std::string) {}, c.glue);
    ASSERT_FALSE(made) << c.glue;
    EXPECT_TRUE(made.error().starts_with(c.starts_with)) << c.glue << " gave " << made.error();
  }
}

// The inner infinite loop sits inside a try whose catch ignores everything, yet the runtime still
// ends it after busyMs. Once that happens, load answers the stop's message and stop() keeps the
// reason and the same text. Later deliveries, ticks and loads reach no JavaScript and arm nothing;
// a new load answers the old stop text and sends nothing.
TEST_F(Runtime, ABusyPluginIsStoppedAndItsCatchDoesNotHelp) {
  auto load = spec("export function activate() { for (;;) { try { for (;;) {} } catch (e) {} } }");
  load.limits.busyMs = 50;
  const std::string text = "p ran JavaScript for more than 50 ms without a break";
  EXPECT_EQ(runtime_->load(load), text);
  ASSERT_TRUE(runtime_->stop());
  EXPECT_EQ(runtime_->stop()->reason, StopReason::busy);
  EXPECT_EQ(runtime_->stop()->message, text);
  // Clears what the stopped load sent, so the final empty check covers only the calls made after
  // the stop.
  take();
  // Nothing reaches JavaScript any more, and nothing is due.
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"x"})");
  runtime_->tick();
  EXPECT_EQ(runtime_->next_deadline(), std::nullopt);
  EXPECT_EQ(runtime_->load(spec("export function activate() {}")), text);
  EXPECT_TRUE(take().empty());
}

// The memory ceiling holds wherever the plugin allocates: in activate, a promise job, a timer or a
// module's top level, and a catch around the allocation does not keep the plugin alive.
TEST_F(Runtime, APluginOverItsMemoryIsStoppedWhereverItAllocates) {
  // Keeps 1 MiB strings reachable in `keep`, each made distinct by appending the count. The catch
  // swallows any exception, so only the runtime's stop can end the loop.
  const std::string grow =
      "const keep = []; for (;;) { try { keep.push('x'.repeat(1 << 20) + keep.length) } catch (e) {} }";
  struct Case {
    std::string main;
    bool fails_the_load;
  };
  // The first three cases allocate during load: in activate, in a promise job run before load
  // returns, and at module top level. The timer case loads fine and hits the ceiling only when
  // tick fires timer 1, armed for now.
  const Case cases[] = {
      {"export function activate() { " + grow + " }", true},
      {"export function activate() { Promise.resolve().then(() => { " + grow + " }) }", true},
      {grow + "\nexport function activate() {}", true},
      {"export function activate(t) { t.timers.set(1, () => { " + grow + " }); t.native.timer_set(1, 0) }", false},
  };
  const std::string text = "p used more than its 16 MiB of memory";
  for (const auto& c : cases) {
    // A fresh runtime per case, because a stopped runtime stays stopped.
    auto runtime = make("p", kTestGlue);
    auto load = spec(c.main);
    load.limits.memoryMb = 16;
    const auto error = runtime->load(load);
    if (c.fails_the_load) {
      EXPECT_EQ(error, text) << c.main;
    } else {
      EXPECT_EQ(error, std::nullopt) << c.main;
      runtime->tick();
    }
    ASSERT_TRUE(runtime->stop()) << c.main;
    EXPECT_EQ(runtime->stop()->reason, StopReason::memory);
    EXPECT_EQ(runtime->stop()->message, text);
  }
  // No log entry for the call that hit the ceiling.
  for (const auto& text : take_logs()) EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}

// Each failed load also advances the module version. The import failure names missing.js?v=5
// because it is the fifth load on this runtime, counting the four failed loads before it. A thrown
// Error yields its text with its stack; a thrown plain string yields just the string.
TEST_F(Runtime, EntryErrorsBecomeTheLoadsError) {
  EXPECT_EQ(runtime_->load(spec("await 0; export function activate() {}")),
            "a plugin's modules cannot wait at their top level; wait inside activate instead");
  auto missing = spec("");
  missing.entry = "other.js";
  EXPECT_EQ(runtime_->load(missing), "the plugin has no file other.js");
  const auto thrown = runtime_->load(spec("throw new TypeError('bad'); export function activate() {}"));
  ASSERT_TRUE(thrown);
  EXPECT_TRUE(thrown->starts_with("Error: bad\n    at ")) << *thrown;
  EXPECT_EQ(runtime_->load(spec("throw 'plain'")), "plain");
  const auto import_failed = runtime_->load(spec("import './missing.js'; export function activate() {}"));
  ASSERT_TRUE(import_failed);
  EXPECT_TRUE(
      import_failed->starts_with("Error: Error loading module 'missing.js?v=5': the plugin has no file missing.js"))
      << *import_failed;
  // A throw inside activate also becomes the load's error rather than a log entry.
  const auto activate_failed = runtime_->load(spec("export function activate() { throw new Error('no') }"));
  ASSERT_TRUE(activate_failed);
  EXPECT_TRUE(activate_failed->starts_with("Error: no\n")) << *activate_failed;
  // None of these is also logged as an unhandled rejection.
  EXPECT_TRUE(take_logs().empty());
  // None of these failures stops the runtime; only the limits do.
  EXPECT_FALSE(runtime_->stop());
}

// The settings view is evaluated after the entry and its namespace handed to the glue, which here
// reports typeof render as the last frame. An error while evaluating it fails the load, prefixed
// with "the settings view " and the file name.
TEST_F(Runtime, TheSettingsViewIsEvaluatedAfterTheEntry) {
  auto load = spec("export function activate() {}", {{"settings.js", "export function render() {}"}});
  load.declared.settingsView = "settings.js";
  EXPECT_EQ(runtime_->load(load), std::nullopt);
  EXPECT_EQ(take().back(), R"({"settingsView":"function"})");
  auto broken = spec("export function activate() {}", {{"settings.js", "throw new Error('nope')"}});
  broken.declared.settingsView = "settings.js";
  const auto error = runtime_->load(broken);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("the settings view settings.js: Error: nope")) << *error;
}

// Indexes 0 and 1 of the first load are configure and app state, so activate's version frame is at
// 2. The views announcement at 3 precedes the patch at 4, even though mark_dirty ran before
// changed.
TEST_F(Runtime, AReloadVersionsTheModulesAndHoldsRendersUntilRelease) {
  const std::string main =
      "export function activate(t) {"
      "  t.send({ version: /main\\.js\\?v=(\\d)/.exec(new Error().stack)[1] });"
      "  t.views.set(7, (commit) => commit ? '{\"view\":7}' : '');"
      "  t.native.mark_dirty(7); t.native.changed('views');"
      "}";
  EXPECT_EQ(runtime_->load(spec(main)), std::nullopt);
  auto first = take();
  EXPECT_EQ(first[2], R"({"version":"1"})");
  EXPECT_EQ(first[3], R"({"jsonrpc":"2.0","method":"ui/views","params":{"views":["views"]}})");
  EXPECT_EQ(first[4], R"({"jsonrpc":"2.0","method":"ui/patch","params":{"view":7}})");

  // The new code renders with commit false and nothing is announced while a request is out.
  auto reload = spec("test.settled = false;\n" + main);
  EXPECT_EQ(runtime_->load(reload), std::nullopt);
  auto second = take();
  EXPECT_EQ(second.front(), R"({"unload":true})");
  EXPECT_EQ(second.back(), R"({"version":"2"})");
  auto deadline = runtime_->next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, PluginRuntime::Clock::now() + 900ms);

  // `settled` answering true at the next flush releases at once.
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"settle"})");  // test.settled is still false
  EXPECT_TRUE(take().empty());
  // This main sets no onMessage, so settled stays false. With the release deadline still ahead,
  // neither message sends anything.
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"x"})");
  EXPECT_TRUE(take().empty());
}

// Here onMessage flips `test.settled` on "settle", so the flush after that message finds the glue
// settled and sends exactly one frame, the release. A later reload whose code throws at load
// releases at once and leaves no deadline behind.
TEST_F(Runtime, ReleaseComesWhenSettledOrAtTheDeadline) {
  const std::string main =
      "test.onMessage = (m) => { if (m.method === 'settle') test.settled = true; return 0 };\n"
      "export function activate(t) { t.views.set(7, (c) => c ? '{\"view\":7}' : ''); t.native.mark_dirty(7) }";
  runtime_->load(spec(main));
  take();
  auto reload = spec("test.settled = false;\n" + main);
  runtime_->load(reload);
  take();
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"settle"})");
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"release":true})"}));

  // A reload whose load fails releases at once.
  runtime_->load(spec("throw 'broken'"));
  auto failed = take();
  EXPECT_NE(std::find(failed.begin(), failed.end(), R"({"release":true})"), failed.end());
  EXPECT_EQ(runtime_->next_deadline(), std::nullopt);
}

// The order among deadlines is the timer table's (natives_test); here, which timers a tick fires. They
// are armed for now in the order of their ids, so what fires does not hang on how long `activate` took.
TEST_F(Runtime, TimersFireWhenDueAndOncePerTick) {
  // Timer 7 lies a minute ahead and stays unfired. Timers 3 and 9 have no entry in `t.timers`, so
  // the glue reports them as `{timer: id}`. Timer 5 re-arms itself for now on each firing. Due
  // timers fire in id order: 3, 5, 9.
  runtime_->load(
      spec("export function activate(t) {"
           "  t.native.timer_set(7, 60000); t.native.timer_set(3, 0);"
           "  t.timers.set(5, (id) => { t.native.timer_set(id, 0); t.send({ interval: id }) });"
           "  t.native.timer_set(5, 0); t.native.timer_set(9, 0);"
           "}"));
  take();
  runtime_->tick();
  // The re-armed 5 is already due but is not fired again within the same tick.
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"timer":3})", R"({"interval":5})", R"({"timer":9})"}));
  // The interval armed itself again for now, but fires only at the next tick.
  ASSERT_TRUE(runtime_->next_deadline());
  EXPECT_LE(*runtime_->next_deadline(), PluginRuntime::Clock::now());
  runtime_->tick();
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"interval":5})"}));
  // Unloading for good clears every timer, including the one still a minute out, so nothing
  // remains due.
  runtime_->unload(Unloading::for_good);
  EXPECT_EQ(runtime_->next_deadline(), std::nullopt);
}

// onMessage marks view 1 dirty for every message and answers 1 for "agent". That answer defers the
// flush by 30 ms instead of flushing at once. Two agent messages render view 1 only once, when a
// tick finds the deadline passed, so the first patch carries render 1.
TEST_F(Runtime, AgentEventsPutTheFlushOffByThirtyMilliseconds) {
  runtime_->load(
      spec("test.onMessage = (m) => { test.native.mark_dirty(1); return m.method === 'agent' ? 1 : 0 };"
           "export function activate(t) { let n = 0; t.views.set(1, () => JSON.stringify({ render: ++n })) }"));
  take();
  const auto before = PluginRuntime::Clock::now();
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"agent"})");
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"agent"})");
  EXPECT_TRUE(take().empty());
  auto wait = runtime_->next_deadline();
  ASSERT_TRUE(wait);
  // The deadline lies 30 ms after one of the two deliveries: no earlier than 30 ms after `before`,
  // no later than 30 ms after now.
  EXPECT_GE(*wait, before + 30ms);
  EXPECT_LE(*wait, PluginRuntime::Clock::now() + 30ms);
  runtime_->tick();  // too early: nothing
  EXPECT_TRUE(take().empty());
  std::this_thread::sleep_until(*wait);
  runtime_->tick();
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"ui/patch","params":{"render":1}})"}));

  // An ordinary message ends the wait at once.
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"agent"})");
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"other"})");
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"ui/patch","params":{"render":2}})"}));
  EXPECT_EQ(runtime_->next_deadline(), std::nullopt);
}

// View 1 marks itself dirty on every render, yet one flush runs at most four passes. Views that
// answer '', undefined or null send no patch. Id 99 has no view, so the glue answers undefined and
// nothing is sent for it.
TEST_F(Runtime, RendersRunAtMostFourPassesAndSendOnlyNonEmptyPatches) {
  runtime_->load(
      spec("export function activate(t) {"
           "  let n = 0;"
           "  t.views.set(1, () => { t.native.mark_dirty(1); return JSON.stringify({ pass: ++n }) });"
           "  t.views.set(2, () => '');"
           "  t.views.set(3, () => undefined);"
           "  t.views.set(4, () => null);"
           "  for (const id of [4, 3, 2, 1, 99]) t.native.mark_dirty(id);"
           "}"));
  auto sent = take();
  // Drops configure and app state, leaving only what activate's marks produced.
  sent.erase(sent.begin(), sent.begin() + 2);  // configure and app state
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"jsonrpc":"2.0","method":"ui/patch","params":{"pass":1}})",
                      R"({"jsonrpc":"2.0","method":"ui/patch","params":{"pass":2}})",
                      R"({"jsonrpc":"2.0","method":"ui/patch","params":{"pass":3}})",
                      R"({"jsonrpc":"2.0","method":"ui/patch","params":{"pass":4}})",
                  }));
  // The view still dirty waits for the next flush.
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"x"})");
  EXPECT_EQ(take().size(), 4u);
}

// onMessage calls changed once for each string in the message's params. The runtime announces in
// its own fixed order, not the order of the calls. A duplicate ("tools") is announced once, and an
// unknown key such as "Views" is not announced. Each ui frame carries the glue's list for its kind
// under its own key: slash under "commands", tool_renderers under "renderers", palette under
// "providers".
TEST_F(Runtime, ChangesAreAnnouncedUnderTheirMethodsAndKeys) {
  runtime_->load(
      spec("test.onMessage = (m) => { for (const k of m.params) test.native.changed(k); return 0 };"
           "export function activate(t) { t.native.changed('tools'); t.native.changed('agents') }"));
  auto first = take();
  // Only configure and app state: changes made during the first activate are not announced.
  EXPECT_EQ(first.size(), 2u);  // tools and agents of the first load are not announced
  runtime_->deliver_message(
      R"({"jsonrpc":"2.0","method":"x","params":["palette","tools","tools","agents","slash","mentions","commands","tool_renderers","views","Views"]})");
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","method":"ui/views","params":{"views":["views"]}})",
                        R"({"jsonrpc":"2.0","method":"ui/commands","params":{"commands":["commands"]}})",
                        R"({"jsonrpc":"2.0","method":"ui/slash","params":{"commands":["slash"]}})",
                        R"({"jsonrpc":"2.0","method":"ui/tool_renderers","params":{"renderers":["tool_renderers"]}})",
                        R"({"jsonrpc":"2.0","method":"ui/mentions","params":{"mentions":["mentions"]}})",
                        R"({"jsonrpc":"2.0","method":"ui/palette","params":{"providers":["palette"]}})",
                        R"({"jsonrpc":"2.0","method":"host/tools.changed","params":{}})",
                        R"({"jsonrpc":"2.0","method":"host/agents.changed","params":{}})",
                    }));
}

// Five failures, none of which stops the plugin. A timer throws. onMessage answers a string where
// a number is required. A rejected promise goes uncaught, while the caught one is not logged. A
// list answers a number instead of a string. "not json" makes the glue's JSON.parse throw. Each is
// logged in that order, with its place (timer, message, list) named.
TEST_F(Runtime, FailuresAreLoggedAndThePluginGoesOn) {
  runtime_->load(spec(
      "test.lists.slash = () => 5;"
      "test.onMessage = (m) => {"
      "  if (m.method === 'number') return 'one';"
      "  if (m.method === 'reject') { Promise.reject('x'); Promise.reject(new Error('late')).catch(() => {}) }"
      "  if (m.method === 'slash') test.native.changed('slash');"
      "  return 0 };"
      "export function activate(t) { t.timers.set(1, () => { throw new Error('boom') }); t.native.timer_set(1, 0) }"));
  take();
  runtime_->tick();
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"number"})");
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"reject"})");
  runtime_->deliver_message(R"({"jsonrpc":"2.0","method":"slash"})");
  runtime_->deliver_message("not json");
  const auto logs = take_logs();
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_TRUE(logs[0].starts_with(R"(p failed in timer: Error: boom\n    at )")) << logs[0];
  EXPECT_EQ(logs[1], "p failed in message: the glue's message answered one, not a number");
  EXPECT_EQ(logs[2], "a promise failed and nothing caught it: x");
  EXPECT_EQ(logs[3], "p failed in list: the glue's list answered 5, not a string");
  EXPECT_TRUE(logs[4].starts_with("p failed in message: Error: ")) << logs[4];
  EXPECT_FALSE(runtime_->stop());
}

// A seed that is not hex is logged before the configure frame, yet the load goes on. Afterwards
// random_bytes throws an InternalError in the plugin instead of returning bytes.
TEST_F(Runtime, ARefusedSeedLeavesCryptoWithoutASource) {
  auto load = spec(
      "export function activate(t) {"
      "  try { t.native.random_bytes(1) } catch (e) { t.send({ name: e.name, message: e.message }) }"
      "}");
  load.seed = "zz" + std::string(62, '0');
  runtime_->load(load);
  auto sent = take();
  EXPECT_EQ(
      sent[0],
      R"({"jsonrpc":"2.0","method":"host/log","params":{"level":"error","message":"p: crypto is unavailable: the random seed is not hex"}})");
  EXPECT_EQ(sent.back(), R"({"name":"InternalError","message":"crypto has no random source"})");

  // Each load restarts the stream from its own seed.
  auto seeded = spec("export function activate(t) { t.send(Array.from(t.native.random_bytes(4))) }");
  for (int load = 0; load < 2; ++load) {
    runtime_->load(seeded);
    auto sent = take();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "[118,184,224,173]"), sent.end());
  }
}

// Each text the glue returns must be exactly one JSON value. Trailing text ('[1]]'), text that
// would smuggle extra keys into the frame, and the empty string are all refused and logged.
// Surrounding whitespace is allowed and kept verbatim, as the view-2 patch shows. View 3 is valid
// JSON but too large for a frame.
TEST_F(Runtime, TextsTheGlueMakesMustBeOneJsonValueAndFitAFrame) {
  runtime_->load(
      spec("test.lists.slash = () => '[1]]';"
           "test.lists.mentions = () => '[1]},\"plugin\":\"b\",\"message\":{\"x\":[1]';"
           "test.lists.palette = () => '';"
           "export function activate(t) {"
           "  t.views.set(1, () => '{\"view\":1},\"plugin\":\"b\",\"message\":{}');"
           "  t.views.set(2, () => ' {\"view\":2} ');"
           "  t.views.set(3, () => '\"' + 'x'.repeat(64 * 1024 * 1024) + '\"');"
           "  for (const id of [1, 2, 3]) t.native.mark_dirty(id);"
           "  for (const kind of ['slash', 'mentions', 'palette']) t.native.changed(kind);"
           "}"));
  const auto sent = take();
  std::vector<std::string> logs;
  std::vector<std::string> others;
  for (const auto& text : sent) (text.find("host/log") != std::string::npos ? logs : others).push_back(text);
  // After dropping configure and app state, only view 2's patch got through.
  others.erase(others.begin(), others.begin() + 2);  // configure and app state
  EXPECT_EQ(others, (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"ui/patch","params": {"view":2} })"}));
  ASSERT_EQ(logs.size(), 5u);
  const std::string not_json = "failed in list: the glue's list answered text that is not JSON";
  EXPECT_NE(logs[0].find(not_json), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find(not_json), std::string::npos) << logs[1];
  EXPECT_NE(logs[2].find(not_json), std::string::npos) << logs[2];
  EXPECT_NE(logs[3].find("p failed in render: the glue's render answered text that is not JSON"), std::string::npos);
  // The runtime measures the frame as sent to the host: the plugin envelope (25 bytes), the
  // ui/patch envelope (47 bytes), and the 64 MiB string with its two quotes. That gives 67108938
  // bytes, 74 over 67108864.
  const std::string frame =
      std::to_string(std::string(R"({"plugin":"p","message":})").size() +
                     std::string(R"({"jsonrpc":"2.0","method":"ui/patch","params":})").size() + 64 * 1024 * 1024 + 2);
  EXPECT_NE(logs[4].find("p failed in render: its message makes a frame of " + frame + " bytes, over the 64 MiB limit"),
            std::string::npos)
      << logs[4];
  EXPECT_FALSE(runtime_->stop());
}

// Frames queued for the writer count against the plugin's memory ceiling until they are written.
TEST_F(Runtime, QueuedFramesCountAgainstTheMemoryCeiling) {
  // The counter is shared with the Outbox, standing for the bytes the writer still holds for this
  // plugin. The runtime counts those bytes toward the memory ceiling.
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::string> sent;
  auto made = PluginRuntime::create_with_glue(
      "p", Outbox([&](std::string text) { sent.push_back(std::move(text)); }, queued), kTestGlue);
  ASSERT_TRUE(made);
  auto& runtime = *made;
  auto load = spec(
      "test.onMessage = () => { for (;;) test.send('x'.repeat(1000)) };"
      "export function activate(t) { t.send('fine') }");
  load.limits.memoryMb = 16;
  EXPECT_EQ(runtime->load(load), std::nullopt);
  // What the writer holds of this plugin's frames: the next message takes it over its ceiling.
  queued->store(16 * 1024 * 1024 - 1000);
  runtime->deliver_message(R"({"jsonrpc":"2.0","method":"flood"})");
  ASSERT_TRUE(runtime->stop());
  EXPECT_EQ(runtime->stop()->reason, StopReason::memory);
  EXPECT_EQ(runtime->stop()->message, "p used more than its 16 MiB of memory");
  EXPECT_EQ(sent.back(), "\"fine\"");
}

// Runtime q loads normally on its own thread while runtime p, on this thread, is stopped for being
// busy after 20 ms. Stopping one runtime does not interrupt the other.
TEST_F(Runtime, OneRuntimesStopLeavesAnotherOnItsOwnThreadAlone) {
  std::vector<std::string> other_sent;
  std::optional<std::string> other_error;
  std::thread other([&] {
    auto made = PluginRuntime::create_with_glue(
        "q", [&](std::string text) { other_sent.push_back(std::move(text)); }, kTestGlue);
    // An assertion failure here returns only from the thread's lambda, leaving other_error as
    // nullopt.
    ASSERT_TRUE(made);
    auto load = spec("export function activate(t) { t.send('fine') }");
    load.plugin = "q";
    other_error = (*made)->load(load);
  });
  auto load = spec("export function activate() { for (;;) {} }");
  load.limits.busyMs = 20;
  EXPECT_EQ(runtime_->load(load), "p ran JavaScript for more than 20 ms without a break");
  other.join();
  EXPECT_EQ(other_error, std::nullopt);
  EXPECT_EQ(other_sent.back(), "\"fine\"");
}

}  // namespace
}  // namespace tandril
