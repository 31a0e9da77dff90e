// expect: busy
export function activate() {
  setTimeout(() => {
    for (;;) {}
  }, 0);
}
