// Draws a view's node tree with plain HTML. Each node keeps its element across patches (by node id), so
// an input keeps its focus and caret while the plugin re-renders; an element is made anew only for a new
// node. A prop that is `true` where the plugin had a function is a handler: the element sends the event
// with the handler's path in the node's props.

const SIZES = { none: "0", xsmall: "2px", small: "4px", medium: "8px", large: "16px", xlarge: "24px" };
const RADII = { none: "0", sm: "4px", md: "6px", lg: "10px", full: "999px" };

const size = (value) => (typeof value === "number" ? `${value}px` : (SIZES[value] ?? String(value)));

/** A colour name of the kit ("danger", "warning/35", "card") as CSS. */
function colour(name) {
  const [base, alpha] = String(name).split("/");
  const known = getComputedStyle(document.documentElement).getPropertyValue(`--${base}`).trim() !== "";
  const css = known ? `var(--${base})` : base;
  return alpha === undefined ? css : `color-mix(in srgb, ${css} ${alpha}%, transparent)`;
}

// The div props that layout containers produce, as CSS.
const STYLE = {
  display: (v) => ["display", v],
  flexDirection: (v) => ["flex-direction", v],
  alignItems: (v) => ["align-items", v === "start" || v === "end" ? `flex-${v}` : v],
  justifyContent: (v) => [
    "justify-content",
    v === "between" ? "space-between" : v === "start" || v === "end" ? `flex-${v}` : v,
  ],
  gap: (v) => ["gap", size(v)],
  padding: (v) => ["padding", size(v)],
  paddingX: (v) => ["padding-inline", size(v)],
  paddingY: (v) => ["padding-block", size(v)],
  width: (v) => ["width", size(v)],
  height: (v) => ["height", size(v)],
  maxWidth: (v) => ["max-width", size(v)],
  maxHeight: (v) => ["max-height", size(v)],
  minWidth: (v) => ["min-width", size(v)],
  minHeight: (v) => ["min-height", size(v)],
  flexGrow: (v) => ["flex-grow", v],
  flexShrink: (v) => ["flex-shrink", v],
  flexBasis: (v) => ["flex-basis", v],
  flexWrap: (v) => ["flex-wrap", v],
  background: (v) => ["background", colour(v)],
  color: (v) => ["color", colour(v)],
  border: (v) => ["border", `${v.width ?? 1}px solid ${colour(v.color ?? "border")}`],
  borderRadius: (v) => ["border-radius", RADII[v] ?? size(v)],
  opacity: (v) => ["opacity", v],
  position: (v) => ["position", v],
  top: (v) => ["top", size(v)],
  right: (v) => ["right", size(v)],
  bottom: (v) => ["bottom", size(v)],
  left: (v) => ["left", size(v)],
  overflowX: (v) => ["overflow-x", v === "scroll" ? "auto" : v],
  overflowY: (v) => ["overflow-y", v === "scroll" ? "auto" : v],
  fontSize: (v) => ["font-size", size(v)],
  lineHeight: (v) => ["line-height", v],
  cursor: (v) => ["cursor", v],
  marginX: (v) => ["margin-inline", v],
  visibility: (v) => ["visibility", v],
};

function applyStyle(element, props) {
  element.removeAttribute("style");
  for (const [name, value] of Object.entries(props)) {
    const rule = STYLE[name];
    if (rule === undefined || value === null || value === undefined || value === true) continue;
    const [property, css] = rule(value);
    element.style.setProperty(property, String(css));
  }
}

const make = (tag, className) => {
  const element = document.createElement(tag);
  if (className) element.className = className;
  return element;
};

const labelOf = (entry) =>
  String(entry?.label ?? entry?.title ?? entry?.name ?? entry?.text ?? entry?.value ?? entry ?? "");
const valueOf = (entry) =>
  typeof entry === "object" && entry !== null ? (entry.value ?? entry.id ?? labelOf(entry)) : entry;

// One node's element: `el` in the page, `box` where its children go (none for a leaf), `update(props)`.
// Handlers read `node.props` when they fire, so they always send what the latest patch drew.
const TYPES = {
  div(node) {
    const el = make("div");
    return { el, box: el, update: (props) => applyStyle(el, props) };
  },
  text(node) {
    const el = make("span");
    return {
      el,
      update: (props) => {
        el.className = `text text-${props.style ?? "body"}`;
        el.style.display = props.style === "heading" ? "block" : "";
        el.textContent = String(props.text ?? "");
      },
    };
  },
  markdown(node) {
    const el = make("div", "markdown");
    return { el, update: (props) => (el.textContent = String(props.text ?? "")) };
  },
  code(node) {
    const el = make("pre");
    const code = el.appendChild(make("code"));
    return {
      el,
      update: (props) => ((code.textContent = String(props.text ?? "")), (el.dataset.language = props.language ?? "")),
    };
  },
  diff(node) {
    const el = make("pre", "diff");
    return {
      el,
      update: (props) => {
        el.replaceChildren();
        for (const line of String(props.diff ?? props.text ?? "").split("\n")) {
          const row = el.appendChild(make("div", line.startsWith("+") ? "add" : line.startsWith("-") ? "del" : ""));
          row.textContent = line;
        }
      },
    };
  },
  icon(node) {
    const el = make("span", "icon");
    return { el, update: (props) => ((el.textContent = "◆"), (el.title = String(props.name ?? ""))) };
  },
  image(node) {
    const el = make("span", "kit stand-in");
    return { el, update: (props) => (el.textContent = `image ${props.id ?? props.path ?? ""}`) };
  },
  button(node, send) {
    const el = make("button");
    el.type = "button";
    el.addEventListener("click", (event) => {
      event.stopPropagation();
      if (node.props.onClick === true) send("onClick", null);
      if (node.props.onPress === true) send("onPress", null);
    });
    return {
      el,
      update: (props) => {
        el.textContent = String(props.label ?? props.text ?? "");
        el.disabled = props.disabled === true;
        el.title = props.tooltip ?? props.title ?? "";
      },
    };
  },
  input: (node, send, context) => field(node, send, make("input"), context),
  editor: (node, send, context) => field(node, send, make("textarea"), context),
  checkbox: (node, send) => toggle(node, send, ""),
  switch: (node, send) => toggle(node, send, "switch"),
  select: (node, send) => choice(node, send),
  combobox: (node, send) => choice(node, send),
  tabs(node, send) {
    const el = make("div", "tabs");
    return {
      el,
      update: (props) => {
        el.replaceChildren();
        for (const tab of props.tabs ?? props.items ?? props.options ?? []) {
          const button = el.appendChild(make("button"));
          button.type = "button";
          button.textContent = labelOf(tab);
          button.setAttribute("aria-selected", String(valueOf(tab) === props.value));
          button.addEventListener("click", () => node.props.onChange === true && send("onChange", valueOf(tab)));
        }
      },
    };
  },
  progress(node) {
    const el = make("progress");
    return { el, update: (props) => ((el.max = props.max ?? 1), (el.value = props.value ?? 0)) };
  },
  badge(node) {
    const el = make("span", "badge");
    return {
      el,
      update: (props) => ((el.textContent = String(props.text ?? "")), (el.dataset.variant = props.variant ?? "")),
    };
  },
  list(node, send) {
    const el = make("ul", "list");
    return { el, update: (props) => drawItems(el, props.items ?? [], "items", node, send) };
  },
  tree(node, send) {
    const el = make("ul", "list tree");
    return { el, update: (props) => drawItems(el, props.items ?? [], "items", node, send, true) };
  },
  collapsible(node) {
    const el = make("details", "kit");
    el.open = true;
    const summary = el.appendChild(make("summary", "kit-title"));
    const box = el.appendChild(make("div"));
    return { el, box, update: (props) => (summary.textContent = String(props.title ?? props.label ?? "")) };
  },
  slot(node) {
    const el = make("div", "kit kit-slot");
    const name = el.appendChild(make("small"));
    const box = el.appendChild(make("div"));
    return { el, box, update: (props) => (name.textContent = `slot ${props.name ?? ""}`) };
  },
  scroller(node) {
    const el = make("div");
    el.style.overflow = "auto";
    el.style.maxHeight = "320px";
    return { el, box: el, update: () => {} };
  },
  view(node, send, context) {
    const el = make("div", "kit stand-in");
    return {
      el,
      update: (props) =>
        (el.textContent = `view ${props.id ?? props.view ?? ""} ${context.titleOf(props.id ?? props.view)}`),
    };
  },
  divider: () => ({ el: make("hr"), update: () => {} }),
  spacer() {
    const el = make("div");
    el.style.flexGrow = "1";
    return { el, update: () => {} };
  },
  spinner: () => ({ el: make("span", "spinner"), update: () => {} }),
  empty(node) {
    const el = make("div", "empty");
    return { el, update: (props) => (el.textContent = String(props.text ?? "")) };
  },
  canvas(node) {
    const el = make("div", "kit stand-in");
    return {
      el,
      update: (props) =>
        (el.textContent = `canvas, ${Array.isArray(props.commands) ? props.commands.length : 0} draw commands`),
    };
  },
};

// The kit's containers: a box with an optional title and detail line above the children.
for (const type of ["item", "card", "panel", "setting", "callout", "popover", "overlay", "split"]) {
  TYPES[type] = (node, send) => {
    const el = make("div", `kit kit-${type}`);
    const title = el.appendChild(make("div", "kit-title"));
    const detail = el.appendChild(make("div", "kit-detail"));
    const box = el.appendChild(make("div"));
    box.style.display = "flex";
    box.style.flexDirection = type === "split" ? "row" : "column";
    box.style.gap = "6px";
    el.addEventListener("click", (event) => {
      if (node.props.onClick !== true) return;
      event.stopPropagation();
      send("onClick", null);
    });
    return {
      el,
      box,
      update: (props) => {
        title.textContent = String(props.title ?? props.label ?? "");
        title.hidden = title.textContent === "";
        detail.textContent = String(props.description ?? props.detail ?? "");
        detail.hidden = detail.textContent === "";
      },
    };
  };
}

// The application's own widgets: the preview names them instead of drawing them.
const STAND_INS = {
  plugin_panel: (p) => `plugin panel ${p.plugin ?? ""}`,
  terminal: (p) => `terminal ${p.terminal ?? ""}`,
  security_card: (p) => `the application's ${p.kind ?? ""} card ${p.id ?? ""}`,
  secret_input: (p) => `secret field for the setting ${p.setting ?? ""}`,
  tool_view: (p) => `tool call ${p.call?.name ?? p.id ?? ""}`,
};
for (const [type, describe] of Object.entries(STAND_INS)) {
  TYPES[type] = () => {
    const el = make("div", "kit stand-in");
    return { el, update: (props) => (el.textContent = describe(props)) };
  };
}

// A text field. While it has the focus, the value the plugin draws replaces what the user typed only once
// the plugin has seen every event of this field (the patch's `seen` is at least the seq of the field's
// last event): a value drawn before that is a step behind the user.
function field(node, send, el, context) {
  if (el.tagName === "INPUT") el.type = "text";
  let pending = 0;
  let lastSeq = 0;
  const refresh = () => {
    const current = pending === 0 && context.seen() >= lastSeq;
    if (document.activeElement !== el || current) el.value = String(node.props.value ?? "");
  };
  const tell = (path) => {
    pending++;
    send(path, el.value).then((answer) => {
      pending--;
      lastSeq = Math.max(lastSeq, answer?.seq ?? 0);
      refresh();
    });
  };
  el.addEventListener("input", () => {
    if (node.props.onChange === true) tell("onChange");
    if (node.props.onInput === true) tell("onInput");
  });
  el.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && el.tagName === "INPUT" && node.props.onSubmit === true) tell("onSubmit");
  });
  return {
    el,
    update: (props) => {
      refresh();
      el.placeholder = String(props.placeholder ?? "");
      el.disabled = props.disabled === true;
    },
  };
}

function toggle(node, send, className) {
  const el = make("label", className);
  const box = el.appendChild(make("input"));
  box.type = "checkbox";
  const text = el.appendChild(make("span"));
  box.addEventListener("change", () => node.props.onChange === true && send("onChange", box.checked));
  return {
    el,
    update: (props) => {
      box.checked = props.checked === true || props.value === true;
      text.textContent = String(props.label ?? "");
    },
  };
}

function choice(node, send) {
  const el = make("select");
  el.addEventListener("change", () => node.props.onChange === true && send("onChange", el.value));
  return {
    el,
    update: (props) => {
      el.replaceChildren();
      for (const option of props.options ?? props.items ?? []) {
        const entry = el.appendChild(make("option"));
        entry.value = String(valueOf(option));
        entry.textContent = labelOf(option);
      }
      if (props.value !== undefined) el.value = String(props.value);
    },
  };
}

// The entries of a list or tree, each clickable when it has a handler, with its actions as buttons.
function drawItems(el, items, at, node, send, nested = false) {
  el.replaceChildren();
  items.forEach((item, index) => {
    const path = `${at}.${index}`;
    const row = el.appendChild(make("li"));
    row.appendChild(make("span")).textContent = labelOf(item);
    if (item?.detail ?? item?.description)
      row.appendChild(make("span", "detail")).textContent = String(item.detail ?? item.description);
    if (item?.onClick === true) {
      row.dataset.clickable = "";
      row.addEventListener("click", () => send(`${path}.onClick`, null));
    }
    (Array.isArray(item?.actions) ? item.actions : []).forEach((action, which) => {
      const button = row.appendChild(make("button"));
      button.type = "button";
      button.textContent = labelOf(action);
      button.addEventListener("click", (event) => {
        event.stopPropagation();
        if (action?.onClick === true) send(`${path}.actions.${which}.onClick`, null);
      });
    });
    if (nested && Array.isArray(item?.children) && item.children.length > 0) {
      const inner = el.appendChild(make("ul", "list"));
      inner.style.paddingLeft = "16px";
      drawItems(inner, item.children, `${path}.children`, node, send, true);
    }
  });
}

function unknown(node) {
  const el = make("div", "kit stand-in");
  const name = el.appendChild(make("small"));
  const box = el.appendChild(make("div"));
  return { el, box, update: () => (name.textContent = node.type) };
}

/**
 * Draws `tree` ({ id, type, props, children } or null) into `body`, reusing the elements of `cache` (node
 * id to drawn node) and dropping those of nodes that are gone. `context.send(node, path, payload)` sends
 * an event and resolves with its answer (`seq` included); `context.seen()` is the `seen` of the view's
 * latest patch; `context.titleOf(view)` names another view.
 */
export function drawView(body, tree, cache, context) {
  const used = new Set();
  const drawNode = (node) => {
    used.add(node.id);
    let drawn = cache.get(node.id);
    if (drawn === undefined || drawn.type !== node.type) {
      const holder = { type: node.type, props: node.props };
      const send = (path, payload) => context.send(node.id, path, payload);
      drawn = { type: node.type, holder, ...(TYPES[node.type] ?? unknown)(holder, send, context) };
      drawn.el.dataset.node = String(node.id);
      drawn.el.dataset.type = node.type;
      cache.set(node.id, drawn);
    }
    drawn.holder.props = node.props;
    drawn.update(node.props);
    const children = node.children.map(drawNode);
    if (drawn.box !== undefined) place(drawn.box, children);
    return drawn.el;
  };
  place(body, tree === null ? [] : [drawNode(tree)]);
  for (const id of [...cache.keys()]) if (!used.has(id)) cache.delete(id);
}

// Makes `box`'s children exactly `elements`, moving only what is out of place.
function place(box, elements) {
  elements.forEach((element, index) => {
    if (box.children[index] !== element) box.insertBefore(element, box.children[index] ?? null);
  });
  while (box.children.length > elements.length) box.lastElementChild.remove();
}
