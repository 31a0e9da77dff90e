// expect: busy
for (;;) {}
export function activate() {}
