// expect: busy
export function activate() {
  /(a+)+$/.test("a".repeat(64) + "b");
}
