// The code-mode prelude. Evaluated once as a script, this text yields one function; the runner calls
// it with the tool list (objects with `plugin` and `name`), the native `call(id, index, inputText)`
// and the console's budget in characters. It installs `tools` and `console` on the global object and
// returns the control object the runner drives: `start(code)`, `settle(id, ok, text)`, `state()`.
//
// The agent's program runs in this same context and may replace any global or prototype method
// while it runs. Everything here that runs after the program has started therefore uses private
// copies taken now, and builds its texts by string concatenation, which nothing can intercept, so
// that a program can spoil its own output but never the record the runner reads.
(function prelude(list, call, logLimit) {
  "use strict";

  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const globalEval = eval;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const hasOwn = Object.hasOwn;
  const PromiseCtor = Promise;
  const promiseThen = Promise.prototype.then;
  const ErrorCtor = Error;
  const SyntaxErrorCtor = SyntaxError;
  const TypeErrorCtor = TypeError;
  const toText = String;
  const trim = String.prototype.trim;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const replace = String.prototype.replace;

  const STACK_LINES = 6;
  const WAITS = "the program waits for something no tool call will bring (a promise nothing resolves)";

  // Pending tool calls by id. A null-prototype object: nothing the program does to Map or
  // Object.prototype reaches it.
  const pending = Object.create(null);
  let pendingCount = 0;
  let nextId = 1;

  // The kept console lines, already as the inside of a JSON array.
  let logsText = "";
  let logCount = 0;
  let keptChars = 0;
  let dropped = false;

  // none, value or error; set once.
  let outcome = "none";
  let outcomeValue;

  function setOutcome(kind, value) {
    if (outcome !== "none") return;
    outcome = kind;
    outcomeValue = value;
  }

  function defineOwn(target, key, value) {
    defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
  }

  // The text up to the end of its `count`-th line.
  function firstLines(text, count) {
    let end = -1;
    for (let line = 0; line < count; line += 1) {
      end = apply(indexOf, text, ["\n", end + 1]);
      if (end === -1) return text;
    }
    return apply(slice, text, [0, end]);
  }

  // Never throws: what a console line or a failed program's error says about a value.
  function describe(value) {
    try {
      if (typeof value === "string") return value;
      if (value instanceof ErrorCtor) {
        let text = toText(value.name) + ": " + toText(value.message);
        const stack = value.stack;
        if (typeof stack === "string") {
          const trimmed = apply(trim, stack, []);
          if (trimmed !== "") text += "\n" + firstLines(trimmed, STACK_LINES);
        }
        return text;
      }
      const json = stringify(value);
      if (json !== undefined) return json;
    } catch {
      // Described as a string below.
    }
    try {
      return toText(value);
    } catch {
      return "a value that cannot be described";
    }
  }

  function messageOf(error) {
    try {
      if (error instanceof ErrorCtor) return toText(error.message);
    } catch {
      // Described below.
    }
    return describe(error);
  }

  // A line that would take the kept characters over the budget is dropped whole; a later, shorter
  // one that still fits is kept.
  function keep(line) {
    if (keptChars + line.length > logLimit) {
      dropped = true;
      return;
    }
    keptChars += line.length;
    logsText += (logCount === 0 ? "" : ",") + stringify(line);
    logCount += 1;
  }

  function logger(prefix) {
    return function log(...args) {
      let line = prefix;
      for (let i = 0; i < args.length; i += 1) line += (i === 0 ? "" : " ") + describe(args[i]);
      keep(line);
    };
  }

  const console = {
    log: logger(""),
    info: logger(""),
    debug: logger(""),
    warn: logger("warning: "),
    error: logger("error: "),
  };
  defineProperty(globalThis, "console", { value: console, writable: true, enumerable: false, configurable: true });

  function rejected(error) {
    return new PromiseCtor((resolve, reject) => reject(error));
  }

  function makeTool(index, plugin, name) {
    const label = "tools." + plugin + "." + name;
    return function tool(input) {
      let text;
      try {
        text = arguments.length === 0 ? "{}" : stringify(input);
        if (text === undefined) text = "null";
      } catch (error) {
        return rejected(new TypeErrorCtor("the input of " + label + " is not JSON: " + messageOf(error)));
      }
      const id = nextId;
      nextId += 1;
      return new PromiseCtor((resolve, reject) => {
        // The call is registered only once its frame is queued, so a refused call never leaves a
        // promise that waits for an answer that cannot come.
        try {
          call(id, index, text);
        } catch (error) {
          reject(error);
          return;
        }
        pending[id] = { resolve, reject };
        pendingCount += 1;
      });
    };
  }

  // Every character other than ASCII letters, digits, "_" and "$" becomes "_".
  function identifierForm(name) {
    return apply(replace, name, [/[^A-Za-z0-9_$]/gu, "_"]);
  }

  const tools = {};
  for (let index = 0; index < list.length; index += 1) {
    const plugin = toText(list[index].plugin);
    const name = toText(list[index].name);
    const tool = makeTool(index, plugin, name);
    for (const pluginKey of [plugin, identifierForm(plugin)]) {
      if (!hasOwn(tools, pluginKey)) defineOwn(tools, pluginKey, {});
      const group = tools[pluginKey];
      defineOwn(group, name, tool);
      defineOwn(group, identifierForm(name), tool);
    }
  }
  defineProperty(globalThis, "tools", { value: tools, writable: true, enumerable: false, configurable: true });

  // True when the code reads as one expression. Only parsed, never run: an expression that throws a
  // SyntaxError while it runs (JSON.parse of a bad text) must not be taken for a statement body and
  // run a second time.
  function isExpression(code) {
    try {
      globalEval("(function () { return (\n" + code + "\n) })");
      return true;
    } catch (error) {
      if (error instanceof SyntaxErrorCtor) return false;
      throw error;
    }
  }

  function start(code) {
    let value;
    try {
      if (isExpression(code)) {
        value = globalEval("(\n" + code + "\n)");
      } else {
        value = globalEval("(async () => {\n" + code + "\n})")();
      }
      if (typeof value === "function") value = value(tools);
      // The engine's own promises are awaited through the kept `then`, so a program that replaced
      // Promise.prototype.then still has its result read.
      const settled = value instanceof PromiseCtor ? value : new PromiseCtor((resolve) => resolve(value));
      apply(promiseThen, settled, [
        (result) => setOutcome("value", result),
        (error) => setOutcome("error", describe(error)),
      ]);
    } catch (error) {
      setOutcome("error", describe(error));
    }
  }

  function settle(id, ok, text) {
    const entry = pending[id];
    if (entry === undefined) return;
    delete pending[id];
    pendingCount -= 1;
    if (!ok) {
      entry.reject(new ErrorCtor(text));
      return;
    }
    let value;
    try {
      value = parse(text);
    } catch (error) {
      // Nesting deeper than the engine's stack allows: the call fails, the program decides.
      entry.reject(error);
      return;
    }
    entry.resolve(value);
  }

  function valueText(value) {
    try {
      const json = stringify(value);
      return json === undefined ? "null" : json;
    } catch {
      return stringify(describeAsString(value));
    }
  }

  function describeAsString(value) {
    try {
      return toText(value);
    } catch {
      return describe(value);
    }
  }

  function state() {
    if (outcome === "none" && pendingCount > 0) return "";
    let value = "null";
    let error = "null";
    if (outcome === "none") error = stringify(WAITS);
    else if (outcome === "error") error = stringify(outcomeValue);
    else if (outcomeValue !== undefined) value = valueText(outcomeValue);
    return (
      '{"value":' +
      value +
      ',"error":' +
      error +
      ',"logs":[' +
      logsText +
      '],"dropped":' +
      (dropped ? "true" : "false") +
      "}"
    );
  }

  return { start, settle, state };
});
