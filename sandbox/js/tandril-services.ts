// "tandril/services": the contract of a service between plugins, written once as zod schemas and shared by its
// provider and its consumers, from the Promise API as from "tandril/effect". `defineService` derives, once, the JSON
// Schemas the kernel checks every call against; `serviceError` throws an error the contract declares; the types tie a
// contract's schemas to the params, results, errors and events of its methods.
import * as z from "zod";

/** A JSON Schema (2020-12 dialect), as zod writes it. */
export type JsonSchema = z.core.JSONSchema.BaseSchema;

/** One method of a contract: its params, its result, and the errors it may fail with, each tagged by `_tag`. */
export interface MethodSpec {
  readonly params: z.ZodType;
  readonly result: z.ZodType;
  readonly errors?: ReadonlyArray<z.ZodType<{ readonly _tag: string }>>;
}

/** The methods of a contract, by name. */
export type Methods = { readonly [method: string]: MethodSpec };

/** The events of a contract, by name: each one's payload. */
export type Events = { readonly [event: string]: z.ZodType };

/** Which plugins may use a service: any, the official ones, or the ones named. */
export type Access = "any" | "official" | ReadonlyArray<string>;

/** The JSON Schemas of one method, as the kernel reads them. */
export interface MethodJson {
  readonly params: JsonSchema;
  readonly result: JsonSchema;
  readonly errors: ReadonlyArray<JsonSchema>;
}

/** A service's contract: what `defineService` gives and what `provide` takes. */
export interface ServiceDefinition<M extends Methods = Methods, E extends Events = Events> {
  readonly name: string;
  readonly version: string;
  readonly access: Access;
  readonly methods: M;
  readonly events: E;
  readonly json: {
    readonly methods: { readonly [K in keyof M]: MethodJson };
    readonly events: { readonly [K in keyof E]: JsonSchema };
  };
}

/** The params a method takes. */
export type Params<M extends MethodSpec> = z.infer<M["params"]>;

/** The result a method gives. */
export type Result<M extends MethodSpec> = z.infer<M["result"]>;

/** The errors a method declares, as one union; never when it declares none. */
export type ErrorOf<M extends MethodSpec> =
  M["errors"] extends ReadonlyArray<infer S> ? (S extends z.ZodType ? z.infer<S> : never) : never;

/** A failure the kernel itself makes for a call. */
export interface HostServiceError {
  readonly _tag: "ServiceUnavailable" | "ContractViolation" | "NotAllowed" | "InvalidParams" | "Interrupted";
  readonly message: string;
}

/** What a call made with `result` resolves with: never a rejection. */
export type Outcome<A, E> =
  { readonly ok: true; readonly value: A } | { readonly ok: false; readonly error: E | HostServiceError };

/** Options of a call. */
export interface CallOptions {
  readonly signal?: AbortSignal;
}

/** One method of a client: a call that resolves with the result, and `result`, which resolves with an outcome. */
export interface ClientMethod<M extends MethodSpec> {
  (params: Params<M>, options?: CallOptions): Promise<Result<M>>;
  readonly result: (params: Params<M>, options?: CallOptions) => Promise<Outcome<Result<M>, ErrorOf<M>>>;
}

/** A consumer's view of a service: its methods, and `on` for its events. */
export type ServiceClient<D extends ServiceDefinition> = {
  readonly [K in keyof D["methods"]]: ClientMethod<D["methods"][K]>;
} & {
  readonly on: <K extends keyof D["events"] & string>(
    event: K,
    fn: (payload: z.infer<D["events"][K]>) => void,
  ) => () => void;
};

/** What a provider's method is given besides its params. */
export interface ServiceContext {
  readonly caller: { readonly plugin?: string; readonly id?: string };
  readonly signal: AbortSignal;
}

/** A provider's implementation: one function per method of the contract. */
export type ServiceImplementation<D extends ServiceDefinition> = {
  readonly [K in keyof D["methods"]]: (
    params: Params<D["methods"][K]>,
    context: ServiceContext,
  ) => Result<D["methods"][K]> | Promise<Result<D["methods"][K]>>;
};

/** A provided service: its events are emitted through it, and `remove` forgets it. */
export interface ServiceHandle<D extends ServiceDefinition> {
  readonly emit: <K extends keyof D["events"] & string>(event: K, payload: z.infer<D["events"][K]>) => void;
  readonly remove: () => void;
}

/** The `services` member of the API object. */
export interface ServicesApi {
  provide<D extends ServiceDefinition>(def: D, impl: ServiceImplementation<D>): Promise<ServiceHandle<D>>;
  get<D extends ServiceDefinition>(name: D["name"]): ServiceClient<D>;
  available(name: string): boolean;
  when<D extends ServiceDefinition>(
    name: D["name"],
    fn: (client: ServiceClient<D> | undefined) => void | (() => void),
  ): () => void;
}

/**
 * A converter of zod schemas to JSON Schemas that converts each schema object once, sharing the result. For a pipe
 * met during a conversion it also converts the pipe's input and output: zod describes only a pipe's output, so a part
 * of the input that JSON Schema cannot describe (a transform) would otherwise vanish from the contract instead of
 * failing it.
 */
function jsonSchemaConverter(): (schema: z.core.$ZodType) => JsonSchema {
  const converted = new Map<z.core.$ZodType, JsonSchema>();
  const started = new Set<z.core.$ZodType>();
  const convert = (schema: z.core.$ZodType): JsonSchema => {
    const known = converted.get(schema);
    if (known !== undefined) return known;
    started.add(schema);
    const json = z.toJSONSchema(schema, {
      override: ({ zodSchema }) => {
        const def = zodSchema._zod.def;
        if (def.type !== "pipe") return;
        if (!started.has(def.in)) convert(def.in);
        if (!started.has(def.out)) convert(def.out);
      },
    });
    converted.set(schema, json);
    return json;
  };
  return convert;
}

/**
 * The contract of a service: `access` "any" and no events unless given, and the JSON Schemas of every method's params,
 * result and errors and of every event's payload. Throws zod's error when a schema has no JSON Schema.
 */
export function defineService<const M extends Methods, const E extends Events = {}>(
  name: string,
  version: string,
  spec: { readonly methods: M; readonly events?: E; readonly access?: Access },
): ServiceDefinition<M, E> {
  const convert = jsonSchemaConverter();
  const events = (spec.events ?? {}) as E;
  const methodsJson: Record<string, MethodJson> = {};
  for (const method of Object.keys(spec.methods)) {
    const { params, result, errors = [] } = spec.methods[method];
    methodsJson[method] = { params: convert(params), result: convert(result), errors: errors.map(convert) };
  }
  const eventsJson: Record<string, JsonSchema> = {};
  for (const event of Object.keys(events)) eventsJson[event] = convert(events[event]);
  return {
    name,
    version,
    access: spec.access ?? "any",
    methods: spec.methods,
    events,
    json: {
      methods: methodsJson as ServiceDefinition<M, E>["json"]["methods"],
      events: eventsJson as ServiceDefinition<M, E>["json"]["events"],
    },
  };
}

/**
 * Throws the error `tag` that `method` declares, made of `fields`: the value the first declared schema accepts (keys it
 * does not declare are dropped). A tag or fields that no declared schema accepts throw a TypeError instead.
 */
export function serviceError<
  D extends ServiceDefinition,
  K extends keyof D["methods"] & string,
  T extends ErrorOf<D["methods"][K]>["_tag"],
>(def: D, method: K, tag: T, fields: Omit<Extract<ErrorOf<D["methods"][K]>, { _tag: T }>, "_tag">): never {
  const value = { ...fields, _tag: tag };
  const declared = def.methods[method]?.errors ?? [];
  for (const schema of declared) {
    const parsed = schema.safeParse(value);
    if (parsed.success) throw parsed.data;
  }
  throw new TypeError(`Undeclared error ${tag} for ${def.name}.${method}`);
}
