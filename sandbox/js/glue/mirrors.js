// What every plugin registered, as the kernel last pushed it: slash commands, tool renderers and mentions. Each push
// replaces its mirror whole; a mirror is null until its first push and survives unloads and reloads. The API's read
// members (commands.js, toolviews.js, mentions.js) hand out copies, so a plugin cannot change what it read.
import { ArrayIsArray, ObjectFreeze } from "./intrinsics.js";
import { parse, stringify } from "./natives.js";
import { mirrors } from "./state.js";
import { member } from "./errors.js";
import { notifications } from "./dispatch.js";

/** A deep copy of a JSON value; what JSON cannot write becomes null. */
export function copyJson(value) {
  const text = stringify(value);
  return text === undefined ? null : parse(text);
}

/** A pushed list as its mirror: anything but an array (absent included) counts as an empty list. */
function mirrorList(value) {
  return ArrayIsArray(value) ? value : [];
}

/** The kernel's requests and notifications this part answers; index.js enters them in the tables. */
export const methods = {
  notifications: [
    [
      "ui/slash_registry",
      (params) => {
        mirrors.slash = mirrorList(member(params, "commands"));
      },
    ],
    [
      "ui/tool_renderer_registry",
      (params) => {
        mirrors.toolRenderers = mirrorList(member(params, "renderers"));
      },
    ],
    // The composer reads the mentions at every keystroke: they are frozen once here rather than copied at each read.
    [
      "ui/mention_registry",
      (params) => {
        const list = mirrorList(member(params, "mentions"));
        for (let i = 0; i < list.length; i++) ObjectFreeze(list[i]);
        mirrors.mentions = list;
      },
    ],
  ],
};
