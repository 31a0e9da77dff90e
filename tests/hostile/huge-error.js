// expect: load error /^Error: x+\.\.\. \(cut: the text was \d+ bytes, too long for a frame\)$/
export function activate() { throw new Error("x".repeat(2 ** 26)); }
