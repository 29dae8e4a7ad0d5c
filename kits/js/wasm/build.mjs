// Compiles base64-lines.wat and writes its bytes, as Base64, into the page client's
// LinesModule. Run after a change to the .wat (needs the "wabt" package from npm):
//   cd kits/js/wasm && npm install --no-save wabt@1.0.36 && node build.mjs
// With --check it writes nothing and fails when the client's bytes are not the .wat's
// (scripts/check-wasm, which CI runs).
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import wabtModule from "wabt";

const here = (name) => fileURLToPath(new URL(name, import.meta.url));
const wabt = await wabtModule();
const parsed = wabt.parseWat("base64-lines.wat", readFileSync(here("base64-lines.wat"), "utf8"), { simd: true });
const { buffer } = parsed.toBinary({});
const base64 = Buffer.from(buffer).toString("base64");
const clientPath = here("../tessavinbundle-client.js");
const client = readFileSync(clientPath, "utf8");
const line = /^const LinesModule =\n  "[A-Za-z0-9+/=]*";$/m;
if (!line.test(client))
  throw new Error("LinesModule not found in the page client");
const built = client.replace(line, `const LinesModule =\n  "${base64}";`);
if (process.argv.includes("--check")) {
  if (built !== client) {
    console.error("LinesModule in the page client is not what base64-lines.wat compiles to; run node build.mjs");
    process.exit(1);
  }
  console.log(`LinesModule: ${buffer.length} bytes, the same as base64-lines.wat compiles to`);
} else {
  writeFileSync(clientPath, built);
  console.log(`LinesModule: ${buffer.length} bytes`);
}
