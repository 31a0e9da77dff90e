// The preview page: keeps each view's node tree by applying every "ui/patch" in order (the kernel test
// driver's tree model), draws the views by slot, sends clicks and input as UI events, and shows the log.
import { TreeModel } from "/tree-model.mjs";
import { drawView } from "/draw.js";

const LOG_KEEP = 500;
let model = new TreeModel();
let views = [];
const drawn = new Map(); // view id -> { article, body, cache }

const $ = (id) => document.getElementById(id);

function post(path, body) {
  return fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) })
    .then((response) => response.json())
    .catch(() => ({}));
}

function setStatus(status) {
  $("plugin").textContent = status.plugin ?? "tandril-dev";
  const element = $("status");
  element.dataset.state = status.state;
  element.textContent = status.message ? `${status.state}: ${status.message}` : status.state;
}

function addLog(entry) {
  const line = document.createElement("li");
  line.dataset.level = entry.level;
  line.textContent = `[${entry.level}] ${entry.message}`;
  $("log").appendChild(line);
  while ($("log").children.length > LOG_KEEP) $("log").firstElementChild.remove();
  line.scrollIntoView({ block: "nearest" });
}

function setCommands(commands) {
  $("commands").replaceChildren(
    ...commands.map((command) => {
      const item = document.createElement("li");
      const button = item.appendChild(document.createElement("button"));
      button.type = "button";
      button.textContent = command.title ?? command.id;
      button.title = command.id;
      button.addEventListener("click", () => post("/command", { id: command.id }));
      return item;
    }),
  );
}

// The plugin's settings as the manifest declares them; an edit is taken as JSON when it reads as JSON
// (numbers, booleans, lists), and as text otherwise.
function setSettings(settings) {
  $("settings").replaceChildren(
    ...settings.map((setting) => {
      const row = document.createElement("tr");
      const name = row.appendChild(document.createElement("td"));
      name.textContent = setting.title;
      name.title = setting.key;
      const input = row.appendChild(document.createElement("td")).appendChild(document.createElement("input"));
      input.dataset.setting = setting.key;
      input.value = typeof setting.value === "string" ? setting.value : JSON.stringify(setting.value);
      input.disabled = setting.secret;
      input.addEventListener("change", () => {
        let value = input.value;
        try {
          value = JSON.parse(input.value);
        } catch {}
        post("/setting", { key: setting.key, value });
      });
      return row;
    }),
  );
}

const titleOf = (id) => views.find((view) => view.id === id)?.title ?? "";

// Lays the views out by slot, in the order of the list ("ui/views" comes sorted by order, then id).
function setViews(list) {
  views = list;
  const slots = new Map();
  for (const view of views) {
    if (!slots.has(view.slot)) slots.set(view.slot, []);
    slots.get(view.slot).push(view);
  }
  for (const id of [...drawn.keys()]) {
    if (!views.some((view) => view.id === id)) {
      drawn.delete(id);
      model.views.delete(id);
    }
  }
  const sections = [...slots].map(([slot, members]) => {
    const section = document.createElement("section");
    section.className = "slot";
    section.dataset.slot = slot;
    section.appendChild(document.createElement("h2")).textContent = slot;
    for (const view of members) section.appendChild(viewBox(view).article);
    return section;
  });
  $("slots").replaceChildren(...sections);
}

function viewBox(view) {
  let box = drawn.get(view.id);
  if (box === undefined) {
    const article = document.createElement("article");
    article.className = "view";
    article.dataset.view = String(view.id);
    const header = article.appendChild(document.createElement("header"));
    const body = article.appendChild(document.createElement("div"));
    body.className = "view-body";
    box = { article, header, body, cache: new Map() };
    drawn.set(view.id, box);
    redraw(view.id);
  }
  box.header.replaceChildren(document.createTextNode(view.title ?? `view ${view.id}`));
  box.header.appendChild(document.createElement("small")).textContent = `#${view.id}`;
  return box;
}

function redraw(viewId) {
  const box = drawn.get(viewId);
  const tree = model.tree(viewId, { withIds: true });
  if (box === undefined || tree === undefined) return;
  const send = (node, event, payload) => post("/event", { view: viewId, node, event, payload });
  const seen = () => model.views.get(viewId)?.seen ?? 0;
  drawView(box.body, tree, box.cache, { send, seen, titleOf });
}

function applyPatch(patch) {
  // A page that joined late waits for the whole tree its arrival asked for.
  if (!model.views.has(patch.view) && patch.reset !== true) return;
  try {
    model.apply(patch);
  } catch (error) {
    console.error(error);
    model.views.delete(patch.view);
    drawn.get(patch.view)?.cache.clear();
    post("/resync", { view: patch.view });
    return;
  }
  redraw(patch.view);
}

const events = new EventSource("/events");
const on = (name, handle) => events.addEventListener(name, (event) => handle(JSON.parse(event.data)));
on("hello", (hello) => {
  model = new TreeModel();
  for (const box of drawn.values()) box.cache.clear();
  drawn.clear();
  setStatus(hello.status);
  setViews(hello.views);
  setCommands(hello.commands);
  setSettings(hello.settings);
  $("log").replaceChildren();
  hello.logs.forEach(addLog);
  $("connection").dataset.state = "open";
  $("connection").textContent = "connected";
});
on("patch", applyPatch);
on("views", setViews);
on("commands", setCommands);
on("settings", setSettings);
on("log", addLog);
on("status", setStatus);
events.addEventListener("error", () => {
  $("connection").dataset.state = "closed";
  $("connection").textContent = "reconnecting…";
});
