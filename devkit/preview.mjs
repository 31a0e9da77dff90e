// The preview page's server, on localhost only. The page (devkit/preview/) opens one server-sent event
// stream and posts what the user does:
//
//   GET  /events   "hello" (status, views, commands, settings, recent logs), then "patch", "views",
//                  "commands", "settings", "log" and "status" as they happen
//   POST /event    { view, node, event, payload }: a "ui/event" with the next seq; answers { handled, seq }
//   POST /resync   { view }: the page lost a view's tree; the plugin sends it whole again
//   POST /command  { id }: runs one of the plugin's commands
//   POST /setting  { key, value }: changes one of the plugin's settings, as the settings page would
//
// A page that connects asks for every view's whole tree: the plugin answers a "ui/resync" with a patch
// that starts with reset, so every page builds its trees from the plugin's own patches.
import http from "node:http";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const STATIC = {
  "/": ["preview/index.html", "text/html"],
  "/preview.js": ["preview/preview.js", "text/javascript"],
  "/draw.js": ["preview/draw.js", "text/javascript"],
  "/preview.css": ["preview/preview.css", "text/css"],
  "/tree-model.mjs": ["../tests/driver/tree-model.mjs", "text/javascript"],
};
const BODY_LIMIT = 1024 * 1024;
// A page that cannot keep up is dropped rather than buffered without end; it reconnects and resyncs.
const BACKLOG_LIMIT = 16 * 1024 * 1024;

/** Serves the preview of `dev` on 127.0.0.1:`port` (0 for any free port); resolves with `url` and `close`. */
export async function startPreview(dev, { port }) {
  const pages = new Set();
  const send = (page, event, data) => {
    if (page.writableLength > BACKLOG_LIMIT) return page.destroy();
    page.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  };
  const broadcast = (event) => (data) => {
    for (const page of pages) send(page, event, data);
  };
  const listeners = ["patch", "views", "commands", "log", "status", "settings"].map((event) => [
    event,
    broadcast(event),
  ]);
  for (const [event, listener] of listeners) dev.on(event, listener);

  const actions = {
    "/event": async (body) => {
      if (!Number.isInteger(body.view) || !Number.isInteger(body.node) || typeof body.event !== "string") {
        throw new Error("an event names its view, node and event");
      }
      const answer = await dev.uiEvent(body);
      return { handled: answer.result?.handled === true, seq: answer.seq, error: answer.error?.message ?? null };
    },
    "/resync": async (body) => {
      if (!Number.isInteger(body.view)) throw new Error("a resync names its view");
      dev.resync(body.view);
      return {};
    },
    "/setting": async (body) => {
      if (typeof body.key !== "string") throw new Error("a setting is named by its key");
      dev.setSetting(body.key, body.value ?? null);
      return {};
    },
    "/command": async (body) => {
      if (typeof body.id !== "string") throw new Error("a command is named by its id");
      const answer = await dev.runCommand(body.id);
      return { ran: answer.result?.ran === true };
    },
  };

  const server = http.createServer((request, response) => {
    // Only this machine's own pages: a Host of another name is a rebound address, and a post from another
    // origin is some other site acting on the plugin.
    const port = server.address().port;
    const local = [`127.0.0.1:${port}`, `localhost:${port}`];
    const origin = request.headers.origin;
    if (
      !local.includes(request.headers.host) ||
      (origin !== undefined && !local.some((host) => origin === `http://${host}`))
    ) {
      response.writeHead(403, { "content-type": "text/plain" });
      return response.end(`this preview answers only its own page at http://127.0.0.1:${port}/\n`);
    }
    const url = new URL(request.url, "http://localhost");
    if (request.method === "GET" && url.pathname === "/events") return openStream(request, response);
    if (request.method === "GET" && STATIC[url.pathname] !== undefined) {
      const [file, type] = STATIC[url.pathname];
      response.writeHead(200, { "content-type": `${type}; charset=utf-8`, "cache-control": "no-store" });
      return response.end(readFileSync(path.join(HERE, file)));
    }
    if (request.method === "POST" && actions[url.pathname] !== undefined)
      return act(actions[url.pathname], request, response);
    if (url.pathname === "/favicon.ico") return response.writeHead(204).end();
    response.writeHead(404, { "content-type": "text/plain" });
    response.end("not found\n");
  });

  function openStream(request, response) {
    response.writeHead(200, {
      "content-type": "text/event-stream",
      "cache-control": "no-store",
      connection: "keep-alive",
    });
    pages.add(response);
    request.on("close", () => pages.delete(response));
    send(response, "hello", {
      status: dev.status,
      views: dev.views,
      commands: dev.commands,
      settings: dev.settingsList(),
      logs: dev.logs,
    });
    dev.resync();
  }

  function act(action, request, response) {
    let size = 0;
    const chunks = [];
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) request.destroy();
      else chunks.push(chunk);
    });
    request.on("end", async () => {
      let status = 200;
      let answer;
      try {
        answer = await action(JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}"));
      } catch (error) {
        status = 400;
        answer = { error: error.message };
      }
      response.writeHead(status, { "content-type": "application/json" });
      response.end(JSON.stringify(answer));
    });
  }

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: async () => {
      for (const [event, listener] of listeners) dev.off(event, listener);
      for (const page of pages) page.destroy();
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeAllConnections();
      await closed;
    },
  };
}
