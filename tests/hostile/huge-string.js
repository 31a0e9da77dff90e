// expect: memory
export function activate() {
  return "x".repeat(2 ** 29).length;
}
