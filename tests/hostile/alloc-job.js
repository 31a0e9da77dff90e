// expect: memory
export function activate() {
  Promise.resolve().then(() => {
    const keep = [];
    for (;;) keep.push(new Array(1 << 16).fill(keep.length));
  });
}
