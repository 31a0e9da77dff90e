// expect: busy
export function activate() {
  for (;;) {}
}
