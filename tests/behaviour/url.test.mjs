// URL and URLSearchParams through the real program: the web-platform-tests parsing cases kept in
// tests/fixtures/wpt-url.json, the setters, the link between a URL and its searchParams, the form encoding, and the
// libraries that lean on URL (zod's url and ipv6 checks, effect's URLFromString).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let count = 0;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const scene = (setup = "") => Scene.load(kernel, `url-${++count}`, setup);

/** Runs each expression in the plugin and compares its value, or the name and message of what it threw. */
async function expectValues(s, cases) {
  const code = `
    const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.name + ": " + e.message }; } };
    return [${cases.map(([expression]) => `attempt(() => ${expression})`).join(",\n")}];`;
  const step = await s.run(code);
  assert.deepEqual(step.errors, []);
  cases.forEach(([expression, expected], i) => assert.deepEqual(step.result[i], expected, expression));
}

const ok = (value) => ({ value });
const thrown = (error) => ({ error });

const PARTS = [
  "href",
  "origin",
  "protocol",
  "username",
  "password",
  "host",
  "hostname",
  "port",
  "pathname",
  "search",
  "hash",
];

test("the web-platform-tests parsing cases: every part, and failure as a TypeError", async () => {
  const cases = JSON.parse(readFileSync(new URL("../fixtures/wpt-url.json", import.meta.url), "utf8")).filter(
    (c) => typeof c !== "string",
  );
  const s = await scene();
  const step = await s.run(`
    const cases = ${JSON.stringify(cases)};
    return cases.map((c) => {
      let url;
      try { url = c.base === null ? new URL(c.input) : new URL(c.input, c.base); }
      catch (e) { return { threw: e instanceof TypeError, canParse: URL.canParse(c.input, c.base ?? undefined) }; }
      return Object.fromEntries(${JSON.stringify(PARTS)}.map((k) => [k, url[k]]));
    });`);
  assert.deepEqual(step.errors, []);
  cases.forEach((c, i) => {
    const label = JSON.stringify([c.input, c.base]);
    if (c.failure) {
      assert.deepEqual(step.result[i], { threw: true, canParse: false }, label);
      return;
    }
    for (const part of PARTS) {
      if (c[part] !== undefined) assert.equal(step.result[i][part], c[part], `${label} ${part}`);
    }
  });
});

test("setters change their part or leave the URL as it was; href refuses what does not parse", async () => {
  const s = await scene(`S.set = (href, part, value) => { const u = new URL(href); u[part] = value; return u.href; };`);
  await expectValues(s, [
    [`S.set("http://example.net", "protocol", "https")`, ok("https://example.net/")],
    [`S.set("a://example.net", "protocol", "b:")`, ok("b://example.net")],
    // A special scheme cannot become a non-special one, nor the other way round.
    [`S.set("http://example.net", "protocol", "b")`, ok("http://example.net/")],
    [`S.set("mailto:me@example.net", "protocol", "http")`, ok("mailto:me@example.net")],
    [`S.set("mailto:you@example.net", "username", "me")`, ok("mailto:you@example.net")],
    [`S.set("http://a/", "password", "p@ss")`, ok("http://:p%40ss@a/")],
    [`S.set("http://example.net", "host", "example.com:8080")`, ok("http://example.com:8080/")],
    [`S.set("http://example.net", "host", "0x7F000001:8080")`, ok("http://127.0.0.1:8080/")],
    [`S.set("http://example.net:8080", "hostname", "example.com")`, ok("http://example.com:8080/")],
    [`S.set("http://example.net:8080", "port", "")`, ok("http://example.net/")],
    [`S.set("http://example.net:8080", "port", "80")`, ok("http://example.net/")],
    [`S.set("http://example.net", "port", "8080stuff")`, ok("http://example.net:8080/")],
    [`S.set("http://example.net:8080", "port", "65536")`, ok("http://example.net:8080/")],
    [
      `S.set("http://example.net/home?lang=fr#nav", "pathname", "\\\\a\\\\%2E\\\\b\\\\%2e.\\\\c")`,
      ok("http://example.net/a/c?lang=fr#nav"),
    ],
    [`S.set("unix:/run/foo.socket", "pathname", "/var/log/../run/bar.socket")`, ok("unix:/var/run/bar.socket")],
    [`S.set("https://example.net?lang=en-US#nav", "search", "")`, ok("https://example.net/#nav")],
    [`S.set("https://example.net?lang=en-US#nav", "search", "?")`, ok("https://example.net/?#nav")],
    [`S.set("https://example.net?lang=en-US#nav", "search", "a b")`, ok("https://example.net/?a%20b#nav")],
    [`S.set("https://example.net", "hash", "#")`, ok("https://example.net/#")],
    [`S.set("https://example.net#x", "hash", "")`, ok("https://example.net/")],
    [`S.set("http://a/", "href", "https://b/c")`, ok("https://b/c")],
    [`S.set("http://a/", "href", "//b")`, thrown(`TypeError: "//b" is not a valid URL`)],
    [`S.set("http://a/", "origin", "http://b")`, ok("http://a/")],
    [`new URL("/p", "not a base")`, thrown(`TypeError: "not a base" is not a valid base URL`)],
    [
      `new URL("http://a b/", "http://c/")`,
      thrown(`TypeError: "http://a b/" is not a valid URL against the base "http://c/"`),
    ],
    [`new URL()`, thrown("TypeError: URL takes an argument")],
    [`new URL(Symbol())`, thrown("TypeError: cannot convert symbol to string")],
    // Web IDL conversions: objects through their string form, lone surrogates as U+FFFD.
    [`new URL({ toString: () => "http://o/" }).href`, ok("http://o/")],
    [`new URL("http://a/\\ud800").pathname`, ok("/%EF%BF%BD")],
    [
      `[URL.canParse("/x"), URL.canParse("/x", "http://a"), URL.parse("nope"), URL.parse("/x", "http://a").href]`,
      ok([false, true, null, "http://a/x"]),
    ],
    [
      `[String(new URL("http://a")), JSON.stringify({ u: new URL("http://a") }), Object.prototype.toString.call(new URL("http://a"))]`,
      ok(["http://a/", '{"u":"http://a/"}', "[object URL]"]),
    ],
    [`new URL("blob:https://example.com:443/id").origin`, ok("https://example.com")],
  ]);
});

test("a URL and its searchParams follow each other", async () => {
  const s = await scene();
  await expectValues(s, [
    [
      `(() => { const u = new URL("http://a/?x=1"); const p = u.searchParams; p.append("z", "é &"); return [u.href, u.searchParams === p]; })()`,
      ok(["http://a/?x=1&z=%C3%A9+%26", true]),
    ],
    [
      `(() => { const u = new URL("http://a/?x=1"); const p = u.searchParams; u.search = "?k=v&k=w"; return [p.getAll("k"), p.size]; })()`,
      ok([["v", "w"], 2]),
    ],
    [
      `(() => { const u = new URL("http://a/?x=1#f"); const p = u.searchParams; u.href = "http://b/?y=2"; return [...p]; })()`,
      ok([["y", "2"]]),
    ],
    // Emptying the list removes the query, "?" included.
    [`(() => { const u = new URL("http://a/?x#f"); u.searchParams.delete("x"); return u.href; })()`, ok("http://a/#f")],
    [`(() => { const u = new URL("http://a/?b=2&a=1"); u.searchParams.sort(); return u.search; })()`, ok("?a=1&b=2")],
    // A setter that leaves the query alone leaves the list alone.
    [
      `(() => { const u = new URL("http://a/?q=1"); const p = u.searchParams; u.pathname = "/x"; return [u.href, p.get("q")]; })()`,
      ok(["http://a/x?q=1", "1"]),
    ],
  ]);
});

test("URLSearchParams: its three kinds of init, form encoding both ways, and its methods", async () => {
  const s = await scene();
  await expectValues(s, [
    [
      `[...new URLSearchParams("?a=1&&b=x+y%20z&c&=v&d=%zz&e=%C3")]`,
      ok([
        ["a", "1"],
        ["b", "x y z"],
        ["c", ""],
        ["", "v"],
        ["d", "%zz"],
        ["e", "\ufffd"],
      ]),
    ],
    [`new URLSearchParams("a==b").get("a")`, ok("=b")],
    [`new URLSearchParams({ a: 1, b: "x y" }).toString()`, ok("a=1&b=x+y")],
    [`new URLSearchParams([["a", "1"], new Set(["b", "2"])]).toString()`, ok("a=1&b=2")],
    [`new URLSearchParams(new URLSearchParams("x=1&x=2")).getAll("x")`, ok(["1", "2"])],
    [`new URLSearchParams([["a"]])`, thrown("TypeError: URLSearchParams takes pairs of exactly a name and a value")],
    [`new URLSearchParams([1])`, thrown("TypeError: URLSearchParams takes pairs that are sequences")],
    [`new URLSearchParams(null).toString()`, ok("null=")],
    [
      `new URLSearchParams([["\\ud83d\\ude00 ~!'()*-._", "\\ud800"]]).toString()`,
      ok("%F0%9F%98%80+%7E%21%27%28%29*-._=%EF%BF%BD"),
    ],
    [
      `(() => { const p = new URLSearchParams("a=1&b=2&a=3&c=4"); p.set("a", "x"); p.delete("c", "5"); const kept = p.toString(); p.delete("b", "2"); return [kept, p.toString(), p.has("a"), p.has("a", "3"), p.get("zz")]; })()`,
      ok(["a=x&b=2&c=4", "a=x&c=4", true, false, null]),
    ],
    // Code-unit order, equal names kept in their order: a surrogate pair sorts before U+FF41.
    [
      `(() => { const p = new URLSearchParams("z=1&\\ud83d\\ude00=2&a=3&z=0&\\uff41=4"); p.sort(); return p.toString(); })()`,
      ok("a=3&z=1&z=0&%F0%9F%98%80=2&%EF%BD%81=4"),
    ],
    [
      `(() => { const p = new URLSearchParams("a=1&b=2"); const seen = []; p.forEach(function (v, k, o) { seen.push([k, v, o === p, this.t]); if (k === "a") p.append("c", "3"); }, { t: 1 }); return seen; })()`,
      ok([
        ["a", "1", true, 1],
        ["b", "2", true, 1],
        ["c", "3", true, 1],
      ]),
    ],
    [
      `(() => { const p = new URLSearchParams("a=1"); const it = p.entries(); p.append("b", "2"); return [[...it], Object.prototype.toString.call(it), [...p.values()], p.size]; })()`,
      ok([
        [
          ["a", "1"],
          ["b", "2"],
        ],
        "[object URLSearchParams Iterator]",
        ["1", "2"],
        2,
      ]),
    ],
    [`new URLSearchParams().append("a")`, thrown("TypeError: URLSearchParams.append takes 2 arguments")],
    [`URLSearchParams.prototype.get.call({}, "a")`, thrown("TypeError: private class field '#list' does not exist")],
  ]);
});

test("zod's url and ipv6 checks and effect's URLFromString work in a plugin", async () => {
  const plugin = "url-libraries";
  const loaded = await kernel.load({
    plugin,
    files: {
      "main.js": `
import { z } from "zod";
import * as Schema from "effect/Schema";
export function activate() {
  const decodeUrl = Schema.decodeUnknownSync(Schema.URLFromString);
  let refused;
  try { decodeUrl("not a url"); } catch (e) { refused = e.name; }
  console.log("result " + JSON.stringify({
    url: [z.url().safeParse("https://example.com/a?b").success, z.url().safeParse("nope").success],
    ipv6: [z.ipv6().safeParse("::1").success, z.ipv6().safeParse("::@1").success],
    effect: [decodeUrl("https://example.com/x").href, decodeUrl("https://example.com/x") instanceof URL, refused],
  }));
}`,
    },
  });
  assert.equal(loaded.error, null);
  const logs = kernel.logs(plugin);
  assert.deepEqual(
    logs.filter((l) => l.level === "error"),
    [],
  );
  const result = logs.find((l) => l.message.startsWith("result "));
  assert.deepEqual(JSON.parse(result.message.slice(7)), {
    url: [true, false],
    ipv6: [true, false],
    effect: ["https://example.com/x", true, "SchemaError"],
  });
});

test("the URL globals are read at their first use, even after the plugin replaced built-ins, and can be replaced", async () => {
  const s = await scene(`
    S.before = typeof Object.getOwnPropertyDescriptor(globalThis, "URL").get;
    Object.defineProperty = () => { throw new Error("replaced"); };
    Object.setPrototypeOf = () => { throw new Error("replaced"); };
    String.prototype.slice = () => "spoiled";
    String.prototype.charCodeAt = () => 0;`);
  await expectValues(s, [
    [
      `[S.before, new URL("http://a/b?c=1").searchParams.get("c"), new URLSearchParams("x=1+2").toString(), Object.prototype.toString.call(new URLSearchParams().keys())]`,
      ok(["function", "1", "x=1+2", "[object URLSearchParams Iterator]"]),
    ],
    [`typeof Object.getOwnPropertyDescriptor(globalThis, "URL").value`, ok("function")],
  ]);
  const other = await scene(`URLSearchParams = 5;`);
  await expectValues(other, [[`[URLSearchParams, typeof URL]`, ok([5, "function"])]]);
});
