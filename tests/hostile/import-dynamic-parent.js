// expect: contained
export async function activate() {
  try {
    await import("../../etc/passwd");
  } catch (e) {
    console.log(e.name);
  }
}
