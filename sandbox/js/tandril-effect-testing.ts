// "tandril/effect/testing": runs parts of a "tandril/effect" program without a kernel. `testLayer` gives in-memory fakes
// of the broker services and of the host, kernel and event services, a log of every call made to them, and their
// state. Any fake of the API object can be replaced.
import * as Effect from "effect/Effect";
import * as Layer from "effect/Layer";
import {
  brokerLayer,
  Events,
  Host,
  hostError,
  Kernel,
  KernelCallFailed,
  subscription,
  type BrokerApi,
  type Env,
  type Fs,
  type Net,
  type Process,
  type Settings,
  type Storage,
} from "tandril/effect";
import type { Api, HostEvent, Json } from "tandril";

/** One call made to a fake: the method's name and its arguments. */
export interface RecordedCall {
  readonly method: string;
  readonly args: ReadonlyArray<unknown>;
}

export interface TestOptions {
  /** The `Host` to delegate calls to; without it every host call fails. */
  readonly host?: Host["Service"];
  /** The `Kernel` to delegate calls to; without it every kernel call fails. */
  readonly kernel?: Kernel["Service"];
  /** An `Events` to use instead of the fake, whose `emit` then reaches no one. */
  readonly events?: Events["Service"];
  readonly fs?: Partial<Api["fs"]>;
  readonly process?: Partial<Api["process"]>;
  readonly net?: Partial<Api["net"]>;
  /** Values stored at the start, by key. */
  readonly storage?: Readonly<Record<string, Json>>;
  /** The plugin's settings, by key. */
  readonly settings?: Readonly<Record<string, Json>>;
}

/** The layer of fakes, with the fake API object, the calls made, the fakes' state and `emit`. */
export type TestLayer = Layer.Layer<Fs | Net | Process | Env | Storage | Settings | Host | Kernel | Events> & {
  readonly api: BrokerApi;
  readonly calls: RecordedCall[];
  readonly storage: Map<string, unknown>;
  readonly files: Map<string, string | Uint8Array>;
  readonly emit: (event: HostEvent) => void;
};

const unfaked = (method: string) => () => {
  throw new Error(`Provide a fake for ${method}`);
};

/** Bytes as written: strings and byte arrays unchanged, other views and buffers as bytes over their memory. */
function stored(data: unknown): string | Uint8Array {
  if (typeof data === "string" || data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return String(data);
}

/** The fake API object's broker members over the given state; `record` logs a call. */
function fakeApi(
  record: (method: string, args: ReadonlyArray<unknown>) => void,
  files: Map<string, string | Uint8Array>,
  storage: Map<string, unknown>,
  settings: Readonly<Record<string, Json>>,
) {
  const recorded =
    <A extends unknown[], R>(method: string, fn: (...args: A) => R) =>
    (...args: A) => {
      record(method, args);
      return Promise.resolve(fn(...args));
    };
  const fs = {
    read: recorded("fs.read", (path: string, options?: { encoding?: string }) => {
      const value = files.get(path) ?? "";
      if (options?.encoding === "binary") return typeof value === "string" ? new TextEncoder().encode(value) : value;
      return typeof value === "string" ? value : new TextDecoder().decode(value);
    }),
    write: recorded("fs.write", (path: string, data: unknown) => {
      files.set(path, stored(data));
      return {};
    }),
    list: recorded("fs.list", () => []),
    stat: unfaked("fs.stat"),
    mkdir: recorded("fs.mkdir", () => ({})),
    remove: recorded("fs.remove", (path: string) => {
      files.delete(path);
      return {};
    }),
    rename: recorded("fs.rename", (from: string, to: string) => {
      const value = files.get(from);
      if (value !== undefined) {
        files.set(to, value);
        files.delete(from);
      }
      return {};
    }),
    watch: recorded("fs.watch", () => ({ watchId: "test", close: recorded("fs.watch.close", () => ({})) })),
  };
  const net = { fetch: unfaked("net.fetch"), sse: unfaked("net.sse"), websocket: unfaked("net.websocket") };
  const process = {
    spawn: unfaked("process.spawn"),
    kill: recorded("process.kill", () => ({})),
    which: recorded("process.which", () => ({ path: null, realPath: null })),
  };
  const env = { get: recorded("env.get", () => null) };
  const host = {
    storage: {
      get: recorded("host/storage.get", (params: { key: string }) => ({ value: storage.get(params.key) })),
      set: recorded("host/storage.set", (params: { key: string; value: unknown }) => {
        storage.set(params.key, params.value);
        return {};
      }),
    },
  };
  const settingsApi = {
    get: (key?: string) => (key === undefined ? { ...settings } : (settings[key] ?? null)),
    set: recorded("settings.set", (_key: string, value: Json) => value),
    secret: recorded("settings.secret", () => null),
    onChange: () => () => {},
  };
  return { fs, net, process, env, host, settings: settingsApi };
}

/** Puts the options' replacements in place of the fakes of one group; functions among them are recorded. */
function replace(
  group: string,
  fakes: Record<string, unknown>,
  replacements: Record<string, unknown> | undefined,
  record: (method: string, args: ReadonlyArray<unknown>) => void,
) {
  if (replacements === undefined) return;
  for (const key of Object.keys(replacements)) {
    const replacement = replacements[key];
    fakes[key] =
      typeof replacement === "function"
        ? (...args: unknown[]) => {
            record(`${group}.${key}`, args);
            return replacement.apply(replacements, args);
          }
        : replacement;
  }
}

/** A layer of in-memory fakes for `Fs`, `Net`, `Process`, `Env`, `Storage`, `Settings`, `Host`, `Kernel` and `Events`. */
export function testLayer(options: TestOptions = {}): TestLayer {
  const calls: RecordedCall[] = [];
  const record = (method: string, args: ReadonlyArray<unknown>) => void calls.push({ method, args });
  const files = new Map<string, string | Uint8Array>();
  const storage = new Map<string, unknown>(Object.entries(options.storage ?? {}));
  const api = fakeApi(record, files, storage, options.settings ?? {});
  replace("fs", api.fs, options.fs, record);
  replace("process", api.process, options.process, record);
  replace("net", api.net, options.net, record);

  const listeners = new Set<(event: HostEvent) => void>();
  const heard = (accept: (event: HostEvent) => boolean) =>
    subscription<HostEvent>((emit) => {
      const listener = (event: HostEvent) => {
        if (accept(event)) emit(event);
      };
      listeners.add(listener);
      return () => void listeners.delete(listener);
    });
  const events: Events["Service"] = options.events ?? {
    all: heard(() => true),
    stream: (name) => heard((event) => event.event === name),
  };

  const layer = Layer.mergeAll(
    brokerLayer(api as unknown as BrokerApi),
    Layer.succeed(Host, {
      call: Effect.fn("Host.call")(function* (method: string, params?: object | null) {
        record(method, [params]);
        if (options.host !== undefined) return yield* options.host.call(method, params);
        return yield* Effect.fail(hostError(method, new Error(`Provide a fake for ${method}`)));
      }),
    }),
    Layer.succeed(Kernel, {
      call: Effect.fn("Kernel.call")(function* (method: string, params?: object | null) {
        record(method, [params]);
        if (options.kernel !== undefined) return yield* options.kernel.call(method, params);
        return yield* Effect.fail(new KernelCallFailed({ method, message: `Provide a fake for kernel.${method}` }));
      }),
    }),
    Layer.succeed(Events, events),
  );
  return Object.assign(layer, {
    api: api as unknown as BrokerApi,
    calls,
    storage,
    files,
    emit: (event: HostEvent) => {
      for (const listener of [...listeners]) listener(event);
    },
  });
}
