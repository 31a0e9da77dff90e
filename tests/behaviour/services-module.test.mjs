// "tandril/services" through the real program: a contract's defaults and JSON Schemas, one schema object converted
// once, a transform inside a pipe's input refused, and declared errors made or refused by `serviceError`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Kernel } from "../driver/kernel.mjs";

let kernel;
before(async () => (kernel = await Kernel.started()));
after(() => kernel.endCleanly());

const MAIN = `
import * as z from "zod";
import { defineService, serviceError } from "tandril/services";
const say = (x) => console.log("result " + JSON.stringify(x));
const thrown = (fn) => { try { fn(); return "returned"; } catch (error) { return error instanceof Error ? error.name + ": " + error.message : error; } };
export function activate() {
  const Id = z.string();
  const NotFound = z.object({ _tag: z.literal("NotFound"), id: z.string() });
  const notes = defineService("notes", "1.0.0", {
    methods: {
      get: { params: z.object({ id: Id }), result: z.object({ id: Id, text: z.string() }), errors: [NotFound] },
      count: { params: z.object({}), result: z.number() },
    },
  });
  say({
    access: notes.access, events: notes.events, jsonEvents: notes.json.events,
    get: notes.json.methods.get, countErrors: notes.json.methods.count.errors,
    shared: notes.json.methods.get.params.properties.id === notes.json.methods.get.result.properties.id,
  });
  say(thrown(() => serviceError(notes, "get", "NotFound", { id: "a", extra: 1 })));
  say(thrown(() => serviceError(notes, "get", "Gone", { id: "a" })));
  say(thrown(() => serviceError(notes, "count", "NotFound", { id: "a" })));
  const piped = z.string().transform((text) => text.length).pipe(z.number());
  say(thrown(() => defineService("lengths", "1", { methods: { of: { params: piped, result: z.number() } }, access: "official" })));
  const events = defineService("ticks", "2", { methods: {}, events: { tick: z.object({ n: z.number() }) }, access: ["a", "b"] });
  say([events.access, events.json.events.tick.properties.n]);
}
`;

test("defineService and serviceError in a plugin", async () => {
  const loaded = await kernel.load({ plugin: "services", files: { "main.js": MAIN } });
  assert.equal(loaded.error, null);
  const results = [];
  for (let i = 0; i < 6; i++) {
    const entry = await kernel.log("services", (p) => p.message.startsWith("result ") || p.level === "error");
    assert.ok(entry.message.startsWith("result "), entry.message);
    results.push(JSON.parse(entry.message.slice(7)));
  }
  const [contract, declared, undeclared, noErrors, transform, withEvents] = results;
  const idSchema = { type: "string" };
  assert.deepEqual(contract, {
    access: "any",
    events: {},
    jsonEvents: {},
    get: {
      params: {
        $schema: "https://json-schema.org/draft/2020-12/schema",
        type: "object",
        properties: { id: idSchema },
        required: ["id"],
        additionalProperties: false,
      },
      result: {
        $schema: "https://json-schema.org/draft/2020-12/schema",
        type: "object",
        properties: { id: idSchema, text: idSchema },
        required: ["id", "text"],
        additionalProperties: false,
      },
      errors: [
        {
          $schema: "https://json-schema.org/draft/2020-12/schema",
          type: "object",
          properties: { _tag: { type: "string", const: "NotFound" }, id: idSchema },
          required: ["_tag", "id"],
          additionalProperties: false,
        },
      ],
    },
    countErrors: [],
    shared: false,
  });
  assert.deepEqual(declared, { id: "a", _tag: "NotFound" });
  assert.equal(undeclared, "TypeError: Undeclared error Gone for notes.get");
  assert.equal(noErrors, "TypeError: Undeclared error NotFound for notes.count");
  assert.match(transform, /^Error: .*[Tt]ransform/);
  assert.deepEqual(withEvents, [["a", "b"], { type: "number" }]);
});
