/*
 * Serves the built-in start-up guide, exports an artifact to a file the user picks, and opens
 * links in the system's default program. The guides are constants compiled into the program, so
 * showing one reads no file. An export runs in a fixed order: build a proposed name from title and
 * format, ask for a path in the save dialog, then write through the Word writer or as plain bytes.
 * Links pass a check of their address scheme before they reach the desktop.
 */
#include "app/manual_commands.hpp"

#include "core/fs.hpp"
#include "tools/converter_tools.hpp"

#include "core/json_value.hpp"
#include <filesystem>

namespace kestrune {

namespace {

    // Both guides have the same 65 lines, the Japanese one a line-for-line translation of the English one.
    constexpr std::string_view startup_guide_en = R"md(# Kestrune Startup Guide

Thank you for using Kestrune!
Kestrune works with Ollama, an AI engine that runs on your own PC, and answers your questions from internet searches and from your own files such as PDF, Word and Excel documents.

This guide explains the setup procedure for first-time users.

---

## Step 1: Install Ollama

First, install Ollama, the engine that runs the AI models on your PC. It is free, and your questions and documents never leave your computer.

1. Visit the **[Ollama Official Site](https://ollama.com/download)** and open the download page for Linux.
2. Install Ollama as the page explains (one command in a terminal), and follow the instructions it prints.
3. Ollama is ready when `ollama --version` answers in a terminal and its service is running.

---

## Step 2: Download AI Models

1. Open a terminal.
2. Type the following commands and press Enter after each one:

    ```bash
    # Main model for chat (e.g., gemma4:e2b, qwen3.5:4b)
    ollama pull gemma4:e2b

    # Embedding model for Knowledge Search (RAG) [REQUIRED]
    ollama pull nomic-embed-text:latest
    ```

3. When the downloads are complete, you can chat with the AI and search your documents. The first download may take several minutes, depending on your connection.

*Tip: if your PC has enough memory, `qwen3.5` or `mistral` are also recommended as chat models for higher-quality answers.*

---

## Step 3: Configure Kestrune

1. Launch Kestrune.
2. Choose the model to use (for example `gemma4:e2b`) in the drop-down list at the centre of the header.
3. To search your own documents, open "Settings & Profile" at the lower left, go to the "Engine & Search" tab and choose your document folder with "Select" under "Knowledge Folder".
4. In the "Managed Tools" tab, make sure the tools you want to use (web search, file operations) are turned on. Every change is saved at once.

---

## Step 4: Start Chatting

- "Summarize the key points of the documents in my knowledge folder."
- "Search for today's news about AI and summarize it."
- "Write a first draft of a report based on the documents in my folder."

---

## Frequently Asked Questions (FAQ)

### Q. Ollama connection is red (Disconnected)
A. Check that Ollama is running (`systemctl status ollama`). If it is not, start it again (`sudo systemctl start ollama`, or `ollama serve` in a terminal), then press "Retry Connection" in Kestrune.

### Q. Answers are slow
A. The speed depends on the performance of your PC's GPU. If answers take too long, try a smaller model such as `phi3:mini`.

### Q. Cannot read PDF
A. Scanned image PDFs without selectable text are not supported. Please use PDFs whose text can be selected and copied.
)md";

    // The raw string ends at the first closing parenthesis followed by md and a quote, so quotes,
    // backquotes and brackets in the guide need no escaping, but that sequence must not occur in
    // it. A change to one guide needs the matching line changed in the other.
    constexpr std::string_view startup_guide_ja = R"md(# Kestrune スタートアップガイド

本アプリをご利用いただきありがとうございます！
Kestrune は、お使いの PC 上で動く AI エンジン「Ollama」と連携し、インターネット検索の結果や、PDF・Word・Excel などお手元のファイルをもとに質問に回答するリサーチアシスタントです。

このガイドでは、初めての方向けにセットアップ手順を解説します。

---

## ステップ 1：Ollama のインストール

まず、AI モデルを PC 上で動かすエンジン「Ollama」をインストールします。無料で使え、入力した質問や資料が PC の外に送られることはありません。

1. **[Ollama 公式サイト](https://ollama.com/download)** にアクセスし、Linux 用のダウンロードページを開きます。
2. ページの説明どおりに（ターミナルでコマンドを 1 つ実行して）インストールし、表示される指示に従います。
3. ターミナルで `ollama --version` が応答し、サービスが動いていれば準備完了です。

---

## ステップ 2：AI モデル（知能）のダウンロード

1. ターミナルを開きます。
2. 次のコマンドを入力し、それぞれ Enter キーを押します。

    ```bash
    # チャット用のメインモデル (例: gemma4:e2b, qwen3.5:4b)
    ollama pull gemma4:e2b

    # ナレッジ検索（RAG）に必要な埋め込みモデル 【必須】
    ollama pull nomic-embed-text:latest
    ```

3. ダウンロードが完了すると、AI との対話と資料の検索ができるようになります。初回のダウンロードには、回線の速度により数分かかることがあります。

*ヒント：PC のメモリに余裕があれば、より高品質な回答のためにチャット用モデルとして `qwen3.5` や `mistral` もおすすめです。*

---

## ステップ 3：本アプリ（Kestrune）の設定

1. Kestrune を起動します。
2. 画面上部（ヘッダー）中央のドロップダウンリストで、使用するモデル（例：`gemma4:e2b`）を選択します。
3. 資料を検索したい場合は、左下の「設定 & プロファイル」を開き、「エンジン & 検索」タブの「ナレッジフォルダ (RAG)」で「選択」を押して資料のフォルダを選びます。
4. 「管理ツール」タブで、使いたいツール（Web 検索、ファイル操作など）がオンになっていることを確認します。変更はその場で保存されます。

---

## ステップ 4：対話を始める

- 「ナレッジフォルダにある資料の要点をまとめて」
- 「今日の AI に関するニュースを検索して要約して」
- 「フォルダの資料をもとに、レポートの初稿を書いて」

---

## よくある質問 (FAQ)

### Q. Ollama との接続が赤色（未接続）になります
A. Ollama が起動しているか確認してください（`systemctl status ollama`）。起動していない場合は起動し直し（`sudo systemctl start ollama`、またはターミナルで `ollama serve`）、Kestrune の「接続を再試行」を押してください。

### Q. 回答が遅いです
A. 回答の速度は PC の GPU（グラフィックス機能）の性能に左右されます。時間がかかりすぎる場合は、`phi3:mini` などの小さなモデルをお試しください。

### Q. PDF が読み込めません
A. 文字を選択できない、スキャンした画像だけの PDF には対応していません。文字を選択してコピーできる PDF をお使いください。
)md";

    // Affects just the name proposed in the dialog, not what is written. The match is exact, so
    // "Word" gets txt. The "word" test is repeated in export_artifact, and the two have to agree,
    // or the proposed extension would not fit the content.
    std::string_view export_extension(const std::string& format)
    {
        if (format == "word")
            return "docx";
        if (format == "markdown")
            return "md";
        return "txt";
    }

    // The title comes from the model's answer. A separator in it would make the proposed name point into
    // another folder (a title like "../../.bashrc"), so separators are dropped; every other character stays.
    std::string proposed_file_name(const std::string& title, std::string_view extension)
    {
        std::string name;
        // An upper limit, as dropping characters can only shorten the title; the 1 is for the full
        // stop. The title "../../.bashrc" with md reserves 13 + 2 + 1 = 16 bytes and gives
        // ".....bashrc.md", which has 14.
        name.reserve(title.size() + extension.size() + 1);
        for (const char c : title) {
            // Going byte by byte is fine for UTF-8, where these three values do not occur inside a
            // multi-byte character. A zero byte is dropped too, since it would cut the name short
            // wherever it is passed on as a C string. A title made up of nothing but separators
            // leaves just the extension, such as ".docx".
            if (c != '/' && c != '\\' && c != '\0')
                name.push_back(c);
        }
        name.push_back('.');
        name.append(extension);
        return name;
    }

    // The Word file of an export: the same writer as the tool save_as_docx, which creates the file only once
    // the document is built.
    Status write_word_export(const std::string& path, const std::string& markdown)
    {
        // A failure leaves here with the writer's text; success is reduced to an empty Status, the
        // same as the plain write gives.
        KESTRUNE_TRY_VOID(markdown_to_docx(path, markdown));
        return {};
    }

} // namespace

std::string get_manual_content(const std::string& lang)
{
    // The chosen guide is copied into a string of the caller's own. Language codes are not
    // understood: "en" and "english" both give the Japanese guide.
    return std::string(lang == "English" ? startup_guide_en : startup_guide_ja);
}

Status export_artifact(
    const AppHandle& app, const std::string& title, const std::string& content, const std::string& format)
{
    KESTRUNE_TRY(chosen,
        app.desktop().save_file(std::string(EXPORT_DIALOG_TITLE), proposed_file_name(title, export_extension(format))));
    // Cancelling counts as success, so cmd_export_artifact answers null both for a cancelled
    // dialog and for a written file, and the page cannot tell them apart.
    if (!chosen)
        return {};
    // The path is used as the dialog gave it (bytes, not necessarily UTF-8): it is the file the user confirmed,
    // whatever extension they typed.
    const std::string& path = *chosen;
    // The requested format picks the writer, not the extension in the path: with "word" and a
    // chosen name of notes.txt, the file still holds a Word document.
    if (format == "word")
        return write_word_export(path, content);
    return write_file_in_place(std::filesystem::path(path), content);
}

Status open_browser(const AppHandle& app, const std::string& url)
{
    // Checked before the desktop is asked, so a refused address, such as one starting with file:,
    // starts no program and reaches the page as a rejection.
    if (!url_in_opener_scope(url))
        return fail("Refused to open a URL that is not an http, https, mailto or tel address");
    return app.desktop().open_url(url);
}

} // namespace kestrune
