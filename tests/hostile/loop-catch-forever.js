// expect: busy
export function activate() {
  for (;;) {
    try {
      for (;;) {}
    } catch {
    } finally {
      continue;
    }
  }
}
