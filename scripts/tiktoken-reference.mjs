// The reference tokenizer (npm tiktoken@1.0.22) and the fixture entries made
// with it, for the scripts that write the token-id fixtures.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

export const encodings = ["cl100k_base", "o200k_base"];

// The reference's get_encoding, from a scratch directory outside the repo
// where `npm install tiktoken@1.0.22` was run.
export function referenceGetEncoding(scratch) {
  const require = createRequire(path.join(path.resolve(scratch), "package.json"));
  const { get_encoding } = require("tiktoken");
  const version = JSON.parse(
    fs.readFileSync(path.join(path.resolve(scratch), "node_modules/tiktoken/package.json"), "utf8"),
  ).version;
  if (version !== "1.0.22") throw new Error(`expected tiktoken 1.0.22, found ${version}`);
  return get_encoding;
}

// One entry per text: encode's ids under each encoding, or encode_ordinary's
// ids when encode refuses the text; "refused" lists the encodings that
// refused it. `enc` maps encoding names to reference encodings.
export function fixtureEntries(enc, texts) {
  const fixture = [];
  for (const text of texts) {
    const entry = { text, refused: [] };
    for (const n of encodings) {
      try {
        entry[n] = Array.from(enc[n].encode(text));
      } catch {
        entry.refused.push(n);
        entry[n] = Array.from(enc[n].encode_ordinary(text));
      }
    }
    fixture.push(entry);
  }
  return fixture;
}

// The fixture file's text: one entry per line.
export function fixtureText(fixture) {
  return "[\n" + fixture.map((e) => JSON.stringify(e)).join(",\n") + "\n]\n";
}
