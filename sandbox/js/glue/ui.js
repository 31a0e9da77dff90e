// The element factory `h`, the template tag `html` and the `ui` kit of components. A streaming chat
// re-renders every few tens of milliseconds, so each factory writes one new object per element and
// reuses the shared prop values of the layout conversion.
import {
  ArrayIsArray,
  ArrayPrototypeConcat,
  ArrayPrototypeMap,
  ArrayPrototypePush,
  ArrayPrototypeSome,
  ObjectAssign,
  ObjectKeys,
  String,
} from "./intrinsics.js";
import { CHILDREN, TEXTUAL, clean, flatten, legacyChildren } from "./elements.js";
import { layoutDiv } from "./layout.js";
import htm from "htm";

/** The element factory: `h(type, props, ...children)`. */
export function h(type, props, ...children) {
  if (typeof type === "function") return callComponent(type, props, children);
  const element = { type };
  mergeProps(element, props);
  element.type = type;
  const kids = flatten(children);
  if (type === "column" || type === "row") return layoutDiv(type, element, kids.length ? kids : undefined);
  if (TEXTUAL[type] === true) {
    if (kids.length && !given(element.text)) element.text = joined(kids);
    return element;
  }
  if (type === "button") {
    if (kids.length && !given(element.label) && !ArrayPrototypeSome(kids, isObject)) element.label = joined(kids);
    return element;
  }
  const childProp = CHILDREN[type];
  if (childProp !== undefined && kids.length) {
    element[childProp] = ArrayPrototypeConcat(flatten(element[childProp]), kids);
  }
  return element;
}

function callComponent(component, props, children) {
  const args = {};
  if (props !== null && props !== undefined) ObjectAssign(args, props);
  args.children = flatten(children);
  return component(args);
}

// A `style` object is spread over the props, so its members win over props of the same name.
function mergeProps(element, props) {
  if (props === null || props === undefined) return;
  const style = props.style;
  const spread = style !== null && typeof style === "object";
  const names = ObjectKeys(props);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    if (!(spread && name === "style")) element[name] = props[name];
  }
  if (spread) ObjectAssign(element, style);
}

function given(value) {
  return value !== null && value !== undefined;
}

function isObject(value) {
  return value !== null && typeof value === "object";
}

function joined(kids) {
  let text = "";
  for (let i = 0; i < kids.length; i++) text += String(kids[i]);
  return text;
}

/** The template tag: htm bound to `h`; htm caches each template's parse by its strings array. */
export const html = htm.bind(h);

function textOf(value) {
  return value === null || value === undefined ? "" : String(value);
}

function withProps(type, props) {
  const element = { type };
  if (props !== null && props !== undefined) ObjectAssign(element, props);
  element.type = type;
  return element;
}

/** The component of a kit container: the props, then the children as the old containers read them. */
export function nested(type) {
  return function container(props, children) {
    const element = withProps(type, props);
    element.children = legacyChildren(children === undefined && props ? props.children : children);
    return element;
  };
}

function plain(type) {
  return (props) => withProps(type, props);
}

function div(props, children) {
  const rest = {};
  if (props !== null && props !== undefined) {
    const names = ObjectKeys(props);
    for (let i = 0; i < names.length; i++) if (names[i] !== "children") rest[names[i]] = props[names[i]];
  }
  return h("div", rest, children === undefined && props ? props.children : children);
}

function text(value, props) {
  const element = { type: "text", text: textOf(value) };
  if (props !== null && props !== undefined) ObjectAssign(element, props);
  element.type = "text";
  element.style = props && given(props.style) ? props.style : "body";
  return element;
}

function textWith(type, member) {
  return (value, props) => {
    const element = { type, [member]: member === "text" ? textOf(value) : value };
    if (props !== null && props !== undefined) ObjectAssign(element, props);
    element.type = type;
    return element;
  };
}

function diff(value, path) {
  if (value !== null && typeof value === "object") return withProps("diff", value);
  return { type: "diff", diff: textOf(value), path };
}

function list(props) {
  const element = withProps("list", props);
  const items = props && ArrayIsArray(props.items) ? props.items : [];
  const out = [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    if (!item) continue;
    const entry = clean(item);
    entry.actions = ArrayIsArray(item.actions) ? ArrayPrototypeMap(item.actions, clean) : [];
    ArrayPrototypePush(out, entry);
  }
  element.items = out;
  return element;
}

function treeItems(items) {
  if (!ArrayIsArray(items)) return [];
  return ArrayPrototypeMap(items, (item) => {
    const entry = clean(item);
    entry.children = treeItems(item ? item.children : undefined);
    return entry;
  });
}

function tree(props) {
  const element = withProps("tree", props);
  element.items = treeItems(props ? props.items : undefined);
  return element;
}

function scroller(props, items) {
  const element = withProps("scroller", props);
  element.items = legacyChildren(items === undefined && props ? props.items : items);
  return element;
}

function slot(name, children) {
  return { type: "slot", name, children: legacyChildren(children) };
}

function securityCard(props) {
  const p = props || {};
  return { type: "security_card", kind: p.kind, id: p.id, chatId: p.chatId };
}

function secretInput(props) {
  const p = props || {};
  return {
    type: "secret_input",
    id: given(p.id) ? String(p.id) : "",
    plugin: p.plugin,
    setting: p.setting,
    placeholder: p.placeholder,
    onSaved: p.onSaved,
  };
}

/** A "tool_view" element: `call`, and `id` from the props, else the call's id, else "". */
export function toolView(props) {
  const p = props || {};
  const call = p.call;
  let id = "";
  if (given(p.id)) id = String(p.id);
  else if (call !== null && call !== undefined && given(call.id)) id = String(call.id);
  return { type: "tool_view", call, id };
}

function bare(type) {
  return () => ({ type });
}

/** The kit of element constructors, also handed to the plugin as `api.ui`. */
export const ui = {
  div,
  canvas: plain("canvas"),
  column: (props, children) => layoutDiv("column", props, children),
  row: (props, children) => layoutDiv("row", props, children),
  text,
  heading: (value) => ({ type: "text", text: textOf(value), style: "heading" }),
  muted: (value) => ({ type: "text", text: textOf(value), style: "muted" }),
  markdown: textWith("markdown", "text"),
  code: (value, language) => ({ type: "code", text: textOf(value), language }),
  diff,
  icon: textWith("icon", "name"),
  image: plain("image"),
  button: plain("button"),
  input: plain("input"),
  checkbox: plain("checkbox"),
  switch: plain("switch"),
  select: plain("select"),
  combobox: plain("combobox"),
  tabs: plain("tabs"),
  progress: plain("progress"),
  editor: plain("editor"),
  view: plain("view"),
  badge: (value, variant) => ({ type: "badge", text: textOf(value), variant }),
  list,
  collapsible: nested("collapsible"),
  item: nested("item"),
  card: nested("card"),
  panel: nested("panel"),
  setting: nested("setting"),
  callout: nested("callout"),
  popover: nested("popover"),
  overlay: nested("overlay"),
  split: nested("split"),
  slot,
  divider: bare("divider"),
  spacer: bare("spacer"),
  spinner: bare("spinner"),
  empty: (value) => ({ type: "empty", text: textOf(value) }),
  scroller,
  tree,
  pluginPanel: plain("plugin_panel"),
  terminal: plain("terminal"),
  securityCard,
  secretInput,
  toolView,
  h,
  html,
};
