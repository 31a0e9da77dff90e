// What the runtime and the glue must both spell the same way, kept once. The build writes the C++ side of it into a
// header (sandbox/tools/contract_header.mjs makes generated/glue_contract.hpp), so a change here reaches both.
// Plain data only: the generator imports this file under Node.

/** The natives the runtime binds on the global object before the glue runs: private name -> global name. */
export const NATIVE_NAMES = {
  send: "__send",
  respond: "__respond",
  respondStructured: "__respond_structured",
  request: "__request",
  requestService: "__request_service",
  notify: "__notify",
  writeJson: "__write_json",
  markDirty: "__mark_dirty",
  changed: "__changed",
  timerSet: "__timer_set",
  timerClear: "__timer_clear",
  now: "__now",
  utf8Encode: "__utf8_encode",
  utf8Decode: "__utf8_decode",
  b64Encode: "__b64_encode",
  b64Decode: "__b64_decode",
  clone: "__clone",
  cloneMember: "__clone_member",
  cloneRemember: "__clone_remember",
  viewCreate: "__view_create",
  viewSame: "__view_same",
  randomBytes: "__random_bytes",
  urlParse: "__url_parse",
  urlUpdate: "__url_update",
  lazyPart: "__lazy_part",
  recordLike: "__record_like",
  intlDefaults: "__intl_defaults",
  intlLocale: "__intl_locale",
  intlTimeZone: "__intl_time_zone",
  intlDateFormat: "__intl_date_format",
  intlDatePattern: "__intl_date_pattern",
  intlNumberFormat: "__intl_number_format",
  intlDateRange: "__intl_date_range",
  intlNumberRange: "__intl_number_range",
  intlPlural: "__intl_plural",
  intlPluralCategories: "__intl_plural_categories",
  intlCompare: "__intl_compare",
  intlCase: "__intl_case",
  intlSegment: "__intl_segment",
  intlRelativeTime: "__intl_relative_time",
  intlList: "__intl_list",
  intlValues: "__intl_values",
  intlNumberingSystem: "__intl_numbering_system",
};

/**
 * The registration lists whose changes the runtime announces, in the order of its change flags: the kind a part hands
 * `native.changed`, and the notification that announces it. A list goes whole, as the params' `member`, in this
 * order; tools and agents (no `member`) are announced bare after the lists, and the kernel asks for them again.
 */
export const CHANGE_KINDS = [
  { kind: "views", method: "ui/views", member: "views" },
  { kind: "commands", method: "ui/commands", member: "commands" },
  { kind: "slash", method: "ui/slash", member: "commands" },
  { kind: "tool_renderers", method: "ui/tool_renderers", member: "renderers" },
  { kind: "tools", method: "host/tools.changed" },
  { kind: "agents", method: "host/agents.changed" },
  { kind: "mentions", method: "ui/mentions", member: "mentions" },
  { kind: "palette", method: "ui/palette", member: "providers" },
];

/** What the glue's `message` answers: an agent event makes the runtime hold its renders a moment, so a burst costs one flush. */
export const MESSAGE_HANDLED = 0;
export const MESSAGE_AGENT_EVENT = 1;
