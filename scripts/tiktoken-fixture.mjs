// Writes corvexa_core/platform/tiktoken/testdata/fixture.json: the token ids that the
// reference tokenizer (npm tiktoken@1.0.22) gives for a list of texts under
// cl100k_base and o200k_base, then times the reference's encode on the large
// text that bench/tiktoken_bench.cc builds from the same fixture.
//
// Usage: node scripts/tiktoken-fixture.mjs <dir>
//   <dir> is a scratch directory outside the repo where
//   `npm install tiktoken@1.0.22` was run.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { encodings, fixtureEntries, fixtureText, referenceGetEncoding } from "./tiktoken-reference.mjs";

const scratch = process.argv[2];
if (!scratch) {
  console.error("usage: node scripts/tiktoken-fixture.mjs <dir with tiktoken@1.0.22 installed>");
  process.exit(2);
}
const get_encoding = referenceGetEncoding(scratch);

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.join(repo, "corvexa_core/platform/tiktoken/testdata/fixture.json");

const rubricPrompt = [
  "\n        Create a detailed **marking rubric** for evaluating student answers for the below question:\n",
  "        \n",
  "        ### Question Details\n",
  "        Question: Explain why the sky appears blue during the day.",
  "\n        Reference Answer: Sunlight is scattered by air molecules; shorter (blue) wavelengths scatter most.",
  "\n        Class Level: 8",
  "\n        Subject: Physics",
  "\n        Maximum Marks: 5.0",
  "\n        \n",
  "        ### Rubric Requirements\n",
  "        1. Include **key evaluation criteria** that cover all important aspects of the question.\n",
  "        2. Criteria must be **specific, measurable, concise, short and non-overlapping**.\n",
  "        3. Criteria must have appropriate mark allocations that sum to 5.0",
  "\n        4. Ensure the rubric is **appropriate for class 8** students.\n",
  "        5. Follow **best assessment practices** for Physics.\n",
  "        6. Include **one criterion for word limit or clarity of expression**, unless:\n",
  "            - The question is **objective**, or\n",
  "            - The **maximum marks < 3** \n",
  "        7. If maximum marks is less than 3, create only one criterion and it can not be related to word limit.\n",
  "        8. For **objective questions**, focus only on **accuracy and correctness**, *do not* include explanation of criteria or the answer.\n",
  "        9. Use the **reference answer (if provided)** to guide the content and focus of criteria.\n",
  "        10. Each criterion should assess a unique aspect of the answer, avoid overlap or repetition between criteria.\n",
  "        11. Allocate marks proportionally to the importance or difficulty of each criterion, ensuring logical balance.\n",
  "        12. Phrase each criterion as an **observable outcome or measurable behavior**, such as \u201cDemonstrates understanding of\u2026\u201d or \u201cAccurately identifies\u2026\u201d.\n",
  "\n        ### Each criterion should have:\n",
  "        - A clear statement describing what to look for\n",
  "        - no explanation of mark allocation\n",
  "\n        Ensure the criteria are clear, complete, and consistent.\n",
  "        ",
].join("");

const texts = [
  "",
  "The quick brown fox jumps over the lazy dog. Photosynthesis converts light energy into chemical energy stored in glucose; plants release oxygen as a by-product.",
  rubricPrompt,
  "a  b   c\t\td\n\n\ne \t \n f   \n\n   g    ",
  "   ",
  "\n",
  "\t\t\n  \r\n\r\n x\r\r\n",
  "trailing spaces   ",
  " ".repeat(100) + "x" + "\n".repeat(50) + " \t".repeat(20),
  "1234567890 3.14159 -42 1,000,000 2024-05-13 007 12345678901234567890",
  "I'm sure they'll come, but DON'T wait. We've, you'd, it's, She'S, 'll, CAN'T, o'clock, it\u2019s",
  "it'\u017F long s and '\u212A kelvin",
  "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e, \u092f\u0939 \u090f\u0915 \u092a\u0930\u0940\u0915\u094d\u0937\u093e \u0939\u0948\u0964",
  "\u4f60\u597d\uff0c\u4e16\u754c\uff01\u8fd9\u662f\u4e00\u4e2a\u8003\u8bd5\u3002\u5149\u5408\u4f5c\u7528\u662f\u690d\u7269\u5229\u7528\u5149\u80fd\u7684\u8fc7\u7a0b\u3002",
  "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645\u060c \u0647\u0630\u0627 \u0627\u0645\u062a\u062d\u0627\u0646. \u0661\u0662\u0663 \u0664\u0665",
  "Mixed: English, \u0939\u093f\u0928\u094d\u0926\u0940, \u4e2d\u6587, \u0627\u0644\u0639\u0631\u0628\u064a\u0629, \u0420\u0443\u0441\u0441\u043a\u0438\u0439, \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8, \ud55c\uad6d\uc5b4",
  "\ud83d\udc4d\ud83c\udffd \ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67\u200d\ud83d\udc66 \ud83c\udff3\ufe0f\u200d\ud83c\udf08 \u2764\ufe0f \ud83d\ude00\ud83d\ude00\ud83d\ude00 done\ud83c\udf89",
  "e\u0301 n\u0303 A\u030a \u212b \u216b roman, \u00bd half, x\u00b2",
  "a\u00a0b\u3000c\u2003d\u0085e\u2028f\u2029g \u00a0 \u3000\n\u00a0",
  "x \u0085y a \u0085\u0085 b\u0085\n \u0085 \u00a0 c",
  "mongolian\u180e\u180e vowel \u180e separator\u180e \u180e\n",
  "a".repeat(200),
  "ab".repeat(150),
  "abcdefghijklmnopqrstuvwxyz".repeat(40),
  "!@#$%^&*()".repeat(50),
  "\u00e9".repeat(100) + " " + "\u4e2d".repeat(64),
  "HelloWorld JSONParser iPhone McDonald's camelCaseWord XMLHttpRequest",
  "def mark(answer):\n    score = 0\n    for c in criteria:\n        if c.met(answer):\n            score += c.mark  # add\n    return score\n\n\tif x:\n\t\tpass\n",
  "{\"q_id\": \"Q1\", \"marks\": [1.5, 2, 3.0], \"ok\": true, \"path\": \"a/b/c.txt\"}",
  "<p>Hello &amp; welcome</p> https://example.com/a?b=1&c=2 user@example.com",
];

// Texts holding special-token texts: an encoding's encode refuses those that
// hold one of its own special tokens.
const specialTexts = [
  "Hello <|endoftext|> world <|endofprompt|>",
  "<|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>",
  "<|endoftext",
];

const enc = Object.fromEntries(encodings.map((n) => [n, get_encoding(n)]));
const fixture = fixtureEntries(enc, [...texts, ...specialTexts]);
fs.writeFileSync(out, fixtureText(fixture));
console.log(`wrote ${fixture.length} cases to ${path.relative(repo, out)}`);

// The benchmark text: the fixture texts that no encoding refused, each
// followed by "\n\n", repeated until it holds at least 4,000,000 bytes (the
// same construction as bench/tiktoken_bench.cc).
const unit = fixture
  .filter((e) => e.refused.length === 0)
  .map((e) => e.text + "\n\n")
  .join("");
const repeats = Math.ceil(4_000_000 / Buffer.byteLength(unit, "utf8"));
const big = unit.repeat(repeats);
const bytes = Buffer.byteLength(big, "utf8");
for (const n of encodings) {
  enc[n].encode(big);  // warm-up
  const times = [];
  let tokens = 0;
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    tokens = enc[n].encode(big).length;
    times.push(Number(process.hrtime.bigint() - t0) / 1e9);
  }
  times.sort((a, b) => a - b);
  const median = times[2];
  console.log(`${n}: ${(bytes / 1e6).toFixed(2)} MB, ${tokens} tokens, median ${(median * 1e3).toFixed(1)} ms, ${(bytes / 1e6 / median).toFixed(2)} MB/s`);
}
for (const n of encodings) enc[n].free();

// Load time of a fresh o200k_base in this process.
const t0 = process.hrtime.bigint();
const fresh = get_encoding("o200k_base");
console.log(`o200k_base load: ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1)} ms`);
fresh.free();
