// Mentions: what the composer offers after an at sign. The plugin sets its whole list at once; the kernel pushes every
// plugin's lists back as the mention mirror (mirrors.js).
import {
  ArrayIsArray,
  ArrayPrototypePush,
  ObjectFreeze,
  RegExpPrototypeExec,
  String,
  TypeError,
  defineMember,
} from "./intrinsics.js";
import { native } from "./natives.js";
import { mirrors, registry, self } from "./state.js";
import { member } from "./errors.js";

const WHITE_SPACE = /\s/;
// Present, as strings, only when given a truthy value.
const OPTIONAL = ["detail", "icon", "keywords"];

function given(value) {
  return value !== undefined && value !== null;
}

/**
 * One mention in its stored form; throws when its token is missing, empty or holds white space. A missing token is
 * refused rather than taken as the text "undefined".
 */
function normalised(entry) {
  const raw = member(entry, "token");
  const token = given(raw) ? String(raw) : "";
  if (token === "" || RegExpPrototypeExec(WHITE_SPACE, token) !== null) {
    throw new TypeError("a mention needs a token without spaces");
  }
  const id = member(entry, "id");
  const label = member(entry, "label");
  const mention = { id: given(id) ? String(id) : token, token, label: given(label) ? String(label) : token };
  for (let i = 0; i < OPTIONAL.length; i++) {
    const value = member(entry, OPTIONAL[i]);
    if (value) defineMember(mention, OPTIONAL[i], String(value));
  }
  const prompt = member(entry, "prompt");
  defineMember(mention, "prompt", given(prompt) ? String(prompt) : "");
  return mention;
}

/** `api.mentions.set(list)`: replaces the plugin's mentions, only when every entry is valid. */
function setMentions(list) {
  const entries = !given(list) ? [] : ArrayIsArray(list) ? list : [list];
  const stored = [];
  for (let i = 0; i < entries.length; i++) ArrayPrototypePush(stored, normalised(entries[i]));
  registry.mentions = stored;
  native.changed("mentions");
}

/** `api.mentions.list()`: every plugin's mentions as the kernel last pushed them; before any push, our own. */
function listMentions() {
  const list = [];
  if (mirrors.mentions !== null) {
    for (let i = 0; i < mirrors.mentions.length; i++) ArrayPrototypePush(list, mirrors.mentions[i]);
    return list;
  }
  for (let i = 0; i < registry.mentions.length; i++) {
    ArrayPrototypePush(list, ObjectFreeze({ ...registry.mentions[i], plugin: self.plugin }));
  }
  return list;
}

/** The `mentions` member of the API object. */
export function makeMentions() {
  return { set: setMentions, list: listMentions };
}
