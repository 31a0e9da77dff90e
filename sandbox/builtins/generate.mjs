// Placeholder until the table generator lands: an empty table.
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";
const out = process.argv[2];
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, "// generated\n");
