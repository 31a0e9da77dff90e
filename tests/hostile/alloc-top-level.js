// expect: memory
const keep = [];
for (;;) keep.push(new Array(1 << 16).fill(keep.length));
export function activate() {}
