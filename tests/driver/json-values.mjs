// Values a plugin may hand the glue to answer with, for tests that check the answer's text against what the engine's
// JSON.stringify writes: primitives, records and lists the native writer takes, and the ones it leaves to the glue
// (getters, which count their runs in S.getterRuns; holes, class instances, null prototypes, own and hidden toJSON,
// wrapped primitives, a non-function then, deep nesting, a proxy, BigInts, cycles). Code for a scene's setup: it fills
// S.values.
export const JSON_VALUES = `
  S.getterRuns = 0;
  const shared = { s: 1 };
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  let deep = [];
  for (let i = 0; i < 300; i++) deep = [deep];
  S.values = [
    undefined, null, true, false, 0, -0, 7, -2147483648, 1.5, 1e21, -1e-7, 2 ** 53 + 2, NaN, -Infinity,
    "", "plain", "q\\"\\\\/\\n\\t\\b\\f\\r\\u0001\\u001f\\u007f é€😀 \\ud800 \\udfff x",
    {}, [], { a: 1, b: "two", c: [true, null, { d: [], e: {} }] }, [[1, [2, [3]]], { x: [{}] }],
    { u: undefined, f() {}, s: Symbol("s"), k: 1 }, [undefined, () => 1, Symbol("t")], () => 1, Symbol("top"),
    { b: 1, 2: "two", a: [3], 1: "one", "": 0, "é\\n": 2 }, { shared, again: shared, list: [shared, shared] },
    [1, , 3], Object.assign([1, 2], { extra: "kept out" }),
    { a: 1, get b() { S.getterRuns++; return 2; }, c: 3 }, [0, { get g() { S.getterRuns++; return "g"; } }],
    new (class Point { constructor() { this.x = 1; } })(), Object.create(null), Object.assign(Object.create(null), { n: 1 }),
    { a: 1, toJSON() { return "own hook"; } }, Object.defineProperty({ a: 1 }, "toJSON", { value: () => "hidden hook" }),
    Object.assign([1], { toJSON: () => "list hook" }), { at: new Date(0) }, new Number(4), [new String("s"), new Boolean(false)],
    { then: 5, a: 1 }, { content: [{ type: "text", text: "as is" }] }, { content: "not a list", n: 2 },
    Object.assign([1], { content: [] }), deep, new Proxy({ p: 1 }, {}), { n: 1n }, cyclic, [cyclic],
  ];
`;
