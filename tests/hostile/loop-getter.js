// expect: busy
// The glue reads the element a render returns: its type is a getter that never returns.
export function activate(api) {
  api.slot("main", () => ({
    get type() {
      for (;;) {}
    },
    props: {},
    children: [],
  }));
}
