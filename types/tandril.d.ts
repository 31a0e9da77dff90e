// Type declarations for plugins: the module "tandril" (the element factory `h`, the template tag `html`,
// the ui kit `ui`) and the API object handed to a plugin's `activate`, with every family. The web globals
// are in globals.d.ts beside this file.
/// <reference path="./globals.d.ts" />

declare module "tandril" {
  // ---------------------------------------------------------------------------------------------------
  // Elements

  /** A JSON value: what props, settings, storage and the kernel's answers hold. */
  export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

  /**
   * An event handler in a prop. It never leaves the plugin: the patch says only that a handler is there,
   * and the application's events name the node and the handler's path to call it.
   */
  export type Handler<P = any> = (payload: P) => unknown;

  /** Props of an element: JSON values, or functions (handlers) at any depth. */
  export interface Props {
    key?: string | number;
    id?: string | number;
    style?: Props | string;
    [prop: string]: unknown;
  }

  /** An element: a node type, an optional key, props and, for containers, children. */
  export interface Element extends Props {
    type: string;
    children?: Child[];
    items?: unknown[];
  }

  /** What may stand among children: elements, text, numbers; null, undefined and booleans are dropped. */
  export type Child = Element | string | number | boolean | null | undefined | Child[];

  /** A function component for `h`: called with its props and `children`. */
  export type Component<P extends object = Props> = (props: P & { children: Child[] }) => Element | Element[] | null;

  /** The element factory. */
  export function h(type: string, props?: Props | null, ...children: Child[]): Element;
  export function h<P extends object>(
    type: Component<P>,
    props?: P | null,
    ...children: Child[]
  ): Element | Element[] | null;

  /** The template tag: htm bound to `h`. One root gives that element, several give a list. */
  export function html(strings: TemplateStringsArray, ...values: unknown[]): Element | Element[];

  /** The props the old layout containers (`ui.column`, `ui.row`) interpret. */
  export interface LayoutProps extends Props {
    gap?: "none" | "xsmall" | "small" | "medium" | "large" | "xlarge" | number;
    padding?: "none" | "xsmall" | "small" | "medium" | "large" | "xlarge" | number;
    paddingX?: string | number;
    paddingY?: string | number;
    fill?: boolean;
    full?: boolean;
    width?: string | number;
    height?: string | number;
    maxWidth?: string | number;
    maxHeight?: string | number;
    center?: boolean;
    align?: "start" | "center" | "end";
    justify?: "center" | "end" | "between";
    surface?:
      | "background"
      | "card"
      | "muted"
      | "subtle"
      | "sidebar"
      | "popover"
      | "accent"
      | "stage"
      | "bubble"
      | "tint"
      | (string & {});
    tone?: "foreground" | "muted" | "faint" | "primary" | "info" | "success" | "warning" | "danger" | (string & {});
    rounded?: boolean;
    radius?: string | number;
    bordered?: boolean;
    scroll?: boolean;
    scrollX?: boolean;
    hover?: boolean;
    revealOnHover?: boolean;
    hideOnHover?: boolean;
    plainCursor?: boolean;
    stack?: boolean;
    wrap?: boolean;
    floatEnd?: boolean;
    stopClick?: boolean;
    opacity?: number;
    textSize?: string | number;
    lineHeight?: string | number;
    onClick?: Handler;
    onPress?: Handler;
    children?: Child[];
  }

  export interface ListItem extends Props {
    label?: string;
    detail?: string;
    icon?: string;
    onClick?: Handler;
    actions?: (Props & { label?: string; icon?: string; onClick?: Handler })[];
  }

  export interface TreeItem extends Props {
    label?: string;
    children?: TreeItem[];
    onClick?: Handler;
  }

  /** The ui kit: one function per node type. */
  export interface Ui {
    h: typeof h;
    html: typeof html;
    div(props?: Props | null, children?: Child[]): Element;
    canvas(props: Props & { commands?: Json[] }): Element;
    column(props?: LayoutProps | null, children?: Child[]): Element;
    row(props?: LayoutProps | null, children?: Child[]): Element;
    text(text: unknown, props?: Props): Element;
    heading(text: unknown): Element;
    muted(text: unknown): Element;
    markdown(text: unknown, props?: Props): Element;
    code(text: unknown, language?: string): Element;
    diff(diff: string | Props, path?: string): Element;
    icon(name: string, props?: Props): Element;
    image(props: Props & ({ id: string } | { path: string }) & { width?: number; height?: number }): Element;
    button(props: Props & { label?: string; onClick?: Handler<null>; disabled?: boolean }): Element;
    input(
      props: Props & { value?: string; placeholder?: string; onChange?: Handler<string>; onSubmit?: Handler<string> },
    ): Element;
    checkbox(props: Props & { checked?: boolean; label?: string; onChange?: Handler<boolean> }): Element;
    switch(props: Props & { checked?: boolean; label?: string; onChange?: Handler<boolean> }): Element;
    select(
      props: Props & {
        value?: string;
        options?: (string | { value: string; label?: string })[];
        onChange?: Handler<string>;
      },
    ): Element;
    combobox(props: Props): Element;
    tabs(
      props: Props & {
        value?: string;
        tabs?: (string | { value: string; label?: string })[];
        onChange?: Handler<string>;
      },
    ): Element;
    progress(props: Props & { value?: number; max?: number }): Element;
    editor(props: Props & { value?: string; onChange?: Handler<string> }): Element;
    view(props: Props & { id: number }): Element;
    badge(text: unknown, variant?: string): Element;
    list(props: Props & { items: (ListItem | null | undefined | false)[] }): Element;
    collapsible(props?: Props | null, children?: Child[]): Element;
    item(props?: Props | null, children?: Child[]): Element;
    card(props?: Props | null, children?: Child[]): Element;
    panel(props?: Props | null, children?: Child[]): Element;
    setting(props?: Props | null, children?: Child[]): Element;
    callout(props?: Props | null, children?: Child[]): Element;
    popover(props?: Props | null, children?: Child[]): Element;
    overlay(props?: Props | null, children?: Child[]): Element;
    split(props?: Props | null, children?: Child[]): Element;
    slot(name: string, children?: Child[]): Element;
    divider(): Element;
    spacer(): Element;
    spinner(): Element;
    empty(text: unknown): Element;
    scroller(props?: Props | null, items?: Child[]): Element;
    tree(props: Props & { items: TreeItem[] }): Element;
    pluginPanel(props: Props): Element;
    terminal(props: Props & { terminal: string }): Element;
    securityCard(props: { kind: "approval" | "request"; id: string; chatId?: string }): Element;
    secretInput(props: {
      id?: string;
      plugin?: string;
      setting: string;
      placeholder?: string;
      onSaved?: Handler;
    }): Element;
    toolView(props: { call: ToolCall; id?: string }): Element;
  }

  export const ui: Ui;

  // ---------------------------------------------------------------------------------------------------
  // Views

  /** The application's state as the plugin sees it; other keys the application sets pass through. */
  export interface AppState {
    workspaceId?: string;
    chatId?: string;
    route?: string;
    shared?: { [key: string]: Json };
    [key: string]: unknown;
  }

  /** The one argument of a view's render function. */
  export interface RenderContext<S extends object = Record<string, any>> {
    /** The view's own state, kept across renders and reloads. */
    state: S;
    /** The app state, parsed afresh for this render. */
    app: AppState;
    /** Marks the view for rendering again. */
    update(): void;
    /** The plugin's name. */
    plugin: string;
  }

  export type Render<S extends object = Record<string, any>> = (
    ctx: RenderContext<S>,
  ) => Element | Element[] | null | undefined;

  export interface SlotOptions {
    /** Keeps the view's id and state across reloads; keyless views are matched by their order. */
    key?: string | number;
    /** The host events that render the view again: "app_state", an event name, or "*"; empty follows all but "agent". */
    on?: string[];
    order?: number;
    title?: string;
    flyout?: { width: number; height?: number; align: "top" | "bottom" };
  }

  export interface ViewHandle {
    readonly id: number;
    update(): void;
    remove(): void;
  }

  /** What a registration hands back: `remove` undoes it; undoing twice is harmless. */
  export interface Registration {
    remove(): void;
  }

  // ---------------------------------------------------------------------------------------------------
  // Errors

  /** A call refused for a grant the plugin lacks: `name` is "PermissionNotGranted" (or "NeedsReview"). */
  export interface PermissionError extends Error {
    name: "PermissionNotGranted" | "NeedsReview";
    permission?: string;
    scope?: string;
  }

  // ---------------------------------------------------------------------------------------------------
  // Streams and files

  export interface ReadStream<T = Uint8Array | string> extends AsyncIterable<T> {
    read(): Promise<T | null>;
    cancel(): void;
    bytes(): Promise<Uint8Array>;
    text(): Promise<string>;
    json<R = any>(): Promise<R>;
    lines(): AsyncIterable<string>;
  }

  export interface WriteStream {
    write(data: string | BufferSource): Promise<void>;
    close(): Promise<void>;
  }

  export interface FsOptions {
    /** A relative path resolves inside this workspace. */
    workspaceId?: string;
  }

  export interface Fs {
    read(path: string, options?: FsOptions & { encoding?: "utf8" }): Promise<string>;
    read(path: string, options: FsOptions & { encoding: "binary" }): Promise<Uint8Array>;
    read(path: string, options: FsOptions & { encoding: "base64" }): Promise<string>;
    write(
      path: string,
      data: string | BufferSource,
      options?: FsOptions & { encoding?: "utf8" | "base64" },
    ): Promise<void>;
    list(path: string, options?: FsOptions): Promise<any[]>;
    stat(path: string, options?: FsOptions): Promise<any>;
    mkdir(path: string, options?: FsOptions & { recursive?: boolean }): Promise<unknown>;
    remove(path: string, options?: FsOptions & { recursive?: boolean }): Promise<unknown>;
    rename(from: string, to: string, options?: FsOptions): Promise<unknown>;
    watch(
      path: string,
      fn: (paths: string[]) => unknown,
      options?: FsOptions,
    ): Promise<{ watchId: string; close(): Promise<unknown> }>;
  }

  // ---------------------------------------------------------------------------------------------------
  // Network

  export interface FetchInit {
    method?: string;
    headers?: HeadersInit;
    /** A string or bytes are sent whole; an iterable of them streams up. */
    body?: string | BufferSource | Iterable<string | BufferSource> | AsyncIterable<string | BufferSource> | null;
    signal?: AbortSignal;
  }

  export interface Response {
    readonly status: number;
    readonly statusText: string;
    readonly ok: boolean;
    readonly url: string;
    readonly headers: Headers;
    readonly body: ReadStream<Uint8Array>;
    text(): Promise<string>;
    json<R = any>(): Promise<R>;
    bytes(): Promise<Uint8Array>;
    /** The same as `bytes`: a Uint8Array. */
    arrayBuffer(): Promise<Uint8Array>;
  }

  export interface ServerSentEvent {
    event: string;
    data: string;
    id?: string;
    retry?: number;
  }

  export interface WebSocket extends AsyncIterable<string | Uint8Array> {
    readonly protocol: string;
    send(data: string | BufferSource): Promise<void>;
    close(): Promise<void>;
  }

  export interface Net {
    fetch(url: string | { toString(): string }, init?: FetchInit): Promise<Response>;
    sse(url: string | { toString(): string }, init?: FetchInit): AsyncIterable<ServerSentEvent>;
    websocket(url: string | { toString(): string }, protocols?: string | string[]): Promise<WebSocket>;
  }

  // ---------------------------------------------------------------------------------------------------
  // Processes and environment

  export interface ExitOutcome {
    code: number | null;
    signal: string | null;
  }

  export interface ChildProcess {
    readonly pid: number;
    readonly stdin: WriteStream | null;
    readonly stdout: ReadStream<Uint8Array> | null;
    readonly stderr: ReadStream<Uint8Array> | null;
    readonly exited: Promise<ExitOutcome>;
    kill(signal?: string): Promise<unknown>;
  }

  export interface ProcessApi {
    spawn(
      program: string,
      args?: unknown[],
      options?: { cwd?: string; env?: Record<string, string> },
    ): Promise<ChildProcess>;
    kill(pid: number, signal?: string): Promise<unknown>;
    which(program: string): Promise<{ path: string | null; realPath: string | null }>;
  }

  export interface Env {
    get(name: string): Promise<string | null>;
  }

  // ---------------------------------------------------------------------------------------------------
  // Tools, hooks and agents

  export interface ContentItem {
    type: "text" | (string & {});
    text?: string;
    [key: string]: unknown;
  }

  export interface ToolResult {
    content: ContentItem[];
    structuredContent?: Json;
    isError?: boolean;
  }

  export interface ToolContext {
    chatId?: string;
    workspaceId?: string;
    workspace?: unknown;
    agentId?: string;
    callId?: string;
    scope?: string;
    signal: AbortSignal;
    subagent: SubagentStarter;
  }

  /** JSON Schema (2020-12) of a tool's input or output. */
  export type JsonSchema = { [key: string]: Json };

  export interface ToolDefinition<I = any> {
    name: string;
    description?: string;
    inputSchema?: JsonSchema;
    outputSchema?: JsonSchema;
    title?: string;
    annotations?: { [key: string]: Json };
    /** "plugins-workspace" offers the tool only in the Plugins workspace. */
    scope?: "plugins-workspace";
    /** A string becomes a text item; an object with a `content` list is the result itself; other values become JSON text and `structuredContent`. */
    run(input: I, ctx: ToolContext): unknown;
  }

  export interface Tools {
    register<I = any>(def: ToolDefinition<I>): Registration;
  }

  export interface ApprovalAnswer {
    decision: "allow" | "deny" | "ask";
    reason?: string;
    [key: string]: unknown;
  }

  export interface Hooks {
    on(
      hook: "before_prompt",
      fn: (text: string, context: any) => string | { text: string } | void | Promise<string | { text: string } | void>,
    ): () => void;
    on(hook: "tool_approval", fn: (call: any) => ApprovalAnswer | Promise<ApprovalAnswer>): () => void;
    on(hook: "after_turn" | "tool_call", fn: (event: any) => unknown): () => void;
  }

  export interface AgentCallContext {
    agentId: string;
    emit(event: { event: string; [key: string]: unknown }): void;
  }

  export interface AgentDefinition {
    id: string;
    name?: string;
    icon?: string;
    description?: string;
    /** Handlers named after the agent methods they answer, in snake case or in camel case. */
    [method: string]: unknown | ((params: any, ctx: AgentCallContext) => unknown);
  }

  export interface AgentRegistration {
    emit(event: { event: string; [key: string]: unknown }): void;
    unregister(): boolean;
  }

  export interface Agents {
    register(def: AgentDefinition): AgentRegistration;
    unregister(id: string): boolean;
  }

  // ---------------------------------------------------------------------------------------------------
  // Subagents and models

  export interface SubagentOptions {
    title?: string;
    name?: string;
    agent?: string;
    model?: string;
    effort?: string;
    prompt?: string;
  }

  export interface ToolRow {
    readonly id: string;
    update(patch: { [key: string]: unknown }): void;
    output(delta: string): void;
    end(status?: string, content?: ContentItem | ContentItem[]): void;
  }

  export interface SubagentHandle {
    readonly id: string | null;
    readonly scope: string | null;
    readonly shown: boolean;
    readonly signal: AbortSignal;
    text(delta: string): void;
    reasoning(delta: string): void;
    step(title?: string): void;
    tool(call: {
      id?: string;
      name?: string;
      title?: string;
      kind?: string;
      status?: string;
      input?: unknown;
      content?: unknown[];
      locations?: unknown[];
    }): ToolRow;
    usage(usage: { [key: string]: unknown }): void;
    notice(message: string, level?: string): void;
    event(event: { event: string; [key: string]: unknown }): void;
    update(fields: {
      title?: string;
      activity?: string;
      summary?: string;
      usage?: unknown;
      toolUses?: number;
      model?: string;
      effort?: string;
    }): void;
    end(options?: { status?: "completed" | "failed" | "cancelled"; summary?: string }): void;
  }

  export interface SubagentStarter {
    start(options?: SubagentOptions): Promise<SubagentHandle>;
  }

  export interface ModelAgent {
    id: string;
    name: string;
    icon?: string;
    model?: string;
    effort?: string;
    models: { value: string; name: string; group?: string; efforts: { value: string; name: string }[] }[];
    error?: string;
  }

  export interface PromptOptions {
    agentId?: string;
    model?: string;
    effort?: string;
    prompt?: string;
    blocks?: unknown[];
    workspaceId?: string;
    onEvent?: (event: { event: string; [key: string]: unknown }) => unknown;
    signal?: AbortSignal;
    subagent?: SubagentHandle;
  }

  export interface PromptResult {
    text: string;
    usage: unknown;
    status: string;
    message?: string;
  }

  export interface Models {
    list(options?: { workspaceId?: string }): Promise<{ agents: ModelAgent[] }>;
    prompt(options: PromptOptions): Promise<PromptResult>;
  }

  export interface SubagentType<I = any> {
    id: string;
    title?: string;
    description?: string;
    inputSchema?: JsonSchema;
    run(input: I, ctx: ToolContext): unknown;
  }

  export interface Subagents {
    defineType<I = any>(def: SubagentType<I>): Registration;
    types(): Promise<{ plugin: string; id: string; title: string; description: string; inputSchema?: JsonSchema }[]>;
    run(request: { type: string; input?: unknown }, ctx: ToolContext): Promise<unknown>;
  }

  // ---------------------------------------------------------------------------------------------------
  // Commands, slash commands, tool renderers, palette, mentions, settings, context keys

  export interface CommandDefinition {
    /** Declared in the manifest's contributes.commands when the manifest lists commands. */
    id: string;
    title?: string;
    keybinding?: string;
    run(api: Api): unknown;
  }

  export interface SlashDefinition {
    name: string;
    description?: string;
    inputHint?: string;
    run(input: string, context: any, api: Api): unknown;
  }

  export interface ToolCall {
    id?: string;
    name?: string;
    kind?: string;
    [key: string]: unknown;
  }

  export interface ToolRendererDefinition {
    name?: string;
    kind?: string;
    render(call: ToolCall): Element | Element[] | null;
  }

  export interface PaletteProvider<T = any> {
    id: string;
    prefix?: string;
    title?: string;
    search(query: string): T[] | Promise<T[]>;
    run(item: T): unknown;
  }

  export interface Mention {
    id?: string;
    /** What the composer inserts after the at sign: no white space. */
    token: string;
    label?: string;
    detail?: string;
    icon?: string;
    keywords?: string;
    /** Added to the message; {part} and {token} are filled in by the application. */
    prompt?: string;
  }

  export interface Settings {
    get(): { [key: string]: Json };
    get<T = Json>(key: string): T | null;
    set<T = Json>(key: string, value: T): Promise<T | null>;
    secret(key: string): Promise<string | null>;
    onChange(fn: (values: { [key: string]: Json }) => unknown): () => void;
  }

  // ---------------------------------------------------------------------------------------------------
  // Services between plugins

  export interface ServiceDefinition {
    name: string;
    version?: string;
    access?: "any" | "official" | string[];
    json?: {
      methods?: { [method: string]: { params?: JsonSchema; result?: JsonSchema; errors?: JsonSchema } };
      events?: { [event: string]: JsonSchema };
    };
    error?: (tag: string, fields?: { [key: string]: unknown }) => Error;
  }

  export interface ServiceContext {
    caller: { plugin?: string; id?: string };
    signal: AbortSignal;
  }

  export type ServiceImplementation = { [method: string]: (params: any, ctx: ServiceContext) => unknown };

  export interface ServiceHandle {
    error(tag: string, fields?: { [key: string]: unknown }): Error;
    emit(event: string, payload: unknown): void;
    remove(): void;
  }

  export type Outcome<T = any> = { ok: true; value: T } | { ok: false; error: Error };

  export interface ServiceMethod<T = any> {
    (params?: unknown, options?: { signal?: AbortSignal }): Promise<T>;
    result(params?: unknown, options?: { signal?: AbortSignal }): Promise<Outcome<T>>;
  }

  /** A client: every member is a method of the contract, made on demand, and `on` subscribes to an event. */
  export type ServiceClient = { [method: string]: ServiceMethod } & {
    on(event: string, fn: (payload: any) => unknown): () => void;
  };

  export interface Services {
    provide(def: ServiceDefinition, impl: ServiceImplementation): Promise<ServiceHandle>;
    get(name: string): ServiceClient;
    available(name: string): boolean;
    when(name: string, fn: (client: ServiceClient) => void | (() => void)): () => void;
  }

  // ---------------------------------------------------------------------------------------------------
  // The API object

  /** Raw requests to the application, by namespace; each member sends "host/<namespace>.<snake_case>". */
  export type HostNamespace<M extends string> = { [K in M]: (params?: any) => Promise<any> };

  export interface Host {
    call(method: string, params?: object | null, options?: { signal?: AbortSignal }): Promise<any>;
    kernel(method: string, params?: object | null, options?: { signal?: AbortSignal }): Promise<any>;
    ui: { notify(message: string, level?: string): Promise<any>; context(): Promise<any> };
    workspaces: HostNamespace<"list" | "add" | "remove" | "setColor">;
    chats: HostNamespace<
      | "list"
      | "create"
      | "transcript"
      | "send"
      | "cancel"
      | "cancelTask"
      | "respondQuestion"
      | "update"
      | "delete"
      | "setOption"
      | "options"
      | "commands"
      | "skills"
      | "checkpoints"
      | "restoreCheckpoint"
      | "import"
      | "loadHistory"
      | "compact"
      | "fork"
      | "editMessage"
      | "checkpointCoverage"
      | "turnChanges"
    >;
    inputs: HostNamespace<"list" | "enqueue" | "update" | "dispatch" | "policy">;
    agents: HostNamespace<
      "list" | "all" | "setEnabled" | "authenticate" | "logout" | "options" | "update" | "refreshUsage"
    >;
    fs: HostNamespace<"read" | "write" | "search">;
    git: HostNamespace<"status" | "diff" | "run" | "watch">;
    tools: HostNamespace<"list" | "call">;
    storage: HostNamespace<"get" | "set">;
    settings: HostNamespace<"get" | "update">;
    updates: HostNamespace<"status" | "check" | "applyPlugins" | "installApp">;
    plugins: HostNamespace<"list" | "requestEnable" | "setEnabled" | "revoke" | "reload">;
    security: HostNamespace<"pending">;
  }

  export interface App {
    state(): AppState;
    onChange(fn: (state: AppState) => unknown): () => void;
    update(patch: Partial<AppState>): void;
    select(chatId: string | null, workspaceId?: string | null): void;
    route(route: string): void;
    share(key: string, value: Json | undefined): void;
  }

  export interface ImageRecord {
    id: string;
    name: string;
    mimeType: string;
    bytes: number;
  }

  /** A host event: `event` names it ("agent", "plugin_changed", ...). */
  export interface HostEvent {
    event: string;
    [key: string]: unknown;
  }

  /** The object handed to `activate`. */
  export interface Api {
    readonly plugin: string;
    readonly id: string;
    readonly ui: Ui;
    readonly host: Host;
    readonly app: App;
    notify(message: string, level?: "info" | "warning" | "error" | (string & {})): void;
    focus(id: string): void;
    openUrl(url: string): Promise<{ opened: boolean; reason?: string }>;
    pickFolder(): Promise<any>;
    sleep(ms: number): Promise<void>;
    pickImages(): Promise<any>;
    attachImage(path: string): Promise<ImageRecord>;
    attachImageData(data: Json, name: string): Promise<ImageRecord>;
    imageData(id: string): Promise<any>;
    forgetImage(id: string): Promise<any>;
    slashCommands(): { name: string; plugin: string; description: string; inputHint: string | null }[];
    runSlash(name: string, input?: string, context?: object): Promise<any>;
    toolRenderers(): { plugin: string; name: string | null; kind: string | null }[];
    renderTool(call: ToolCall): Element | null;
    slot<S extends object = Record<string, any>>(slot: string, render: Render<S>, options?: SlotOptions): ViewHandle;
    onUnload(fn: (info: { reloading: boolean }) => unknown): () => void;
    on(event: string, fn: (event: HostEvent) => unknown): () => void;
    command(def: CommandDefinition): Registration;
    readonly settings: Settings;
    readonly context: { set(key: string, value: Json | undefined): Promise<unknown> };
    readonly palette: { provider<T = any>(def: PaletteProvider<T>): Registration };
    slash(def: SlashDefinition): Registration;
    toolRenderer(def: ToolRendererDefinition): void;
    readonly tools: Tools;
    readonly hooks: Hooks;
    readonly agents: Agents;
    readonly models: Models;
    readonly subagents: Subagents;
    readonly mentions: {
      set(list: Mention | Mention[] | null | undefined): void;
      list(): readonly Readonly<Mention & { plugin: string }>[];
    };
    readonly paths: Readonly<{ data: string | null }>;
    readonly services: Services;
    readonly fs: Fs;
    readonly net: Net;
    readonly process: ProcessApi;
    readonly env: Env;
  }

  /** What `activate` may hand back: a function run at unload (with `reloading`), or a promise of one. */
  export type Disposer = ((info: { reloading: boolean }) => unknown) | void;
  export type Activate = (api: Api) => Disposer | Promise<Disposer>;
}
