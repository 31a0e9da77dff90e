// Turns JavaScript texts into C++ source that g++ compiles quickly: a text becomes one char array
// initialised from adjacent raw string literals, so the compiler reads it as plain bytes instead of
// parsing millions of array elements.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

// Pieces stay well under the literal limits of stricter compilers; g++ joins them at no cost.
const PIECE_BYTES = 16000;

// A raw string keeps every byte except those the compiler rewrites while reading the source:
// a carriage return is read as a line end. Such bytes, the other control characters and every byte
// above ASCII go into ordinary literals as three-digit octal escapes, which never swallow the
// character that follows them, and keep the generated file plain ASCII.
function isRawSafe(byte) {
  return byte === 0x09 || byte === 0x0a || (byte >= 0x20 && byte <= 0x7e);
}

function octalLiteral(bytes) {
  let body = "";
  for (const byte of bytes) body += "\\" + byte.toString(8).padStart(3, "0");
  return `"${body}"`;
}

function rawDelimiter(text) {
  for (let counter = 0; ; counter += 1) {
    const delimiter = counter === 0 ? "js" : `js${counter}`;
    if (!text.includes(`)${delimiter}"`)) return delimiter;
  }
}

// The adjacent literals that spell `text` exactly; an empty text is "".
export function cppLiterals(text) {
  const bytes = Buffer.from(text, "utf8");
  const delimiter = rawDelimiter(text);
  const literals = [];
  let start = 0;
  while (start < bytes.length) {
    let end = start;
    if (isRawSafe(bytes[start])) {
      while (end < bytes.length && end - start < PIECE_BYTES && isRawSafe(bytes[end])) end += 1;
      literals.push(`R"${delimiter}(${bytes.toString("latin1", start, end)})${delimiter}"`);
    } else {
      while (end < bytes.length && end - start < 256 && !isRawSafe(bytes[end])) end += 1;
      literals.push(octalLiteral(bytes.subarray(start, end)));
    }
    start = end;
  }
  return literals.length === 0 ? '""' : literals.join("\n");
}

// A definition of `constexpr char <name>[]` holding `text`; its length is sizeof(name) - 1.
export function cppCharArray(name, text) {
  return `constexpr char ${name}[] =\n${cppLiterals(text)};\n`;
}

export function writeGenerated(path, content) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
}

// Texts that go into C++ must be valid UTF-8, or the build would embed what the loader cannot read.
export function decodeUtf8(path, bytes) {
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new Error(`${path} is not valid UTF-8`);
  }
}
