// The engine plumbing: the memory account's exact rules, the busy clock and the stops that a script
// cannot swallow.
#include "runtime/engine.hpp"

#include "tandril_native.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tandril::engine {
namespace {

// Sizes are rounded up to multiples of eight: 1 counts as 8, 16 as 16 and 0 as 0, so used is 24.
// usable_size gives the rounded size, and 0 for null.
TEST(MemoryAccount, CountsBlocksRoundedToEightWithoutTheirHeader) {
  MemoryAccount account;
  void* a = account.allocate(1);
  void* b = account.allocate(16);
  void* c = account.allocate(0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(account.used(), 8u + 16u + 0u);
  EXPECT_EQ(MemoryAccount::usable_size(a), 8u);
  EXPECT_EQ(MemoryAccount::usable_size(b), 16u);
  EXPECT_EQ(MemoryAccount::usable_size(nullptr), 0u);
  std::memset(a, 0xab, MemoryAccount::usable_size(a));  // the whole usable size is really there

  // 20 rounds up to 24, replacing a's 8: used goes from 24 to 24 + 16 = 40.
  void* grown = account.reallocate(a, 20);
  ASSERT_TRUE(grown);
  EXPECT_EQ(static_cast<unsigned char*>(grown)[7], 0xab);  // contents kept
  EXPECT_EQ(account.used(), 24u + 16u);

  account.release(grown);
  account.release(b);
  account.release(c);
  // Releasing null changes nothing.
  account.release(nullptr);
  EXPECT_EQ(account.used(), 0u);
  EXPECT_FALSE(account.exceeded());
}

TEST(MemoryAccount, ZeroedAllocationIsZeroAndRefusesAnOverflowingProduct) {
  MemoryAccount account;
  // 3 * 5 = 15 bytes, counted as 16, all zero.
  auto* bytes = static_cast<unsigned char*>(account.allocate_zeroed(3, 5));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(account.used(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // SIZE_MAX / 2 * 3 overflows size_t. The request is refused without setting exceeded, so an
  // overflow is not counted as passing the limit.
  EXPECT_EQ(account.allocate_zeroed(SIZE_MAX / 2, 3), nullptr);
  EXPECT_FALSE(account.exceeded());
  account.release(bytes);
}

TEST(MemoryAccount, ReachingTheLimitIsAllowedPassingItFailsAndSetsTheFlag) {
  MemoryAccount account;
  account.set_limit(64);
  void* a = account.allocate(56);
  ASSERT_TRUE(a);
  void* b = account.allocate(8);  // used + n == limit
  ASSERT_TRUE(b);
  EXPECT_FALSE(account.exceeded());
  EXPECT_EQ(account.used(), 64u);
  // One more byte, 65 or more in all, passes the 64 limit. It is refused and used stays at 64.
  EXPECT_EQ(account.allocate(1), nullptr);
  EXPECT_TRUE(account.exceeded());
  EXPECT_EQ(account.used(), 64u);
  account.release(a);
  account.release(b);
  EXPECT_TRUE(account.exceeded());  // the flag is never cleared
}

TEST(MemoryAccount, AFailedReallocationKeepsTheOldBlock) {
  MemoryAccount account;
  account.set_limit(32);
  auto* a = static_cast<char*>(account.allocate(16));
  ASSERT_TRUE(a);
  std::strcpy(a, "still here");
  EXPECT_EQ(account.reallocate(a, 33), nullptr);  // used - 16 + 33 > 32
  EXPECT_TRUE(account.exceeded());
  EXPECT_STREQ(a, "still here");
  EXPECT_EQ(account.used(), 16u);
  void* b = account.reallocate(a, 32);  // used - 16 + 32 == 32
  ASSERT_TRUE(b);
  EXPECT_EQ(account.used(), 32u);
  account.release(b);
}

TEST(MemoryAccount, SaturatesInsteadOfWrappingAround) {
  MemoryAccount account;
  // A limit just under the maximum: a sum that wrapped would fall below it, and a saturated one
  // stays above.
  account.set_limit(UINT64_MAX - 1);
  void* a = account.allocate(8);
  ASSERT_TRUE(a);
  EXPECT_EQ(account.allocate(SIZE_MAX), nullptr);  // 8 + SIZE_MAX saturates above the limit
  EXPECT_TRUE(account.exceeded());
  account.release(a);

  MemoryAccount unlimited;
  EXPECT_EQ(unlimited.allocate(SIZE_MAX), nullptr);  // cannot be made, but is not over the ceiling
  EXPECT_FALSE(unlimited.exceeded());
}

TEST(MemoryAccount, ALimitBelowWhatIsUsedRefusesTheNextAllocation) {
  MemoryAccount account;
  void* a = account.allocate(100);
  // The limit drops below the 104 already counted for a. Nothing is freed, but the very next
  // allocation is refused.
  account.set_limit(50);
  EXPECT_EQ(account.allocate(1), nullptr);
  EXPECT_TRUE(account.exceeded());
  account.release(a);
  EXPECT_EQ(account.used(), 0u);
}

// What evaluate saw: which ceiling, if any, was passed, and the thrown text.
struct Evaluated {
  Exceeded exceeded;
  std::string exception;  // empty when the script ran to its end
};

// Wraps one global script in an Entry, takes any thrown value as text ("?" when it will not
// convert), then drains the pending jobs and lets finish report the ceiling.
Evaluated evaluate(Engine& engine, const char* script) {
  Entry entry(engine);
  JSContext* context = engine.context();
  Value result(context, JS_Eval(context, script, std::strlen(script), "<test>", JS_EVAL_TYPE_GLOBAL));
  std::string exception;
  if (result.is_exception()) {
    Value thrown(context, JS_GetException(context));
    exception = to_string(context, thrown.get()).value_or("?");
  }
  entry.drain();
  return {entry.finish(), exception};
}

TEST(Engine, ABusyLoopIsStoppedAndCannotBeCaught) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  (*engine)->busy().limit = std::chrono::milliseconds(50);
  const auto begun = std::chrono::steady_clock::now();
  // The inner try/catch cannot catch the stop. If it could, the outer loop would start the inner
  // one again and the test would run until its five-second bound.
  auto out = evaluate(**engine, "for (;;) { try { for (;;) {} } catch (e) {} }");
  EXPECT_EQ(out.exceeded, Exceeded::busy);
  EXPECT_FALSE(out.exception.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // finish leaves the clock stopped.
  EXPECT_FALSE((*engine)->busy().start.has_value());
}

TEST(Engine, ANativeThatAsksIsStoppedPastTheBusyCeiling) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  JSContext* context = (*engine)->context();
  // With no start set, asking does not interrupt.
  EXPECT_FALSE(interrupted(context));  // the clock does not run
  (*engine)->busy().limit = std::chrono::milliseconds(0);
  (*engine)->busy().start = BusyClock::Clock::now() - std::chrono::milliseconds(1);
  EXPECT_TRUE(interrupted(context));
  EXPECT_TRUE((*engine)->busy().exceeded);
  JSValue error = JS_GetException(context);
  EXPECT_TRUE(JS_IsUncatchableError(error));  // the engine's own stop: a script cannot catch it
  JS_FreeValue(context, error);
  (*engine)->busy().start.reset();
}

// String.prototype.repeat copies its copies, doubling: every count and width must come out whole.
TEST(Engine, RepeatCopiesTheWholeTextCountTimes) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  auto out = evaluate(**engine, R"js(
    for (const text of ["ab", "é€😀 x", "\ud800z", "abc"]) {
      for (const count of [0, 1, 2, 3, 7, 8, 100, 1025]) {
        let expected = "";
        for (let i = 0; i < count; i++) expected += text;
        if (text.repeat(count) !== expected) throw new Error(JSON.stringify(text) + " x " + count);
      }
    })js");
  EXPECT_EQ(out.exceeded, Exceeded::none);
  EXPECT_EQ(out.exception, "");
}

// A promise's resolving functions are made on one shape the context keeps: each reads as a function
// whose `length` (1) and `name` ("") were defined one at a time, and a change to one reaches no other.
TEST(Engine, ResolvingFunctionsAreWholeAndIndependent) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  auto out = evaluate(**engine, R"js(
    const settlers = () => { let pair; new Promise((resolve, reject) => { pair = [resolve, reject]; }); return pair; };
    const described = (f) => Reflect.ownKeys(f).map((k) => String(k) + JSON.stringify(Object.getOwnPropertyDescriptor(f, k))).join();
    const expected = 'length{"value":1,"writable":false,"enumerable":false,"configurable":true},' +
      'name{"value":"","writable":false,"enumerable":false,"configurable":true}';
    const [resolve, reject] = settlers();
    for (const f of [resolve, reject]) {
      if (described(f) !== expected) throw new Error("made as " + described(f));
      if (Object.getPrototypeOf(f) !== Function.prototype || typeof f !== "function") throw new Error("not a function");
    }
    resolve.extra = 1;
    delete reject.length;
    Object.defineProperty(resolve, "name", { value: "changed" });
    const [later, laterReject] = settlers();
    if (described(later) !== expected || described(laterReject) !== expected) throw new Error("a change leaked");
    if (resolve.extra !== 1 || reject.length !== 0 || resolve.name !== "changed") throw new Error("a change was lost");
  )js");
  EXPECT_EQ(out.exceeded, Exceeded::none);
  EXPECT_EQ(out.exception, "");
}

// JS_NewObjectLike, bound as like(model, source, ...values): objects made on a model's shape read as
// objects made a member at a time, and no change to one reaches the model or its siblings.
TEST(Engine, ObjectsMadeLikeAModelAreWholeAndIndependent) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  JSContext* context = (*engine)->context();
  // argv[0] is the model and argv[1] the source; every argument after them is a member value in
  // order. It is registered with a declared length of 2 but is called with more arguments.
  auto like = [](JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    return JS_NewObjectLike(context, argv[0], argv[1], argc - 2, argv + 2);
  };
  Value global(context, JS_GetGlobalObject(context));
  JS_SetPropertyStr(context, global.get(), "like", JS_NewCFunction(context, like, "like", 2));
  auto out = evaluate(**engine, R"js(
    const check = (what, ok) => { if (!ok) throw new Error(what); };
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    const describe = (o) => Object.getOwnPropertyNames(o).map((k) => [k, Object.getOwnPropertyDescriptor(o, k)]);
    const model = { a: 0, b: 0, c: 0 };
    const one = like(model, { c: "own c", a: "own a", get b() { throw new Error("ran a getter"); } }, "given c");
    check("members", same(describe(one), describe({ a: "own a", b: undefined, c: "given c" })));
    check("prototype", Object.getPrototypeOf(one) === Object.prototype && Object.isExtensible(one));
    check("no source", same(describe(like(model, 5)), describe({ a: undefined, b: undefined, c: undefined })));
    check("inherited", like(model, Object.create({ a: 1 })).a === undefined);

    // Changes to one made object stay its own.
    const two = like(model, undefined, 1, 2, 3);
    one.d = 1; delete one.a; Object.defineProperty(one, "b", { enumerable: false, writable: false }); one.c = "changed";
    const three = like(model, undefined, 1, 2, 3);
    for (const o of [model, two, three]) check("untouched", same(Object.keys(o), ["a", "b", "c"]) && o.c !== "changed");
    check("the model's values", same(model, { a: 0, b: 0, c: 0 }) && same(three, { a: 1, b: 2, c: 3 }));
    two.x = 1; delete two.x;
    check("an added member", !("x" in like(model, undefined, 1, 2, 3)));

    // A model that cannot be extended, with a read-only member, makes frozen objects; private fields come along.
    const fixed = Object.preventExtensions(Object.defineProperty({}, "f", { value: 0, enumerable: true }));
    const made = like(fixed, undefined, () => 1);
    check("frozen", Object.isFrozen(made) && typeof made.f === "function" && same(describe(made)[0][1].writable, false));
    class Private { #p = 0; static read(o) { return o.#p; } }
    check("private", Private.read(like(new Private(), undefined, 7)) === 7);

    for (const [what, unfit] of [
      ["frozen", Object.freeze({ a: 1 })], ["getter", { get a() { return 1; } }], ["list", [1]], ["function", () => 1],
      ["too many values", { a: 1 }], ["not an object", 1],
    ]) {
      let thrown;
      try { like(unfit, undefined, 1, 2); } catch (e) { thrown = e; }
      check(what, thrown instanceof TypeError && thrown.message === "not a model for new objects");
    }
    )js");
  EXPECT_EQ(out.exceeded, Exceeded::none);
  EXPECT_EQ(out.exception, "");
}

TEST(Engine, TheBusyClockRunsThroughTheJobQueue) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  (*engine)->busy().limit = std::chrono::milliseconds(50);
  // The endless loop runs in a promise reaction during drain. The eval itself returned normally,
  // so nothing is thrown, yet the busy stop still applies.
  auto out = evaluate(**engine, "Promise.resolve().then(() => { for (;;) {} })");
  EXPECT_EQ(out.exceeded, Exceeded::busy);
  EXPECT_TRUE(out.exception.empty());
}

TEST(Engine, RunningOutOfMemoryIsAStopEvenWhenTheScriptCatchesIt) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  (*engine)->memory().set_limit(16 * kMebibyte);
  auto out = evaluate(**engine,
                      "const keep = []; for (;;) { try { keep.push('x'.repeat(1 << 20) + keep.length) } "
                      "catch (e) {} }");
  EXPECT_EQ(out.exceeded, Exceeded::memory);
  EXPECT_TRUE((*engine)->memory().exceeded());
}

TEST(Engine, OrdinaryScriptsPassNoCeilingAndJobsRunInOrder) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  std::vector<std::string> failures;
  Entry entry(**engine);
  JSContext* context = (*engine)->context();
  const char* script =
      "globalThis.seen = []; Promise.resolve().then(() => seen.push(1));"
      "Promise.resolve().then(() => { throw new Error('boom') });"
      "Promise.resolve().then(() => seen.push(2));";
  Value result(context, JS_Eval(context, script, std::strlen(script), "<test>", JS_EVAL_TYPE_GLOBAL));
  ASSERT_FALSE(result.is_exception());
  // The callback receives the exception of each job that fails; none should fail here.
  entry.drain([&](JSValueConst exception) { failures.push_back(to_string(context, exception).value_or("?")); });
  EXPECT_EQ(entry.finish(), Exceeded::none);
  Value seen(context, JS_Eval(context, "seen.join()", 11, "<test>", JS_EVAL_TYPE_GLOBAL));
  EXPECT_EQ(to_string(context, seen.get()), "1,2");
  EXPECT_TRUE(failures.empty());  // a throwing reaction rejects its promise, it does not fail the job
}

TEST(Engine, RejectionsCaughtBeforeTheyAreTakenAreForgotten) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error();
  (*engine)->track_rejections();
  JSContext* context = (*engine)->context();
  // 'caught' gets its handler in the same script, so it is dropped; only 'lost' is still unhandled
  // after draining.
  const char* script = "Promise.reject('caught').catch(() => {}); Promise.reject('lost');";
  Entry entry(**engine);
  Value result(context, JS_Eval(context, script, std::strlen(script), "<test>", JS_EVAL_TYPE_GLOBAL));
  entry.drain();
  entry.finish();
  auto rejections = (*engine)->take_unhandled_rejections();
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(to_string(context, rejections[0].reason.get()), "lost");
}

}  // namespace
}  // namespace tandril::engine
