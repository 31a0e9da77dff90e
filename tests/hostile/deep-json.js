// expect: contained
export function activate() {
  try {
    JSON.parse("[".repeat(1e6) + "]".repeat(1e6));
  } catch (e) {
    console.log(e.name);
  }
}
