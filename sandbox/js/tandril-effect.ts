// "tandril/effect": a plugin written as an effect program over the plugin API. One service per area of the API
// object, each a thin layer over the Promise member; every Promise failure becomes a typed error; every registration,
// watch, child program and subscription belongs to a scope and is released when the scope closes; `runPlugin` turns a
// program into the `activate` a plugin exports.
import * as Cause from "effect/Cause";
import * as Context from "effect/Context";
import * as Data from "effect/Data";
import * as Effect from "effect/Effect";
import * as Exit from "effect/Exit";
import * as Fiber from "effect/Fiber";
import * as Layer from "effect/Layer";
import * as ManagedRuntime from "effect/ManagedRuntime";
import * as Option from "effect/Option";
import * as Queue from "effect/Queue";
import * as Scheduler from "effect/Scheduler";
import * as Scope from "effect/Scope";
import * as Stream from "effect/Stream";
import type * as z from "zod";
import type {
  AgentCallContext,
  AgentRegistration,
  Api,
  AppState,
  ChildProcess,
  CommandDefinition,
  FetchInit,
  FsOptions,
  HostEvent,
  Json,
  PaletteProvider,
  RenderContext,
  Response,
  ServerSentEvent,
  ServiceClient as PromiseClient,
  SlashDefinition,
  SlotOptions,
  ToolContext,
  ToolDefinition,
  ViewHandle,
  WebSocket,
  Element,
} from "tandril";
import type { ErrorOf, HostServiceError, Params, Result, ServiceContext, ServiceDefinition } from "tandril/services";

// ---- Errors -------------------------------------------------------------------------------------------------------

/** A call refused because the plugin lacks a permission. */
export class PermissionNotGranted extends Data.TaggedError("PermissionNotGranted")<{
  readonly permission: string;
  readonly message: string;
}> {}

/** A call the user must review first. */
export class NeedsReview extends Data.TaggedError("NeedsReview")<{ readonly message: string }> {}

/** Any other failure of a host call: `method` is the operation's label. */
export class HostCallFailed extends Data.TaggedError("HostCallFailed")<{
  readonly method: string;
  readonly code: number;
  readonly message: string;
  readonly data?: unknown;
}> {}

/** A kernel-level call that failed other than by a refusal. */
export class KernelCallFailed extends Data.TaggedError("KernelCallFailed")<{
  readonly method: string;
  readonly message: string;
}> {}

/** A value that did not match its schema: `what` names it, `issues` read "path: message". */
export class ParseFailed extends Data.TaggedError("ParseFailed")<{
  readonly what: string;
  readonly issues: ReadonlyArray<string>;
}> {
  override get message(): string {
    return `${this.what} does not match its schema: ${this.issues.join("; ")}`;
  }
}

/** What a failed host call becomes. */
export type HostError = PermissionNotGranted | NeedsReview | HostCallFailed;

const FIELD_TYPES = { name: "string", message: "string", code: "number", permission: "string" } as const;

/** The fields of a rejection value; none at all when one of them has the wrong type. */
function rejectionFields(value: unknown): {
  name?: string;
  message?: string;
  code?: number;
  permission?: string;
  data?: unknown;
} {
  if (value === null || typeof value !== "object") return {};
  const record = value as Record<string, unknown>;
  for (const key of Object.keys(FIELD_TYPES) as Array<keyof typeof FIELD_TYPES>) {
    const field = record[key];
    if (field !== undefined && typeof field !== FIELD_TYPES[key]) return {};
  }
  return record as ReturnType<typeof rejectionFields>;
}

/** The typed error of a failed host call, from its rejection value. */
export function hostError(method: string, value: unknown): HostError {
  const fields = rejectionFields(value);
  const message = fields.message ?? String(value);
  if (fields.name === "PermissionNotGranted") {
    return new PermissionNotGranted({ permission: fields.permission ?? "", message });
  }
  if (fields.name === "NeedsReview") return new NeedsReview({ message });
  return new HostCallFailed({ method, code: fields.code ?? -32603, message, data: fields.data });
}

/** An effect of a Promise call: a rejection fails with `hostError`; interrupting the effect aborts the signal. */
export function promise<A>(method: string, call: (signal: AbortSignal) => PromiseLike<A>): Effect.Effect<A, HostError> {
  return Effect.tryPromise({ try: call, catch: (error) => hostError(method, error) });
}

/** The parsed value, or `ParseFailed` with each issue as its dotted path, ": " and its message. */
export function parse<S extends z.ZodType>(
  what: string,
  schema: S,
  value: unknown,
): Effect.Effect<z.output<S>, ParseFailed> {
  return Effect.suspend(() => {
    const parsed = schema.safeParse(value);
    if (parsed.success) return Effect.succeed(parsed.data);
    const issues = parsed.error.issues.map((issue) => `${issue.path.map(String).join(".")}: ${issue.message}`);
    return Effect.fail(new ParseFailed({ what, issues }));
  });
}

/**
 * A stream of what an emitter emits: it subscribes when the stream runs and unsubscribes when the stream ends. Every
 * value waits in an unbounded queue until it is pulled, in order; nothing is dropped.
 */
export function subscription<A>(subscribe: (emit: (value: A) => void) => () => void): Stream.Stream<A> {
  return Stream.unwrap(
    Effect.gen(function* () {
      const queue = yield* Effect.acquireRelease(Queue.unbounded<A>(), Queue.shutdown);
      yield* Effect.acquireRelease(
        Effect.sync(() => subscribe((value) => void Queue.offerUnsafe(queue, value))),
        (unsubscribe) => Effect.sync(unsubscribe),
      );
      return Stream.fromQueue(queue);
    }),
  );
}

// ---- Services -----------------------------------------------------------------------------------------------------

/** Runs an effect of the plugin to a promise; aborting the signal interrupts it. */
export type Runner = <A, E>(effect: Effect.Effect<A, E, PluginServices>, signal?: AbortSignal) => Promise<A>;

/** Starts a view's effect in the background; `name` is what a failure is shown under. */
export type ViewRunner = <A, E>(effect: Effect.Effect<A, E, PluginServices>, name: string) => void;

/** The view context of a render, with `run`, which starts an effect in the background. */
export interface EffectRenderContext<S extends object = Record<string, any>> extends RenderContext<S> {
  run<A, E>(effect: Effect.Effect<A, E, PluginServices>): void;
}

/** The plugin: its name, its id and the API object. */
export class Plugin extends Context.Service<
  Plugin,
  { readonly name: string; readonly id: string; readonly api: Api }
>()("tandril/Plugin") {}

/** Requests to the application by method name ("host/..."), failing with `HostError`. */
export class Host extends Context.Service<
  Host,
  { readonly call: (method: string, params?: object | null) => Effect.Effect<any, HostError> }
>()("tandril/Host") {}

/** Kernel-level calls ("kernel/" and the method). */
export class Kernel extends Context.Service<
  Kernel,
  {
    readonly call: (
      method: string,
      params?: object | null,
    ) => Effect.Effect<any, KernelCallFailed | PermissionNotGranted>;
  }
>()("tandril/Kernel") {}

/** Host events as streams: one event by name, or all of them. */
export class Events extends Context.Service<
  Events,
  { readonly stream: (name: string) => Stream.Stream<HostEvent>; readonly all: Stream.Stream<HostEvent> }
>()("tandril/Events") {}

/** The application's state: read, followed as a stream, patched; chat, workspace and route selection. */
export class App extends Context.Service<
  App,
  {
    readonly state: Effect.Effect<AppState>;
    readonly changes: Stream.Stream<AppState>;
    readonly update: (patch: Partial<AppState>) => Effect.Effect<void>;
    readonly select: (chatId: string | null, workspaceId?: string | null) => Effect.Effect<void>;
    readonly route: (name: string) => Effect.Effect<void>;
  }
>()("tandril/App") {}

/** Views in slots, registered while the scope is open; focus. */
export class Views extends Context.Service<
  Views,
  {
    readonly slot: <S extends object = Record<string, any>>(
      slot: string,
      render: (ctx: EffectRenderContext<S>) => Element | Element[] | null | undefined,
      options?: SlotOptions,
    ) => Effect.Effect<ViewHandle, never, Scope.Scope>;
    readonly focus: (id: string) => Effect.Effect<void>;
  }
>()("tandril/Views") {}

/** Commands whose run is an effect, registered while the scope is open. */
export class Commands extends Context.Service<
  Commands,
  {
    readonly register: <A, E>(
      id: string,
      run: Effect.Effect<A, E, PluginServices>,
      metadata?: Omit<CommandDefinition, "id" | "run">,
    ) => Effect.Effect<void, never, Scope.Scope>;
  }
>()("tandril/Commands") {}

/** A slash command whose `run` gives an effect. */
export interface EffectSlash extends Omit<SlashDefinition, "run"> {
  run(input: string, context: any): Effect.Effect<unknown, unknown, PluginServices>;
}

/** Slash commands, registered while the scope is open. */
export class Slash extends Context.Service<
  Slash,
  { readonly register: (def: EffectSlash) => Effect.Effect<void, never, Scope.Scope> }
>()("tandril/Slash") {}

/** A palette mode whose `search` and `run` give effects. */
export interface EffectPaletteProvider<T = any> extends Omit<PaletteProvider<T>, "search" | "run"> {
  search(query: string): Effect.Effect<T[], unknown, PluginServices>;
  run(item: T): Effect.Effect<unknown, unknown, PluginServices>;
}

/** Palette modes, registered while the scope is open. */
export class Palette extends Context.Service<
  Palette,
  { readonly provider: <T>(def: EffectPaletteProvider<T>) => Effect.Effect<void, never, Scope.Scope> }
>()("tandril/Palette") {}

/** A tool whose input (and optionally output) is a zod schema, checked around `run`, which gives an effect. */
export interface EffectTool<I extends z.ZodType, O extends z.ZodType = z.ZodType> extends Omit<
  ToolDefinition,
  "run" | "inputSchema" | "outputSchema"
> {
  readonly input: I;
  readonly output?: O;
  run(input: z.output<I>, ctx: ToolContext): Effect.Effect<z.input<O>, unknown, PluginServices>;
}

/** Tools checked by their zod schemas, registered while the scope is open. */
export class Tools extends Context.Service<
  Tools,
  {
    readonly register: <I extends z.ZodType, O extends z.ZodType = z.ZodType>(
      def: EffectTool<I, O>,
    ) => Effect.Effect<void, never, Scope.Scope>;
  }
>()("tandril/Tools") {}

/** An agent whose handlers give effects. */
export interface EffectAgent {
  readonly id: string;
  readonly name?: string;
  readonly icon?: string;
  readonly description?: string;
  readonly [method: string]:
    unknown | ((params: any, ctx: AgentCallContext) => Effect.Effect<unknown, unknown, PluginServices>);
}

/** Agents whose handlers are effects, registered while the scope is open. */
export class Agents extends Context.Service<
  Agents,
  { readonly register: (agent: EffectAgent) => Effect.Effect<AgentRegistration, never, Scope.Scope> }
>()("tandril/Agents") {}

/** Hook handlers that are effects, registered while the scope is open. */
export class Hooks extends Context.Service<
  Hooks,
  {
    readonly on: (
      hook: "before_prompt" | "tool_approval" | "after_turn" | "tool_call",
      fn: (...payload: any[]) => Effect.Effect<unknown, unknown, PluginServices>,
    ) => Effect.Effect<void, never, Scope.Scope>;
  }
>()("tandril/Hooks") {}

/** A file watch while its scope is open. */
export interface Watch {
  readonly watchId: string;
}

/** Files through the kernel; a watch lasts while its scope is open. */
export class Fs extends Context.Service<
  Fs,
  {
    readonly read: {
      (path: string, options?: FsOptions & { encoding?: "utf8" | "base64" }): Effect.Effect<string, HostError>;
      (path: string, options: FsOptions & { encoding: "binary" }): Effect.Effect<Uint8Array, HostError>;
    };
    readonly write: (
      path: string,
      data: string | BufferSource,
      options?: FsOptions & { encoding?: "utf8" | "base64" },
    ) => Effect.Effect<void, HostError>;
    readonly list: (path: string, options?: FsOptions) => Effect.Effect<any[], HostError>;
    readonly stat: (path: string, options?: FsOptions) => Effect.Effect<any, HostError>;
    readonly mkdir: (path: string, options?: FsOptions & { recursive?: boolean }) => Effect.Effect<unknown, HostError>;
    readonly remove: (path: string, options?: FsOptions & { recursive?: boolean }) => Effect.Effect<unknown, HostError>;
    readonly rename: (from: string, to: string, options?: FsOptions) => Effect.Effect<unknown, HostError>;
    readonly watch: (
      path: string,
      fn: (paths: string[]) => unknown,
      options?: FsOptions,
    ) => Effect.Effect<Watch, HostError, Scope.Scope>;
  }
>()("tandril/Fs") {}

/** `fetch`, web sockets, and server-sent events as a stream. */
export class Net extends Context.Service<
  Net,
  {
    readonly fetch: (
      url: string | { toString(): string },
      init?: Omit<FetchInit, "signal">,
    ) => Effect.Effect<Response, HostError>;
    readonly websocket: (
      url: string | { toString(): string },
      protocols?: string | string[],
    ) => Effect.Effect<WebSocket, HostError>;
    readonly sse: (
      url: string | { toString(): string },
      init?: Omit<FetchInit, "signal">,
    ) => Stream.Stream<ServerSentEvent, HostError>;
  }
>()("tandril/Net") {}

/** Child programs: a spawned one is killed when its scope closes, unless it has exited. */
export class Process extends Context.Service<
  Process,
  {
    readonly spawn: (
      program: string,
      args?: unknown[],
      options?: { cwd?: string; env?: Record<string, string> },
    ) => Effect.Effect<ChildProcess, HostError, Scope.Scope>;
    readonly kill: (pid: number, signal?: string) => Effect.Effect<unknown, HostError>;
    readonly which: (program: string) => Effect.Effect<{ path: string | null; realPath: string | null }, HostError>;
  }
>()("tandril/Process") {}

/** Variables of the user's login environment. */
export class Env extends Context.Service<
  Env,
  { readonly get: (name: string) => Effect.Effect<string | null, HostError> }
>()("tandril/Env") {}

/** The plugin's stored values, parsed by a zod schema when read. */
export class Storage extends Context.Service<
  Storage,
  {
    readonly get: <S extends z.ZodType>(
      key: string,
      schema: S,
    ) => Effect.Effect<z.output<S> | undefined, HostError | ParseFailed>;
    readonly set: (key: string, value: Json) => Effect.Effect<void, HostError>;
  }
>()("tandril/Storage") {}

/** The plugin's settings, parsed by a zod schema; their changes as key and value pairs; secrets. */
export class Settings extends Context.Service<
  Settings,
  {
    readonly get: <S extends z.ZodType>(key: string, schema: S) => Effect.Effect<z.output<S>, ParseFailed>;
    readonly changes: Stream.Stream<readonly [string, Json]>;
    readonly secret: (key: string) => Effect.Effect<string | undefined, HostError>;
  }
>()("tandril/Settings") {}

/** Notices to the user. */
export class Notify extends Context.Service<
  Notify,
  {
    readonly info: (message: string) => Effect.Effect<void>;
    readonly warning: (message: string) => Effect.Effect<void>;
    readonly error: (message: string) => Effect.Effect<void>;
  }
>()("tandril/Notify") {}

/** A service client as effects: each method fails with its declared errors or the kernel's. */
export type EffectClient<D extends ServiceDefinition> = {
  readonly [K in keyof D["methods"]]: (
    params: Params<D["methods"][K]>,
  ) => Effect.Effect<Result<D["methods"][K]>, ErrorOf<D["methods"][K]> | HostServiceError>;
} & {
  readonly on: <K extends keyof D["events"] & string>(event: K) => Stream.Stream<z.output<D["events"][K]>>;
};

/** A provider's implementation as effects: each method may fail with the errors its contract declares. */
export type EffectImplementation<D extends ServiceDefinition> = {
  readonly [K in keyof D["methods"]]: (
    params: Params<D["methods"][K]>,
    context: ServiceContext,
  ) => Effect.Effect<Result<D["methods"][K]>, ErrorOf<D["methods"][K]>, PluginServices>;
};

/** A service provided while its scope is open: its events go out through `emit`. */
export interface ProvidedService<D extends ServiceDefinition> {
  readonly emit: <K extends keyof D["events"] & string>(event: K, payload: z.input<D["events"][K]>) => void;
}

/** Services between plugins: provided while the scope is open, used through effect clients. */
export class Services extends Context.Service<
  Services,
  {
    readonly provide: <D extends ServiceDefinition>(
      def: D,
      impl: EffectImplementation<D>,
    ) => Effect.Effect<ProvidedService<D>, never, Scope.Scope>;
    readonly client: <D extends ServiceDefinition>(name: D["name"]) => EffectClient<D>;
    readonly when: <D extends ServiceDefinition>(name: D["name"]) => Stream.Stream<Option.Option<EffectClient<D>>>;
  }
>()("tandril/Services") {}

/** Every service the live layer provides. */
export type PluginServices =
  | Plugin
  | Host
  | Kernel
  | Events
  | App
  | Views
  | Commands
  | Slash
  | Palette
  | Tools
  | Agents
  | Hooks
  | Fs
  | Net
  | Process
  | Env
  | Storage
  | Settings
  | Notify
  | Services;

// ---- The live services --------------------------------------------------------------------------------------------

/** A registration held while the scope is open: made synchronously (a throw is a defect), removed at release. */
function registration<H extends { remove(): void }>(register: () => H): Effect.Effect<H, never, Scope.Scope> {
  return Effect.acquireRelease(Effect.sync(register), (handle) => Effect.sync(() => handle.remove()));
}

/** What the broker layer needs of the API object. */
export interface BrokerApi {
  readonly fs: Api["fs"];
  readonly net: Api["net"];
  readonly process: Api["process"];
  readonly env: Api["env"];
  readonly settings: Api["settings"];
  readonly host: { readonly storage: Api["host"]["storage"] };
}

function fsService(fs: Api["fs"]): Fs["Service"] {
  return {
    read: Effect.fn("Fs.read")(function* (path: string, options?: any) {
      return yield* promise("fs.read", () => fs.read(path, options));
    }) as Fs["Service"]["read"],
    write: Effect.fn("Fs.write")(function* (path, data, options) {
      yield* promise("fs.write", () => fs.write(path, data, options));
    }),
    list: Effect.fn("Fs.list")(function* (path, options) {
      return yield* promise("fs.list", () => fs.list(path, options));
    }),
    stat: Effect.fn("Fs.stat")(function* (path, options) {
      return yield* promise("fs.stat", () => fs.stat(path, options));
    }),
    mkdir: Effect.fn("Fs.mkdir")(function* (path, options) {
      return yield* promise("fs.mkdir", () => fs.mkdir(path, options));
    }),
    remove: Effect.fn("Fs.remove")(function* (path, options) {
      return yield* promise("fs.remove", () => fs.remove(path, options));
    }),
    rename: Effect.fn("Fs.rename")(function* (from, to, options) {
      return yield* promise("fs.rename", () => fs.rename(from, to, options));
    }),
    watch: Effect.fn("Fs.watch")(function* (path, fn, options) {
      const watch = yield* Effect.acquireRelease(
        promise("fs.watch", () => fs.watch(path, fn, options)),
        (watch) => Effect.orDie(promise("fs.watch.close", () => watch.close())),
      );
      return { watchId: watch.watchId };
    }),
  };
}

/** An event stream: the Promise `sse` with an abort signal of its own, one event per pull. */
function sseStream(net: Api["net"], url: string | { toString(): string }, init?: Omit<FetchInit, "signal">) {
  return Stream.unwrap(
    Effect.gen(function* () {
      const controller = new AbortController();
      const iterator = yield* Effect.acquireRelease(
        Effect.sync(() => net.sse(url, { ...init, signal: controller.signal })[Symbol.asyncIterator]()),
        // Aborting first ends a read waiting on an idle stream, which `return` alone would wait for forever.
        (iterator) =>
          Effect.andThen(
            Effect.sync(() => controller.abort()),
            Effect.ignore(Effect.tryPromise(async () => iterator.return?.())),
          ),
      );
      return Stream.unfold(iterator, (iterator) =>
        Effect.map(
          promise("net.sse", () => iterator.next()),
          (step) => (step.done ? undefined : ([step.value, iterator] as const)),
        ),
      );
    }),
  );
}

function netService(net: Api["net"]): Net["Service"] {
  return {
    fetch: Effect.fn("Net.fetch")(function* (url, init) {
      return yield* promise("net.fetch", (signal) => net.fetch(url, { ...init, signal }));
    }),
    websocket: Effect.fn("Net.websocket")(function* (url, protocols) {
      return yield* promise("net.websocket", () => net.websocket(url, protocols));
    }),
    sse: (url, init) => sseStream(net, url, init),
  };
}

function processService(processes: Api["process"]): Process["Service"] {
  return {
    spawn: Effect.fn("Process.spawn")(function* (program, args, options) {
      const running = yield* Effect.acquireRelease(
        Effect.map(
          promise("process.spawn", () => processes.spawn(program, args, options)),
          (child) => {
            const running = { child, ended: false };
            Promise.resolve(child.exited).then(() => {
              running.ended = true;
            });
            return running;
          },
        ),
        // A kill that loses the race with the program's own end fails for that reason only.
        (running) =>
          running.ended ? Effect.void : Effect.ignore(promise("process.kill", () => processes.kill(running.child.pid))),
      );
      return running.child;
    }),
    kill: Effect.fn("Process.kill")(function* (pid, signal) {
      return yield* promise("process.kill", () => processes.kill(pid, signal));
    }),
    which: Effect.fn("Process.which")(function* (program) {
      return yield* promise("process.which", () => processes.which(program));
    }),
  };
}

function storageService(storage: Api["host"]["storage"]): Storage["Service"] {
  return {
    get: Effect.fn("Storage.get")(function* (key, schema) {
      const answer = yield* promise("host/storage.get", () => storage.get({ key }));
      const value = answer?.value;
      if (value === undefined || value === null) return undefined;
      return yield* parse(`storage.${key}`, schema, value);
    }),
    set: Effect.fn("Storage.set")(function* (key, value) {
      yield* promise("host/storage.set", () => storage.set({ key, value }));
    }),
  };
}

function settingsService(settings: Api["settings"]): Settings["Service"] {
  return {
    get: Effect.fn("Settings.get")(function* (key, schema) {
      return yield* parse(`settings.${key}`, schema, settings.get(key) ?? null);
    }),
    changes: subscription<readonly [string, Json]>((emit) =>
      settings.onChange((values) => {
        for (const key of Object.keys(values)) emit([key, values[key]]);
      }),
    ),
    secret: Effect.fn("Settings.secret")(function* (key) {
      return (yield* promise("settings.secret", () => settings.secret(key))) ?? undefined;
    }),
  };
}

/** The services over the API object's broker members: files, network, processes, environment, storage, settings. */
export function brokerLayer(api: BrokerApi): Layer.Layer<Fs | Net | Process | Env | Storage | Settings> {
  return Layer.mergeAll(
    Layer.succeed(Fs, fsService(api.fs)),
    Layer.succeed(Net, netService(api.net)),
    Layer.succeed(Process, processService(api.process)),
    Layer.succeed(Env, {
      get: Effect.fn("Env.get")(function* (name: string) {
        return yield* promise("env.get", () => api.env.get(name));
      }),
    }),
    Layer.succeed(Storage, storageService(api.host.storage)),
    Layer.succeed(Settings, settingsService(api.settings)),
  );
}

/** Whether a value has an own string member. */
function ownString(value: unknown, key: string): string | undefined {
  if (value === null || typeof value !== "object" || !Object.hasOwn(value, key)) return undefined;
  const field = (value as Record<string, unknown>)[key];
  return typeof field === "string" ? field : undefined;
}

/**
 * The failure of a client's call, typed by its `_tag`: a declared error arrives as an Error named for its tag, which
 * gets the tag as `_tag` too, so that `Effect.catchTag` finds it.
 */
function clientFailure(error: unknown): unknown {
  const tag = ownString(error, "tag");
  if (tag !== undefined && ownString(error, "_tag") === undefined) {
    Object.defineProperty(error, "_tag", { value: tag, writable: true, enumerable: true, configurable: true });
  }
  return error;
}

/**
 * A Promise client as effects: each method calls the member's `result` with the interruption's signal; `on` gives a
 * stream of an event's payloads. Members named by symbols are the (empty) target's, so the client is not mistaken for
 * an effect, an iterable or a thenable.
 */
function effectClient<D extends ServiceDefinition>(name: string, client: PromiseClient): EffectClient<D> {
  const methods = new Map<string, unknown>();
  const member = (key: string) => {
    if (key === "on") return (event: string) => subscription((emit) => client.on(event, emit));
    const method = client[key];
    if (typeof method !== "function") return undefined;
    return Effect.fn(`${name}.${key}`)(function* (params: unknown) {
      const outcome = yield* Effect.promise((signal) => method.result(params, { signal }));
      if (outcome.ok) return outcome.value;
      return yield* Effect.fail(clientFailure(outcome.error));
    });
  };
  return new Proxy({} as EffectClient<D>, {
    get(target, key) {
      if (typeof key !== "string") return Reflect.get(target, key);
      if (!methods.has(key)) methods.set(key, member(key));
      return methods.get(key);
    },
  });
}

function servicesService(services: Api["services"], runner: Runner): Services["Service"] {
  return {
    provide: Effect.fn("Services.provide")(function* <D extends ServiceDefinition>(
      def: D,
      impl: EffectImplementation<D>,
    ) {
      const wrapped: Record<string, (params: any, context: ServiceContext) => Promise<unknown>> = {};
      for (const method of Object.keys(def.methods)) {
        const run = impl[method];
        if (typeof run === "function")
          wrapped[method] = (params, context) => runner(run(params, context), context.signal);
      }
      // A refused registration is a defect of the program, not a failure of the contract.
      const handle = yield* Effect.acquireRelease(
        Effect.promise(() => services.provide(def as any, wrapped)),
        (handle) => Effect.sync(() => handle.remove()),
      );
      return { emit: (event, payload) => handle.emit(event, payload) } satisfies ProvidedService<D>;
    }),
    client: (name) => effectClient(name, services.get(name)),
    when: (name) =>
      subscription((emit) =>
        services.when(name, (client) =>
          emit(client === undefined ? Option.none() : Option.some(effectClient(name, client))),
        ),
      ),
  };
}

/** Every function member of an agent runs its effect through the runner; only the agent's identity is copied. */
function wrapAgent(agent: EffectAgent, runner: Runner) {
  const def: Record<string, unknown> = { id: agent.id };
  for (const key of ["name", "icon", "description"] as const) if (agent[key] !== undefined) def[key] = agent[key];
  for (const key of Object.keys(agent)) {
    const handler = agent[key];
    if (typeof handler === "function") {
      def[key] = (params: unknown, ctx: AgentCallContext) => runner(handler(params, ctx));
    }
  }
  return def as { id: string };
}

function toolService(tools: Api["tools"], runner: Runner): Tools["Service"] {
  return {
    register: Effect.fn("Tools.register")(function* (def) {
      const { input, output, run, ...rest } = def;
      const label = `tool.${rest.name}`;
      const checked = (value: unknown, ctx: ToolContext) =>
        Effect.gen(function* () {
          const parsed = yield* parse(label, input, value);
          const result = yield* run(parsed, ctx);
          return output === undefined ? result : yield* parse(`${label}.result`, output, result);
        });
      const registered: ToolDefinition = {
        ...rest,
        inputSchema: input.toJSONSchema() as ToolDefinition["inputSchema"],
        ...(output === undefined ? {} : { outputSchema: output.toJSONSchema() as ToolDefinition["outputSchema"] }),
        run: (value, ctx) => runner(checked(value, ctx), ctx.signal),
      };
      yield* registration(() => tools.register(registered));
    }),
  };
}

function kernelService(host: Api["host"]): Kernel["Service"] {
  return {
    call: Effect.fn("Kernel.call")(function* (method, params) {
      return yield* Effect.tryPromise({
        try: (signal) => host.kernel(method, params, { signal }),
        catch: (error) => {
          const failure = hostError(method, error);
          return failure._tag === "PermissionNotGranted"
            ? failure
            : new KernelCallFailed({ method, message: failure.message });
        },
      });
    }),
  };
}

/** The text a failure is shown with: the squashed error's name and message. */
function describe(cause: Cause.Cause<unknown>): string {
  const error = Cause.squash(cause);
  if (error instanceof Error) return error.message === "" ? error.name : `${error.name}: ${error.message}`;
  return String(error);
}

/** Shows a failure other than an interruption as an error notice. */
function noticeOnFailure<A, E, R>(api: Api, prefix: string, effect: Effect.Effect<A, E, R>): Effect.Effect<A, E, R> {
  return Effect.tapCause(effect, (cause) =>
    Cause.hasInterruptsOnly(cause)
      ? Effect.void
      : Effect.sync(() => api.notify(`${prefix}${describe(cause)}`, "error")),
  );
}

/** All twenty services over the API object, with plugin callbacks run through `runner` and views' `run` through `viewRunner`. */
export function liveLayer(api: Api, runner: Runner, viewRunner: ViewRunner): Layer.Layer<PluginServices> {
  return Layer.mergeAll(
    brokerLayer(api),
    Layer.succeed(Plugin, { name: api.plugin, id: api.id, api }),
    Layer.succeed(Host, {
      call: Effect.fn("Host.call")(function* (method: string, params?: object | null) {
        return yield* promise(method, (signal) => api.host.call(method, params, { signal }));
      }),
    }),
    Layer.succeed(Kernel, kernelService(api.host)),
    Layer.succeed(Events, {
      stream: (name) => subscription<HostEvent>((emit) => api.on(name, emit)),
      all: subscription<HostEvent>((emit) => api.on("*", emit)),
    }),
    Layer.succeed(App, {
      state: Effect.sync(() => api.app.state()),
      changes: subscription<AppState>((emit) => api.app.onChange(emit)),
      update: Effect.fn("App.update")(function* (patch) {
        api.app.update(patch);
      }),
      select: Effect.fn("App.select")(function* (chatId, workspaceId) {
        api.app.select(chatId, workspaceId);
      }),
      route: Effect.fn("App.route")(function* (name) {
        api.app.route(name);
      }),
    }),
    Layer.succeed(Views, {
      slot: Effect.fn("Views.slot")(function* (slot, render, options) {
        const name = options?.title ?? slot;
        const run = (effect: Effect.Effect<unknown, unknown, PluginServices>) => viewRunner(effect, name);
        return yield* registration(() =>
          api.slot(slot, (ctx) => render({ ...ctx, run } as EffectRenderContext<any>), options),
        );
      }),
      focus: Effect.fn("Views.focus")(function* (id) {
        api.focus(id);
      }),
    }),
    Layer.succeed(Commands, {
      register: Effect.fn("Commands.register")(function* (id, run, metadata) {
        yield* registration(() => api.command({ ...metadata, id, run: () => runner(run) }));
      }),
    }),
    Layer.succeed(Slash, {
      register: Effect.fn("Slash.register")(function* (def) {
        yield* registration(() => api.slash({ ...def, run: (input, context) => runner(def.run(input, context)) }));
      }),
    }),
    Layer.succeed(Palette, {
      provider: Effect.fn("Palette.provider")(function* (def) {
        yield* registration(() =>
          api.palette.provider({
            ...def,
            search: (query) => runner(def.search(query)),
            run: (item) => runner(def.run(item)),
          }),
        );
      }),
    }),
    Layer.succeed(Tools, toolService(api.tools, runner)),
    Layer.succeed(Agents, {
      register: Effect.fn("Agents.register")(function* (agent) {
        return yield* Effect.acquireRelease(
          Effect.sync(() => api.agents.register(wrapAgent(agent, runner))),
          (registered) => Effect.sync(() => registered.unregister()),
        );
      }),
    }),
    Layer.succeed(Hooks, {
      on: Effect.fn("Hooks.on")(function* (hook, fn) {
        const handler = (...payload: any[]) => runner(fn(...payload));
        yield* Effect.acquireRelease(
          Effect.sync(() => api.hooks.on(hook as any, handler as any)),
          (off) => Effect.sync(off),
        );
      }),
    }),
    Layer.succeed(Notify, {
      info: Effect.fn("Notify.info")(function* (message) {
        api.notify(message, "info");
      }),
      warning: Effect.fn("Notify.warning")(function* (message) {
        api.notify(message, "warning");
      }),
      error: Effect.fn("Notify.error")(function* (message) {
        api.notify(message, "error");
      }),
    }),
    Layer.succeed(Services, servicesService(api.services, runner)),
  );
}

// ---- Activation ---------------------------------------------------------------------------------------------------

/**
 * The scheduler of a plugin's effect runtime. effect yields through `setTimeout(0)` where the platform has nothing
 * better, but an unload disarms every timer right after running the disposers, which would leave an interruption or a
 * scope's release stalled half-way. From `disposing()` on, work is scheduled on microtasks, which the runtime drains
 * before the unload completes, and work already waiting on a timer moves there too.
 */
function disposalScheduler() {
  type Task = { run: () => void; timer: ReturnType<typeof setTimeout> | undefined; cancelled: boolean };
  let disposing = false;
  const waiting = new Set<Task>();
  const onMicrotask = (task: Task) => {
    task.timer = undefined;
    queueMicrotask(() => {
      if (!task.cancelled) task.run();
    });
  };
  const schedule = (run: () => void) => {
    const task: Task = { run, timer: undefined, cancelled: false };
    if (disposing) onMicrotask(task);
    else {
      waiting.add(task);
      task.timer = setTimeout(() => {
        waiting.delete(task);
        task.run();
      }, 0);
    }
    return () => {
      task.cancelled = true;
      waiting.delete(task);
      if (task.timer !== undefined) clearTimeout(task.timer);
    };
  };
  return {
    scheduler: new Scheduler.MixedScheduler("async", schedule),
    disposing() {
      disposing = true;
      for (const task of waiting) {
        clearTimeout(task.timer);
        onMicrotask(task);
      }
      waiting.clear();
    },
  };
}

type Program<R> = Effect.Effect<unknown, unknown, R | Scope.Scope>;

/**
 * The `activate` of a plugin written as an effect program: it starts the program (with the services of the API object,
 * and those of `layer` when one is given) and returns the disposer, which interrupts the program, closes the plugin's
 * scope and disposes the runtime, once; every call returns the same promise.
 */
export function runPlugin(program: Program<PluginServices>): (api: Api) => () => Promise<void>;
export function runPlugin<ROut, E>(
  layer: Layer.Layer<ROut, E, PluginServices>,
  program: Program<PluginServices | ROut>,
): (api: Api) => () => Promise<void>;
export function runPlugin(
  ...args: [Program<PluginServices>] | [Layer.Layer<any, any, PluginServices>, Program<any>]
): (api: Api) => () => Promise<void> {
  const [layer, program] = args.length === 1 ? [Layer.empty, args[0]] : args;
  return (api) => {
    const scope = Scope.makeUnsafe();
    const { scheduler, disposing } = disposalScheduler();
    let runtime: ManagedRuntime.ManagedRuntime<PluginServices, unknown>;
    const runner: Runner = (effect, signal) => runtime.runPromise(effect, { scheduler, signal });
    const viewRunner: ViewRunner = (effect, name) => {
      runtime.runFork(Effect.forkIn(noticeOnFailure(api, `View ${name}: `, effect), scope), { scheduler });
    };
    const services = Layer.mergeAll(liveLayer(api, runner, viewRunner), Layer.succeed(Scheduler.Scheduler, scheduler));
    runtime = ManagedRuntime.make(Layer.provideMerge(layer, services));
    const main = runtime.runFork(noticeOnFailure(api, `Plugin ${api.plugin}: `, Scope.provide(program, scope)), {
      scheduler,
    });
    let disposed: Promise<void> | undefined;
    return () => {
      if (disposed === undefined) {
        disposing();
        const dispose = Effect.andThen(
          Effect.andThen(Fiber.interrupt(main), Scope.close(scope, Exit.void)),
          runtime.disposeEffect,
        );
        disposed = Effect.runPromise(dispose, { scheduler });
      }
      return disposed;
    };
  };
}
