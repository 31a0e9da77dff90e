// expect: memory
export function activate(api) {
  api.slot("main", () => {
    const keep = [];
    for (;;) keep.push(new Uint8Array(1 << 20));
  });
}
