// expect: busy
export function activate() {
  Array.prototype.join.call({ length: 2 ** 53 - 1 }, "");
}
