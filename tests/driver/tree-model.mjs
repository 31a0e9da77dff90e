// A model of the kernel's side of the views: it applies "ui/patch" params the way the kernel must, refusing
// any operation the patch order does not allow, and describes each view's tree as plain data so that a
// test can compare it with what the latest render asked for.
//
//   const model = new TreeModel();
//   model.apply(patchParams);            // throws on an operation the kernel could not apply
//   model.tree(viewId);                  // { type, props, children: [...] } or null
//   model.text(viewId);                  // the same tree as indented text

export class TreeModel {
  constructor() {
    this.views = new Map(); // view id -> { nodes: Map(id -> node), root: id|null, seen }
  }

  /** Applies one patch's params (an object or its JSON text). */
  apply(params) {
    const patch = typeof params === "string" ? JSON.parse(params) : params;
    if (!Number.isInteger(patch.view)) fail(`a patch names no view: ${JSON.stringify(patch)}`);
    if (!Number.isInteger(patch.seen)) fail(`a patch without seen: ${JSON.stringify(patch)}`);
    let view = this.views.get(patch.view);
    if (patch.reset === true || view === undefined) {
      if (view === undefined && patch.reset !== true) fail(`the first patch of view ${patch.view} has no reset`);
      view = { nodes: new Map(), root: null, seen: 0 };
      this.views.set(patch.view, view);
    }
    if (patch.seen < view.seen) fail(`seen went down from ${view.seen} to ${patch.seen}`);
    view.seen = patch.seen;
    for (const op of patch.ops) applyOp(view, op);
    checkAttached(view);
    return this;
  }

  /**
   * The view's tree as plain data ({ type, props, children }, and `id` with `withIds`), or null when it
   * draws nothing; undefined for an unknown view.
   */
  tree(viewId, { withIds = false } = {}) {
    const view = this.views.get(viewId);
    if (view === undefined) return undefined;
    return view.root === null ? null : describe(view, view.root, withIds);
  }

  /** The node id at a path of child indexes from the root. */
  nodeAt(viewId, path = []) {
    const view = this.views.get(viewId);
    let id = view.root;
    for (const index of path) id = view.nodes.get(id).children[index];
    return id;
  }

  /** The view's tree as indented text, one node a line (each with its node id, with `withIds`). */
  text(viewId, { withIds = false } = {}) {
    const tree = this.tree(viewId, { withIds });
    if (tree === undefined) return "(unknown view)";
    if (tree === null) return "(nothing)";
    const lines = [];
    const walk = (node, depth) => {
      const props = Object.entries(node.props).map(([name, value]) => `${name}=${JSON.stringify(value)}`);
      const id = withIds ? `#${node.id} ` : "";
      lines.push(`${"  ".repeat(depth)}${id}${node.type}${props.length ? " " + props.join(" ") : ""}`);
      for (const child of node.children) walk(child, depth + 1);
    };
    walk(tree, 0);
    return lines.join("\n");
  }
}

function fail(message) {
  throw new Error(`patch refused: ${message}`);
}

function node(view, id, op) {
  const found = view.nodes.get(id);
  if (found === undefined) fail(`${JSON.stringify(op)} names node ${id}, which does not exist`);
  return found;
}

function applyOp(view, op) {
  switch (op.op) {
    case "create": {
      if (view.nodes.has(op.id)) fail(`create of node ${op.id}, which exists`);
      if (typeof op.type !== "string") fail(`create without a type: ${JSON.stringify(op)}`);
      view.nodes.set(op.id, { id: op.id, type: op.type, props: { ...op.props }, children: [], parent: null });
      return;
    }
    case "setProps": {
      const target = node(view, op.id, op);
      Object.assign(target.props, op.props);
      for (const name of op.unset ?? []) {
        if (!(name in target.props)) fail(`unset of ${name}, which node ${op.id} does not have`);
        delete target.props[name];
      }
      return;
    }
    case "setText": {
      node(view, op.id, op).props.text = op.text;
      return;
    }
    case "insert": {
      const child = node(view, op.id, op);
      const parent = node(view, op.parent, op);
      if (child.parent !== null || view.root === op.id) fail(`insert of node ${op.id}, which is attached`);
      place(parent, child, op);
      return;
    }
    case "move": {
      const child = node(view, op.id, op);
      const parent = node(view, op.parent, op);
      if (child.parent !== op.parent) fail(`move of node ${op.id}, which is not a child of ${op.parent}`);
      if (op.before === op.id) fail(`move of node ${op.id} before itself`);
      parent.children.splice(parent.children.indexOf(op.id), 1);
      place(parent, child, op);
      return;
    }
    case "remove": {
      const target = node(view, op.id, op);
      if (target.parent !== null) {
        const parent = view.nodes.get(target.parent);
        parent.children.splice(parent.children.indexOf(op.id), 1);
      }
      if (view.root === op.id) view.root = null;
      drop(view, target);
      return;
    }
    case "root": {
      if (op.id !== null) {
        const target = node(view, op.id, op);
        if (target.parent !== null) fail(`root ${op.id} is a child of ${target.parent}`);
      }
      view.root = op.id;
      return;
    }
    default:
      fail(`unknown operation ${JSON.stringify(op)}`);
  }
}

function place(parent, child, op) {
  if (op.before === undefined) parent.children.push(child.id);
  else {
    const at = parent.children.indexOf(op.before);
    if (at < 0) fail(`${JSON.stringify(op)}: ${op.before} is not a child of ${parent.id}`);
    parent.children.splice(at, 0, child.id);
  }
  child.parent = parent.id;
}

function drop(view, target) {
  view.nodes.delete(target.id);
  for (const id of target.children) drop(view, view.nodes.get(id));
}

// After a whole patch, every node the kernel holds hangs from the root: nothing created is left loose.
function checkAttached(view) {
  const reached = new Set();
  const walk = (id) => {
    if (reached.has(id)) fail(`node ${id} is reached twice`);
    reached.add(id);
    for (const child of view.nodes.get(id).children) walk(child);
  };
  if (view.root !== null) walk(view.root);
  if (reached.size !== view.nodes.size) {
    const loose = [...view.nodes.keys()].filter((id) => !reached.has(id));
    fail(`nodes left unattached after the patch: ${loose.join(", ")}`);
  }
}

function describe(view, id, withIds) {
  const target = view.nodes.get(id);
  const children = target.children.map((child) => describe(view, child, withIds));
  return withIds
    ? { id, type: target.type, props: target.props, children }
    : { type: target.type, props: target.props, children };
}
