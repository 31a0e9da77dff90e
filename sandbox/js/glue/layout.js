// The old layout containers, "column" and "row", and their layout props, converted into the one general
// container the kernel knows: a flex "div". The steps run in a fixed order and a later one wins where two
// set the same member, so the order below is part of what a plugin sees.
import { ArrayIsArray, ObjectAssign, ObjectCreate, ObjectFreeze, ObjectKeys, SafeSet } from "./intrinsics.js";
import { keyOf, legacyChildren } from "./elements.js";

/** The props a layout container interprets itself; every other prop passes through to the div. */
export const LAYOUT_PROPS = new SafeSet([
  "stopClick",
  "floatEnd",
  "gap",
  "fill",
  "full",
  "padding",
  "align",
  "justify",
  "surface",
  "width",
  "height",
  "rounded",
  "radius",
  "scroll",
  "scrollX",
  "maxWidth",
  "maxHeight",
  "center",
  "bordered",
  "tone",
  "wrap",
  "paddingX",
  "paddingY",
  "hover",
  "opacity",
  "revealOnHover",
  "hideOnHover",
  "plainCursor",
  "stack",
  "textSize",
  "lineHeight",
  "children",
  "type",
]);

/** Tone names and the colour each gives. */
export const TONES = ObjectFreeze(
  ObjectAssign(ObjectCreate(null), {
    foreground: "foreground",
    muted: "mutedForeground",
    faint: "faint",
    primary: "primary",
    info: "info",
    success: "success",
    warning: "warning",
    danger: "danger",
  }),
);

// Shared by every element that uses them: a streaming view re-renders often, and these never change.
export const HOVER = ObjectFreeze({ background: "hover" });
export const SHOW_ON_HOVER = ObjectFreeze({ group: "hover", visibility: "visible" });
export const HIDE_ON_HOVER = ObjectFreeze({ group: "hover", visibility: "hidden" });
export const BORDER = ObjectFreeze({ width: 1, color: "border" });

const ALIGNS = new SafeSet(["start", "center", "end"]);
const JUSTIFIES = new SafeSet(["center", "end", "between"]);

function given(value) {
  return value !== null && value !== undefined;
}

/**
 * An old layout container (`kind` "column" or "row") as the div it draws.
 * `children` undefined means "use the `children` prop".
 */
export function layoutDiv(kind, p, children) {
  if (p === null || p === undefined) p = {};
  const isRow = kind === "row";
  const div = { type: "div", display: "flex", flexDirection: isRow ? "row" : "column" };
  if (isRow) div.alignItems = "center";
  copyPassThrough(p, div);
  spacing(p, div);
  sizing(p, div);
  placement(p, div);
  looks(p, div);
  behaviour(p, div);
  div.children = layoutChildren(p, children === undefined ? p.children : children);
  return div;
}

function copyPassThrough(p, div) {
  const names = ObjectKeys(p);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    const value = p[name];
    if (value !== null && value !== undefined && !LAYOUT_PROPS.has(name)) div[name] = value;
  }
}

function spacing(p, div) {
  const gap = given(p.gap) ? p.gap : "small";
  if (gap !== "none") div.gap = gap;
  const padding = given(p.padding) ? p.padding : "small";
  if (padding !== "none") div.padding = padding;
  if (given(p.paddingX)) div.paddingX = p.paddingX === "none" ? 0 : p.paddingX;
  if (given(p.paddingY)) div.paddingY = p.paddingY === "none" ? 0 : p.paddingY;
  if (given(p.opacity)) div.opacity = p.opacity;
}

function sizing(p, div) {
  if (p.fill) {
    div.flexGrow = 1;
    div.flexShrink = 1;
    div.flexBasis = "0%";
    div.minWidth = 0;
    div.minHeight = 0;
  }
  if (p.full) {
    div.width = "100%";
    div.height = "100%";
  }
  if (given(p.width)) {
    div.width = p.width;
    div.flexShrink = 0;
  }
  if (given(p.height)) div.height = p.height;
  if (given(p.maxWidth)) div.maxWidth = p.maxWidth;
  if (given(p.maxHeight)) div.maxHeight = p.maxHeight;
  if (p.center) {
    div.width = "100%";
    div.marginX = "auto";
  }
}

function placement(p, div) {
  if (ALIGNS.has(p.align)) div.alignItems = p.align;
  if (JUSTIFIES.has(p.justify)) div.justifyContent = p.justify;
}

function looks(p, div) {
  if (given(p.surface)) {
    if (p.surface !== "tint") div.background = p.surface;
    else {
      const colour = TONES[given(p.tone) ? p.tone : "muted"];
      if (colour !== undefined) div.background = colour;
    }
  }
  const clickable = given(p.onClick) || given(p.onPress);
  if (p.hover) div.hover = HOVER;
  if (p.hover || clickable) div.group = "hover";
  if (p.revealOnHover) {
    div.visibility = "hidden";
    div.groupHover = SHOW_ON_HOVER;
  }
  if (p.hideOnHover) div.groupHover = HIDE_ON_HOVER;
  if (p.floatEnd) {
    div.position = "absolute";
    div.top = 0;
    div.bottom = 0;
    div.right = 4;
    div.display = "flex";
    div.alignItems = "center";
  }
  if (given(p.textSize)) div.fontSize = p.textSize;
  if (given(p.lineHeight)) div.lineHeight = p.lineHeight;
  if (given(p.radius)) div.borderRadius = p.radius;
  else if (p.rounded) div.borderRadius = "md";
  if (p.bordered) {
    if (given(p.tone)) {
      const colour = TONES[p.tone];
      div.border = { width: 1, color: (colour !== undefined ? colour : p.tone) + "/35" };
    } else div.border = BORDER;
  }
}

function behaviour(p, div) {
  if (p.wrap) div.flexWrap = "wrap";
  if (p.stack) div.position = "relative";
  if ((given(p.onClick) || given(p.onPress)) && !p.plainCursor) div.cursor = "pointer";
  if (p.scroll) div.overflowY = "scroll";
  if (p.scrollX) div.overflowX = "scroll";
  if (given(p.drop)) div.position = "relative";
  if (p.stopClick) div.stopPropagation = true;
}

function layoutChildren(p, children) {
  const list = legacyChildren(children);
  if (p.stack) {
    for (let i = 0; i < list.length; i++) list[i] = stackLayer(list[i]);
  } else if (p.scrollX) {
    for (let i = 0; i < list.length; i++) list[i] = stripCell(list[i]);
  }
  return list;
}

// A child of a stack fills the container and is centred in it.
function stackLayer(child) {
  return {
    type: "div",
    key: childKey(child),
    position: "absolute",
    top: 0,
    right: 0,
    bottom: 0,
    left: 0,
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    children: [child],
  };
}

// A child of a sideways strip keeps its own width instead of shrinking to fit.
function stripCell(child) {
  return { type: "div", key: childKey(child), flexGrow: 0, flexShrink: 0, flexBasis: "auto", children: [child] };
}

function childKey(child) {
  return typeof child === "object" && !ArrayIsArray(child) ? keyOf(child) : undefined;
}
