// expect: busy
export function activate() {
  try {
    for (;;) {}
  } finally {
    for (;;) {}
  }
}
