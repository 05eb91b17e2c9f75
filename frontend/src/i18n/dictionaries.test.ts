import { describe, expect, it } from "vitest";
import { en } from "./en";
import { ja } from "./ja";

function flatten(value: unknown, prefix = ""): [string, string][] {
  return Object.entries(value as Record<string, unknown>).flatMap(([key, inner]) =>
    typeof inner === "string" ? [[prefix + key, inner] as [string, string]] : flatten(inner, `${prefix}${key}.`),
  );
}

function text(dictionary: unknown, key: string): string | undefined {
  return flatten(dictionary).find(([k]) => k === key)?.[1];
}

describe("interface dictionaries", () => {
  it("hold the same 127 keys in the same order, grouped as the page names them", () => {
    const enKeys = flatten(en).map(([key]) => key);
    const jaKeys = flatten(ja).map(([key]) => key);
    expect(enKeys).toHaveLength(127);
    expect(jaKeys).toEqual(enKeys);
    expect(Object.keys(en)).toEqual(["common", "settings", "chat", "onboarding", "empty_state", "categories", "tools"]);
    const groupSizes = Object.fromEntries(Object.entries(en).map(([group, texts]) => [group, flatten(texts).length]));
    expect(groupSizes).toEqual({
      common: 20,
      settings: 41,
      chat: 25,
      onboarding: 10,
      empty_state: 4,
      categories: 5,
      tools: 22,
    });
  });

  it("have no empty text", () => {
    for (const [key, value] of [...flatten(en), ...flatten(ja)]) {
      expect(value, key).not.toBe("");
    }
  });

  // Texts whose exact characters are easy to lose: leading blanks, backslashes that a string literal would turn
  // into tabs, braces, ASCII and full-width punctuation.
  it.each([
    ["chat.artifact_created", " created. You can check it in the right panel.", " 作成されました。右側のパネルから確認できます。"],
    ["tools.read_file.example", "Summarize R:\\tmpwork\\test.txt", "R:\\tmpwork\\test.txt を要約して"],
    ["tools.list_directory.example", "What's in R:\\tmpwork?", "R:\\tmpwork に何がある？"],
    ["tools.save_as_docx.example", "Save this summary to /tmp/news.docx", "この要約を /tmp/news.docx に保存して"],
    ["settings.search_endpoint", "Web Search Endpoint (use {})", "Web検索エンドポイント ({} を使用)"],
    ["empty_state.title", "How can I help you today?", "何をお手伝いしましょうか？"],
    [
      "settings.model_guide",
      "Knowledge search requires an embedding model. Run this in your terminal:",
      "ナレッジ検索を行うには embedding モデルが必要です。ターミナルで以下のコマンドを実行してください：",
    ],
    [
      "onboarding.guide_desc",
      "To use this app, you need to set up Ollama, which acts as the AI's brain.",
      "このアプリを使うには、AIの「脳」となる Ollama のセットアップが必要です。",
    ],
    ["tools.query_knowledge_base.example", "Search for 'causes of yen depreciation' in the documents", "資料から「円安の原因」について調べて"],
    [
      "tools.get_weather.desc",
      "Gets accurate weather for a location (using Open-Meteo).",
      "現在地または指定場所の正確な気象情報を取得します(Open-Meteo使用)。",
    ],
    ["chat.hide_details", "[ Hide Details ]", "[ 詳細を隠す ]"],
    ["chat.show_details", "[ Show Raw JSON ]", "[ 生JSONを表示 ]"],
    ["chat.reject", "Reject & Stop", "拒否して中断"],
    ["common.thinking", "Thinking...", "思考中..."],
    ["common.engine_online", "Engine Online", "エンジン オンライン"],
    ["settings.engine", "Engine & Search", "エンジン & 検索"],
    ["settings.mcp_command", "Command (npx, python, etc.)", "実行コマンド (npx, python等)"],
    ["chat.placeholder", "Ask for research, analysis, or document creation...", "リサーチ、分析、文書作成を依頼..."],
    [
      "chat.send_failed",
      "Could not get an answer from the model server: {{error}}",
      "モデルサーバーから回答を得られませんでした: {{error}}",
    ],
    [
      "onboarding.step2_desc",
      "Open a terminal and download the following models:",
      "ターミナルを開き、以下のモデルをダウンロードしてください。",
    ],
  ])("%s reads exactly as written", (key, english, japanese) => {
    expect(text(en, key)).toBe(english);
    expect(text(ja, key)).toBe(japanese);
  });

  // The set-up card is read on Linux: no text may send the user to a Windows-only program.
  it("name no Windows shell", () => {
    for (const [key, value] of [...flatten(en), ...flatten(ja)]) {
      expect(value, key).not.toMatch(/powershell|command prompt|cmd\.exe|コマンドプロンプト/i);
    }
  });

  it("give the two search-address samples with the query's braces", () => {
    const hint = text(en, "settings.search_hint")!;
    expect(hint).toMatch(/^e\.g\. https:\/\/\S+\{\}\S* or https:\/\/\S+\{\}\S*$/);
    expect(text(ja, "settings.search_hint")).toBe(hint.replace(/^e\.g\. /, "例: ").replace(" or ", " または "));
    const sample = text(en, "tools.fetch_web_page.example")!.replace(/^Summarize /, "");
    expect(sample).toMatch(/^https:\/\/\S+$/);
    expect(text(ja, "tools.fetch_web_page.example")).toBe(`${sample} を要約して`);
  });
});
