// The page's Markdown renderer alone, outside the window: react-markdown with remark-gfm, as the page draws a
// message, rendered to an HTML string in Node for each text of a JSON array, so the window's figures can be told
// apart from what the library itself needs.
//
//     node bench/markdown_alone.mjs TEXTS.json [RUNS]
//
// Prints one line: the median, over RUNS (3), of the time to render every text once, in milliseconds.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const modules = join(dirname(fileURLToPath(import.meta.url)), "..", "frontend", "node_modules");
const load = (path) => import(pathToFileURL(join(modules, path)).href);

const { createElement } = await load("react/index.js");
const { renderToString } = await load("react-dom/server.node.js");
const { default: Markdown } = await load("react-markdown/index.js");
const { default: remarkGfm } = await load("remark-gfm/index.js");

const texts = JSON.parse(readFileSync(process.argv[2], "utf8"));
const runs = Number(process.argv[3] ?? 3);
const plugins = [remarkGfm];
const times = [];
for (let run = 0; run < runs; run++) {
  const start = performance.now();
  for (const text of texts) {
    renderToString(createElement(Markdown, { remarkPlugins: plugins }, text));
  }
  times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(0));
