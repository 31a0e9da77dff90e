// expect: contained
function deeper(n) {
  return deeper(n + 1) + 1;
}
export function activate() {
  try {
    deeper(0);
  } catch (e) {
    console.log(e.name);
  }
}
