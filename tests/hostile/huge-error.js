// expect: load error /^Error: \x01+\.\.\. \(cut: the text was \d+ bytes, too long for a frame\)$/
export function activate() {
  throw new Error("\x01".repeat(12 * 1024 * 1024));
}
