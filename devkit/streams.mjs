// Streams between the dev kernel and the plugin. A feed carries bytes to the plugin ("stream/data",
// "stream/end") and keeps at most one window of unacknowledged bytes in flight; a sink takes the chunks
// the plugin writes ("host/stream.write", "host/stream.close" as a request) to a child's input or a
// request body.

/** The most a feed sends ahead of the plugin's acknowledgements. */
export const WINDOW = 1024 * 1024;
const PIECE = 64 * 1024;

export class Streams {
  /** `notify(method, params)` sends a notification to the plugin. */
  constructor(notify) {
    this.notify = notify;
    this.feeds = new Map();
    this.sinks = new Map();
    this.next = 1;
  }

  /** A new stream id with a readable prefix. */
  id(prefix) {
    return `${prefix}-${this.next++}`;
  }

  /** Sends every chunk of `source` (an async iterable of bytes or strings) to the plugin as stream `id`. */
  feed(id, source, onClose = () => {}) {
    const feed = { id, unacked: 0, closed: false, wake: null, onClose };
    this.feeds.set(id, feed);
    this.#pump(feed, source);
    return feed;
  }

  async #pump(feed, source) {
    let error = null;
    try {
      for await (const chunk of source) {
        const bytes = typeof chunk === "string" ? Buffer.from(chunk, "utf8") : Buffer.from(chunk);
        for (let at = 0; at < bytes.length && !feed.closed; at += PIECE) {
          const piece = bytes.subarray(at, at + PIECE);
          while (feed.unacked >= WINDOW && !feed.closed) await new Promise((resolve) => (feed.wake = resolve));
          if (feed.closed) break;
          feed.unacked += piece.length;
          this.notify("stream/data", { stream: feed.id, data: piece.toString("base64") });
        }
        if (feed.closed) break;
      }
    } catch (failed) {
      error = failed?.message ?? String(failed);
    }
    if (feed.closed) return;
    this.feeds.delete(feed.id);
    this.notify("stream/end", error === null ? { stream: feed.id } : { stream: feed.id, error });
  }

  /** "host/stream.ack": the plugin took `bytes` of the stream. */
  ack(id, bytes) {
    const feed = this.feeds.get(id);
    if (feed === undefined || !Number.isFinite(bytes)) return;
    feed.unacked = Math.max(0, feed.unacked - bytes);
    this.#wake(feed);
  }

  /** "host/stream.close" as a notification: the plugin gave a feed up. */
  close(id) {
    const feed = this.feeds.get(id);
    if (feed === undefined) return;
    this.feeds.delete(id);
    feed.closed = true;
    this.#wake(feed);
    feed.onClose();
  }

  #wake(feed) {
    const wake = feed.wake;
    feed.wake = null;
    wake?.();
  }

  /** Registers a sink: `write(chunk)` and `close()`, each returning a promise. */
  sink(id, sink) {
    this.sinks.set(id, sink);
  }

  /** "host/stream.write": one chunk for a sink, `text` or base64 `data`. */
  write(params) {
    const sink = this.sinks.get(params.stream);
    if (sink === undefined) throw new Error(`no stream ${params.stream} is open for writing`);
    const chunk = typeof params.text === "string" ? params.text : Buffer.from(String(params.data ?? ""), "base64");
    return sink.write(chunk);
  }

  /** "host/stream.close" as a request: the plugin ends a sink. */
  end(id) {
    const sink = this.sinks.get(id);
    if (sink === undefined) throw new Error(`no stream ${id} is open for writing`);
    this.sinks.delete(id);
    return sink.close();
  }

  /** Gives every feed and sink up: the plugin is gone. */
  dropAll() {
    for (const id of [...this.feeds.keys()]) this.close(id);
    for (const sink of this.sinks.values()) sink.abort?.();
    this.sinks.clear();
  }
}
