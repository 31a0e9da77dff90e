// The web globals a plugin has: timers, text encoding, base64, abort signals, crypto, structured cloning,
// performance and console, and Headers. Use these declarations with `"lib": ["es2023"]` and without the DOM
// library, which declares a browser's much larger set.

type TimerHandler = (...args: any[]) => void;

declare function setTimeout(callback: TimerHandler, ms?: number, ...args: any[]): number;
declare function setInterval(callback: TimerHandler, ms?: number, ...args: any[]): number;
declare function clearTimeout(id: number | undefined): void;
declare function clearInterval(id: number | undefined): void;
declare function queueMicrotask(callback: () => void): void;

declare var performance: {
  /** Milliseconds since the plugin's runtime started. */
  now(): number;
  /** The wall-clock time, in milliseconds, at which `now()` was 0. */
  readonly timeOrigin: number;
};

/** A string, an ArrayBuffer, a typed array or a DataView: what byte-taking calls accept. */
type BufferSource = ArrayBuffer | ArrayBufferView;

declare class TextEncoder {
  readonly encoding: "utf-8";
  encode(text?: string): Uint8Array;
  encodeInto(text: string, destination: Uint8Array): { read: number; written: number };
}

declare class TextDecoder {
  /** Only the UTF-8 labels ("utf-8", "utf8", "unicode-1-1-utf-8") are supported; others throw a RangeError. */
  constructor(label?: string, options?: { fatal?: boolean; ignoreBOM?: boolean });
  readonly encoding: "utf-8";
  readonly fatal: boolean;
  readonly ignoreBOM: boolean;
  decode(input?: BufferSource, options?: { stream?: boolean }): string;
}

declare function btoa(data: string): string;
declare function atob(data: string): string;

interface AbortEvent {
  readonly type: "abort";
  readonly target: AbortSignal;
}

declare class AbortSignal {
  private constructor();
  readonly aborted: boolean;
  readonly reason: any;
  onabort: ((event: AbortEvent) => void) | null;
  addEventListener(type: "abort", listener: (event: AbortEvent) => void, options?: unknown): void;
  removeEventListener(type: "abort", listener: (event: AbortEvent) => void): void;
  throwIfAborted(): void;
  static abort(reason?: any): AbortSignal;
  static timeout(ms: number): AbortSignal;
  static any(signals: AbortSignal[]): AbortSignal;
}

declare class AbortController {
  readonly signal: AbortSignal;
  abort(reason?: any): void;
}

type IntegerTypedArray =
  | Int8Array
  | Uint8Array
  | Uint8ClampedArray
  | Int16Array
  | Uint16Array
  | Int32Array
  | Uint32Array
  | BigInt64Array
  | BigUint64Array;

declare var crypto: {
  /** Fills at most 65536 bytes from the runtime's ChaCha20 generator, seeded by the application at every load. */
  getRandomValues<T extends IntegerTypedArray>(array: T): T;
  /** A version 4 UUID. */
  randomUUID(): `${string}-${string}-${string}-${string}-${string}`;
};

declare function structuredClone<T>(value: T): T;

declare var console: {
  log(...data: unknown[]): void;
  info(...data: unknown[]): void;
  warn(...data: unknown[]): void;
  error(...data: unknown[]): void;
  debug(...data: unknown[]): void;
};

type HeadersInit = Headers | [string, string][] | Record<string, string>;

declare class Headers implements Iterable<[string, string]> {
  constructor(init?: HeadersInit);
  append(name: string, value: unknown): void;
  set(name: string, value: unknown): void;
  get(name: string): string | null;
  has(name: string): boolean;
  delete(name: string): void;
  entries(): IterableIterator<[string, string]>;
  keys(): IterableIterator<string>;
  values(): IterableIterator<string>;
  forEach(fn: (value: string, name: string, headers: Headers) => void): void;
  toJSON(): Record<string, string>;
  [Symbol.iterator](): IterableIterator<[string, string]>;
}
