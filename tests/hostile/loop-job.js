// expect: busy
export function activate() {
  Promise.resolve().then(() => {
    for (;;) {}
  });
}
