// The element factory, the template tag and the ui kit, run inside the plugin's engine: the elements they
// make (functions shown as "<fn>"), member order included where a wrong order would change a patch.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";
import { Scene } from "../driver/scene.mjs";

let kernel;
let scene;
before(async () => {
  kernel = await Kernel.started();
  scene = await Scene.load(kernel, "kit");
});
after(() => kernel.endCleanly());

/** The value of an expression evaluated in the plugin, as JSON. */
async function inPlugin(expression) {
  const step = await scene.run(`return (${expression});`);
  assert.deepEqual(step.errors, [], expression);
  return step.result;
}

/** Checks a table of [expression, expected] rows, member order included. */
async function table(rows) {
  for (const [expression, expected] of rows) {
    const actual = await inPlugin(expression);
    assert.deepEqual(actual, expected, expression);
    assert.equal(JSON.stringify(actual), JSON.stringify(expected), `member order of ${expression}`);
  }
}

test("h: text children, button labels, style spreading, child props", async () => {
  await table([
    [`h("text", null, "a", 1)`, { type: "text", text: "a1" }],
    [`h("text", { text: "t" }, "ignored")`, { type: "text", text: "t" }],
    [`h("button", null, "OK")`, { type: "button", label: "OK" }],
    [`h("button", { label: "L" }, "OK")`, { type: "button", label: "L" }],
    [`h("button", null, h("icon", { name: "x" }))`, { type: "button" }],
    [`h("div", { style: { padding: 8 }, padding: 4 })`, { type: "div", padding: 8 }],
    [`h("div", { style: "plain" })`, { type: "div", style: "plain" }],
    [`h("div", { type: "card" })`, { type: "div" }],
    [`h("div", null, null, [1, [false, "x"]], 0, "", true)`, { type: "div", children: [1, "x", 0, ""] }],
    [`h("div", { children: ["a", [null, "b"]] }, "c")`, { type: "div", children: ["a", "b", "c"] }],
    [`h("div", { children: ["a"] })`, { type: "div", children: ["a"] }],
    [`h("scroller", { items: ["a"] }, "b")`, { type: "scroller", items: ["a", "b"] }],
    [`h("input", { value: "v" }, "dropped")`, { type: "input", value: "v" }],
    [`h((p) => ({ type: "got", p }), { a: 1 }, "x", ["y"])`, { type: "got", p: { a: 1, children: ["x", "y"] } }],
    [`h((p) => p, null)`, { children: [] }],
  ]);
});

test("column and row: layout props become div members, in order", async () => {
  await table([
    [
      `h("row")`,
      {
        type: "div",
        display: "flex",
        flexDirection: "row",
        alignItems: "center",
        gap: "small",
        padding: "small",
        children: [],
      },
    ],
    [
      `ui.column({ gap: "none", padding: "none" })`,
      { type: "div", display: "flex", flexDirection: "column", children: [] },
    ],
    [
      `ui.column({ surface: "tint", tone: "danger", gap: "none", padding: "none" })`,
      { type: "div", display: "flex", flexDirection: "column", background: "danger", children: [] },
    ],
    [
      `ui.column({ surface: "tint", gap: "none", padding: "none" })`,
      { type: "div", display: "flex", flexDirection: "column", background: "mutedForeground", children: [] },
    ],
    [`ui.column({ surface: "tint", tone: "odd", gap: "none", padding: "none" }).background`, undefined],
    [`ui.column({ surface: "card" }).background`, "card"],
    [`ui.column({ bordered: true, tone: "warning" }).border`, { width: 1, color: "warning/35" }],
    [`ui.column({ bordered: true, tone: "odd" }).border`, { width: 1, color: "odd/35" }],
    [`ui.column({ bordered: true }).border`, { width: 1, color: "border" }],
    [`ui.column({ align: "baseline" }).alignItems`, undefined],
    [`ui.row({ align: "baseline" }).alignItems`, "center"],
    [`ui.row({ align: "end", justify: "between" }).alignItems`, "end"],
    [`ui.column({ justify: "start" }).justifyContent`, undefined],
    [
      `ui.column({ width: 200, fill: true, gap: 2, padding: "none" })`,
      {
        type: "div",
        display: "flex",
        flexDirection: "column",
        gap: 2,
        flexGrow: 1,
        flexShrink: 0,
        flexBasis: "0%",
        minWidth: 0,
        minHeight: 0,
        width: 200,
        children: [],
      },
    ],
    [
      `ui.row({ onClick: () => {}, gap: "none", padding: "none" }, "x")`,
      {
        type: "div",
        display: "flex",
        flexDirection: "row",
        alignItems: "center",
        onClick: "<fn>",
        group: "hover",
        cursor: "pointer",
        children: [{ type: "text", text: "x", style: "body" }],
      },
    ],
    [`ui.row({ onClick: () => {}, plainCursor: true }).cursor`, undefined],
    [`ui.row({ onPress: 1 }).group`, "hover"],
    [
      `ui.column({ paddingX: "none", paddingY: 3, opacity: 0.5, full: true, maxWidth: 9, center: true, gap: "none", padding: "none" })`,
      {
        type: "div",
        display: "flex",
        flexDirection: "column",
        paddingX: 0,
        paddingY: 3,
        opacity: 0.5,
        width: "100%",
        height: "100%",
        maxWidth: 9,
        marginX: "auto",
        children: [],
      },
    ],
    [
      `ui.column({ hover: true, revealOnHover: true, floatEnd: true, textSize: "sm", lineHeight: 2, rounded: true, wrap: true, scroll: true, scrollX: true, drop: {}, stopClick: true, gap: "none", padding: "none" })`,
      {
        type: "div",
        display: "flex",
        flexDirection: "column",
        drop: {},
        hover: { background: "hover" },
        group: "hover",
        visibility: "hidden",
        groupHover: { group: "hover", visibility: "visible" },
        position: "relative",
        top: 0,
        bottom: 0,
        right: 4,
        alignItems: "center",
        fontSize: "sm",
        lineHeight: 2,
        borderRadius: "md",
        flexWrap: "wrap",
        overflowY: "scroll",
        overflowX: "scroll",
        stopPropagation: true,
        children: [],
      },
    ],
    [`ui.column({ radius: 3, rounded: true }).borderRadius`, 3],
    [`ui.column({ hideOnHover: true }).groupHover`, { group: "hover", visibility: "hidden" }],
    [`ui.column({ key: "k", id: "i", title: null }).key`, "k"],
  ]);
});

test("layout children: strings become body text, stack and sideways strips wrap each child", async () => {
  await table([
    [`ui.div(null, ["s"]).children`, ["s"]],
    [`ui.div({ children: ["p"], gap: 1 })`, { type: "div", gap: 1, children: ["p"] }],
    [
      `ui.column(null, ["s", 2]).children`,
      [
        { type: "text", text: "s", style: "body" },
        { type: "text", text: "2", style: "body" },
      ],
    ],
    [`ui.column({ children: ["p"] }).children`, [{ type: "text", text: "p", style: "body" }]],
    [
      `ui.column({ stack: true }, [h("text", { key: "a" }, "a"), h("text", { id: "b" }, "b")]).children`,
      [
        {
          type: "div",
          key: "a",
          position: "absolute",
          top: 0,
          right: 0,
          bottom: 0,
          left: 0,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          children: [{ type: "text", key: "a", text: "a" }],
        },
        {
          type: "div",
          key: "#b",
          position: "absolute",
          top: 0,
          right: 0,
          bottom: 0,
          left: 0,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          children: [{ type: "text", id: "b", text: "b" }],
        },
      ],
    ],
    [
      `ui.row({ scrollX: true }, ["x"]).children`,
      [
        {
          type: "div",
          flexGrow: 0,
          flexShrink: 0,
          flexBasis: "auto",
          children: [{ type: "text", text: "x", style: "body" }],
        },
      ],
    ],
  ]);
  // The shared prop values are frozen and the same object in every element.
  assert.equal(
    await inPlugin(
      `ui.row({ hover: true }).hover === ui.column({ hover: true }).hover && Object.isFrozen(ui.row({ hover: true }).hover)`,
    ),
    true,
  );
  assert.equal(await inPlugin(`ui.row({ bordered: true }).border === ui.column({ bordered: true }).border`), true);
});

test("the ui components", async () => {
  await table([
    [`ui.text(null)`, { type: "text", text: "", style: "body" }],
    [`ui.text(5, { color: "red", text: "t" })`, { type: "text", text: "t", color: "red", style: "body" }],
    [`ui.text("a", { style: "muted" })`, { type: "text", text: "a", style: "muted" }],
    [`ui.heading("H")`, { type: "text", text: "H", style: "heading" }],
    [`ui.muted(undefined)`, { type: "text", text: "", style: "muted" }],
    [`ui.markdown("**m**", { wrap: true })`, { type: "markdown", text: "**m**", wrap: true }],
    [`ui.code(1, "js")`, { type: "code", text: "1", language: "js" }],
    [`ui.diff({ before: "a", after: "b" })`, { type: "diff", before: "a", after: "b" }],
    [`ui.diff("@@", "f.txt")`, { type: "diff", diff: "@@", path: "f.txt" }],
    [`ui.icon("x", { size: 3 })`, { type: "icon", name: "x", size: 3 }],
    [`ui.button({ label: "b", type: "submit" })`, { type: "button", label: "b" }],
    [`ui.switch({ on: true })`, { type: "switch", on: true }],
    [`ui.view({ view: 7 })`, { type: "view", view: 7 }],
    [`ui.badge("n", "info")`, { type: "badge", text: "n", variant: "info" }],
    [
      `ui.list({ items: [null, { label: "a", detail: null, actions: [{ id: "x", icon: undefined }, null] }, { label: "b" }], dense: true })`,
      {
        type: "list",
        items: [
          { label: "a", actions: [{ id: "x" }, {}] },
          { label: "b", actions: [] },
        ],
        dense: true,
      },
    ],
    [
      `ui.card({ title: "t" }, ["x", h("badge", null, "b")])`,
      {
        type: "card",
        title: "t",
        children: [
          { type: "text", text: "x", style: "body" },
          { type: "badge", text: "b" },
        ],
      },
    ],
    [`ui.panel({ children: ["p"] })`, { type: "panel", children: [{ type: "text", text: "p", style: "body" }] }],
    [`ui.slot("s", ["x"])`, { type: "slot", name: "s", children: [{ type: "text", text: "x", style: "body" }] }],
    [`[ui.divider(), ui.spacer(), ui.spinner()]`, [{ type: "divider" }, { type: "spacer" }, { type: "spinner" }]],
    [`ui.empty(0)`, { type: "empty", text: "0" }],
    [
      `ui.scroller({ follow: true }, ["a"])`,
      { type: "scroller", follow: true, items: [{ type: "text", text: "a", style: "body" }] },
    ],
    [`ui.scroller({ items: ["b"] })`, { type: "scroller", items: [{ type: "text", text: "b", style: "body" }] }],
    [
      `ui.tree({ items: [{ id: "a", note: null, children: [{ id: "b" }] }] })`,
      { type: "tree", items: [{ id: "a", children: [{ id: "b", children: [] }] }] },
    ],
    [`ui.pluginPanel({ plugin: "x" })`, { type: "plugin_panel", plugin: "x" }],
    [`ui.terminal({ terminal: "t1" })`, { type: "terminal", terminal: "t1" }],
    [
      `ui.securityCard({ kind: "approval", id: "1", chatId: "c", extra: 1 })`,
      { type: "security_card", kind: "approval", id: "1", chatId: "c" },
    ],
    [`ui.secretInput({ id: 5, setting: "token", other: 1 })`, { type: "secret_input", id: "5", setting: "token" }],
    [`ui.secretInput({})`, { type: "secret_input", id: "" }],
    [`ui.toolView({ call: { id: 9, name: "t" } })`, { type: "tool_view", call: { id: 9, name: "t" }, id: "9" }],
    [`ui.toolView({ call: { id: 9 }, id: "mine" }).id`, "mine"],
    [`ui.toolView({}).id`, ""],
    [`ui.h === h && ui.html === html`, true],
  ]);
});

test("html: one root, several roots, interpolated types, props and children, cached templates", async () => {
  await table([
    [`html\`<div a="1"><text>hi</text></div>\``, { type: "div", a: "1", children: [{ type: "text", text: "hi" }] }],
    [`html\`<divider /><spacer />\``, [{ type: "divider" }, { type: "spacer" }]],
    [`html\`<\${"badge"} variant=\${"info"}>b</\${"badge"}>\``, { type: "badge", variant: "info", text: "b" }],
    [`html\`<div ...\${{ gap: 1, style: { gap: 2 } }} />\``, { type: "div", gap: 2 }],
    [`html\`<row>\${["a", "b"]}</row>\`.children.length`, 2],
    [`html\`<button onClick=\${() => 1}>Go</button>\``, { type: "button", onClick: "<fn>", label: "Go" }],
    [
      `(() => { const t = (n) => html\`<text>\${n}</text>\`; return [t(1), t(2)]; })()`,
      [
        { type: "text", text: "1" },
        { type: "text", text: "2" },
      ],
    ],
  ]);
});
