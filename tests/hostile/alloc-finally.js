// expect: memory
export function activate() {
  const keep = [];
  try {
    throw 1;
  } finally {
    for (;;) keep.push(new Array(1 << 16).fill(keep.length));
  }
}
