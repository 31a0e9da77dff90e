// expect: memory
// The out-of-memory error is caught and ignored again and again: the memory account still stops it.
export function activate() {
  const keep = [];
  for (;;) {
    try {
      keep.push(new Array(1 << 16).fill(keep.length));
    } catch {}
  }
}
