import { describe, expect, it } from "vitest";
import { compile, parse, postprocess, preprocess } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import type { Event, ParseContext, TokenizeContext } from "micromark-util-types";

// The page parses Markdown with micromark and its GFM extensions (react-markdown with remark-gfm), patched in
// frontend/patches so that a long paragraph parses in linear time in WebKit's engine. These tests parse through the
// same parser and extensions and watch every event list of every tokenizer: what they count is work, not time.

interface Watch {
  // Length stores that dropped events still in the list. JavaScriptCore pays for such a store in proportion to the
  // whole list, and the bare-address extension undoes an attempt at almost every word.
  droppingLengthStores: number;
  // Events removed one by one (pop() and the like): what undoing an attempt should cost.
  removedEvents: number;
  // Events written into a list: pushing each once is linear, moving the rest of the list for every run of text
  // is not.
  writtenEvents: number;
}

function watched(list: Event[], watch: Watch, seen: WeakSet<Event[]>): Event[] {
  if (seen.has(list)) return list;
  const proxy = new Proxy(list, {
    set(target, key, value, receiver) {
      if (key === "length") {
        for (let index = value; index < target.length; index++) {
          if (index in target) {
            watch.droppingLengthStores++;
            break;
          }
        }
      } else if (typeof key === "string" && /^\d+$/.test(key)) {
        watch.writtenEvents++;
      }
      return Reflect.set(target, key, value, receiver);
    },
    deleteProperty(target, key) {
      watch.removedEvents++;
      return Reflect.deleteProperty(target, key);
    },
  });
  seen.add(proxy);
  return proxy;
}

// Parses `text` as the page does, with every tokenizer's event list watched (also a list a resolver hands back in
// place of the old one), and returns the HTML the events make.
function parseWatched(text: string): { html: string; watch: Watch } {
  const watch: Watch = { droppingLengthStores: 0, removedEvents: 0, writtenEvents: 0 };
  const seen = new WeakSet<Event[]>();
  const parser: ParseContext = parse({ extensions: [gfm()] });
  for (const kind of ["content", "document", "flow", "string", "text"] as const) {
    const create = parser[kind];
    parser[kind] = (from) => {
      const tokenizer: TokenizeContext = create(from);
      let events = watched(tokenizer.events, watch, seen);
      Object.defineProperty(tokenizer, "events", {
        get: () => events,
        set: (list: Event[]) => {
          events = watched(list, watch, seen);
        },
      });
      return tokenizer;
    };
  }
  const events = postprocess(parser.document().write(preprocess()(text, undefined, true)));
  return { html: compile({ htmlExtensions: [gfmHtml()] })(events), watch };
}

// Pasted prose as one paragraph: every word is a place where a bare web or mail address could start.
const prose = (lines: number) =>
  Array.from(
    { length: lines },
    (_, n) => `Line ${n} of the licence: www and http are words here, as is info at example dot org; see section ${n}.`,
  ).join("\n");

describe("Markdown parsing of a long paragraph", () => {
  it("undoes each failed attempt by removing its events, never by a length store that drops them", () => {
    const { html, watch } = parseWatched(prose(200));
    expect(html.startsWith("<p>Line 0 of the licence: www and http")).toBe(true);
    expect(html.endsWith("see section 199.</p>")).toBe(true);
    expect(watch.removedEvents).toBeGreaterThan(200);
    expect(watch.droppingLengthStores).toBe(0);
  });

  // A paragraph whose text is split into many runs of data (line endings, escapes, references, code, addresses,
  // trailing spaces), merged into one text per run: the work grows with the paragraph, and the merged texts keep
  // their exact ends. (Emphasis is left out: its own resolver still splices once per pair.)
  const tricky = (copies: number) =>
    Array.from(
      { length: copies },
      (_, n) =>
        `Run ${n} a\\*b &amp; c&#35;d \`code\` www.example.org/${n} x@example.com [^${n}] tail  \n` +
        `next_line_${n} [link](https://example.org/${n} "t") end\\\nescaped break`,
    ).join("\n");

  it("merges the runs of text in one pass, keeping each text whole", () => {
    const small = parseWatched(tricky(50));
    const large = parseWatched(tricky(200));
    // Linear work writes four times the events for four times the text; a pass per run writes sixteen times.
    expect(large.watch.writtenEvents / small.watch.writtenEvents).toBeLessThan(6);

    const run = (n: number) =>
      `Run ${n} a*b &amp; c#d <code>code</code> <a href="http://www.example.org/${n}">www.example.org/${n}</a> ` +
      `<a href="mailto:x@example.com">x@example.com</a> [^${n}] tail<br />\n` +
      `next_line_${n} <a href="https://example.org/${n}" title="t">link</a> end<br />\nescaped break`;
    expect(parseWatched(tricky(3)).html).toBe(`<p>${[0, 1, 2].map(run).join("\n")}</p>`);
  });
});
