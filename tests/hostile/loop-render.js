// expect: busy
export function activate(api) {
  api.slot("main", () => {
    for (;;) {}
  });
}
