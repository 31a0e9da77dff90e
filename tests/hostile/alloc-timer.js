// expect: memory
export function activate() {
  setTimeout(() => {
    const keep = [];
    for (;;) keep.push(new Array(1 << 16).fill(keep.length));
  }, 0);
}
