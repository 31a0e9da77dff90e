// Placeholder until the glue bundler lands.
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";
const out = process.argv[2];
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, "// generated\n");
