// expect: load error /stack/
function deeper(n) {
  return deeper(n + 1) + 1;
}
export function activate() {
  deeper(0);
}
