// Document text extraction: throughput and peak memory per input, next to an anchor measured in the same run,
// interleaved with it, medians of the repetitions. Every input but the web pages is generated here:
//   xlsx      a workbook of 200k rows x 10 columns (about 14 MB) and a small one (about 1.4 MB), written with the
//             project's own zip writer; no anchor, the peak against the file's size is the figure
//   HTML      the 258 real-life pages of the npm package htmlparser-benchmark (bench/package.json, installed by
//             `make bench`), each page on its own, and a page holding a 40k-row table (the memory case), vs
//             libxml2's HTML parser dumping the text of the same file; for the pages, also how many of their words
//             the layout cuts apart
//   docx      a Word document of 60k paragraphs made by the project's own writer; no anchor
//   PDF       400 pages of 60 lines, vs `mutool draw -F txt` (mupdf-tools) when it is installed
//   Markdown  5 MB to HTML vs libcmark's own parse and render of the same text, in this process
// Each extraction runs in a fresh process (this program again, as "--measure KIND FILE"), so that each input's
// peak memory is its own; the peak is the growth of the process's high-water mark over its size before.
//
// Usage: extraction_bench            (every input, 7 repetitions)
//        extraction_bench --markdown (the Markdown comparison alone)
//        extraction_bench --html     (the HTML comparisons alone)
//        extraction_bench --smoke    (small inputs and a few web pages, 1 repetition: checks that the program runs)
//        extraction_bench --words    (the words the layout cuts apart on the web pages alone, no timing)
// Environment: KESTRUNE_BENCH_DIR (where the generated files go, default the system's temporary folder),
//              KESTRUNE_BENCH_PAGES (a folder of .html pages to use instead of the package's).
// Without the package the web pages are skipped, with a note saying so: `npm ci --prefix bench` installs it.

#include "bench_measure.hpp"
#include "documents/docx_text.hpp"
#include "documents/html_elements.hpp"
#include "documents/html_text.hpp"
#include "documents/html_tree.hpp"
#include "documents/pdf_text.hpp"
#include "documents/spreadsheet_text.hpp"
#include "tools/converter_tools.hpp"
#include "tools/docx_writer.hpp"
#include "tools/zip_writer.hpp"

#include <cmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "core/fs.hpp"
#include "core/json_value.hpp"
#include "core/utf8.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kestrune;
using namespace kestrune::bench;

namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------------------------
// Inputs

const char* const WORDS[] = { "research", "notes", "on", "the", "retrieval", "of", "local", "documents", "and",
    "embeddings", "résumé", "müller", "data", "figure", "table", "results", "2024", "3.14159", "über", "café" };
constexpr std::size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

std::string words(std::mt19937& random, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += WORDS[random() % WORD_COUNT];
    }
    return out;
}

std::string column_name(std::size_t col)
{
    std::string name;
    for (++col; col > 0; col = (col - 1) / 26)
        name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
    return name;
}

// A workbook of one sheet: a text column from a shared table of a few thousand strings, whole numbers,
// decimals, a date serial, booleans and inline texts, as spreadsheets exported from other programs hold them.
bool make_xlsx(const std::filesystem::path& path, std::size_t rows)
{
    constexpr std::size_t COLUMNS = 10;
    constexpr std::size_t SHARED = 5000;
    std::mt19937 random(static_cast<std::mt19937::result_type>(rows));
    std::string sst = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      "\n<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\""
        + std::to_string(rows) + "\" uniqueCount=\"" + std::to_string(SHARED) + "\">";
    for (std::size_t i = 0; i < SHARED; ++i)
        sst += "<si><t>" + words(random, 3) + " " + std::to_string(i) + "</t></si>";
    sst += "</sst>";

    std::string sheet = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                        "\n<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::uniform_int_distribution<int> whole(0, 999'999);
    std::uniform_real_distribution<double> decimal(-1000.0, 1000.0);
    char number[64];
    for (std::size_t r = 1; r <= rows; ++r) {
        const std::string row = std::to_string(r);
        sheet += "<row r=\"" + row + "\">";
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            const std::string ref = column_name(c) + row;
            switch (c) {
            case 0:
            case 5:
                sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(random() % SHARED) + "</v></c>";
                break;
            case 3:
            case 7:
                std::snprintf(number, sizeof number, "%.2f", decimal(random));
                sheet += "<c r=\"" + ref + "\"><v>" + number + "</v></c>";
                break;
            case 4:
                sheet += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(40'000 + random() % 9000) + "</v></c>";
                break;
            case 6:
                sheet += "<c r=\"" + ref + "\" t=\"b\"><v>" + std::to_string(random() % 2) + "</v></c>";
                break;
            case 9:
                sheet += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + words(random, 2) + "</t></is></c>";
                break;
            default:
                sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(whole(random)) + "</v></c>";
            }
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";

    const std::pair<const char*, std::string> parts[] = {
        { "[Content_Types].xml",
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
            R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
            R"(<Default Extension="xml" ContentType="application/xml"/>)"
            R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
            R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
            R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
            R"(</Types>)" },
        { "_rels/.rels",
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
            R"(</Relationships>)" },
        { "xl/workbook.xml",
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
            R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)" },
        { "xl/_rels/workbook.xml.rels",
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
            R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
            R"(</Relationships>)" },
        { "xl/sharedStrings.xml", std::move(sst) },
        { "xl/worksheets/sheet1.xml", std::move(sheet) },
    };
    auto zip = ZipWriter::create(path);
    if (!zip)
        return false;
    for (const auto& [name, content] : parts)
        if (!zip->start_file(name, ZIP_FILE_MODE, ZipTimestamp {}) || !zip->write_file_data(content))
            return false;
    return static_cast<bool>(zip->finish());
}

// A page that is one table of `rows` rows of five cells.
std::string make_html_table(std::size_t rows)
{
    std::mt19937 random(11);
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Table</title></head><body>\n"
                       "<table>\n<tr><th>Id</th><th>Name</th><th>Amount</th><th>Date</th><th>Note</th></tr>\n";
    for (std::size_t r = 0; r < rows; ++r)
        html += "<tr><td>" + std::to_string(r) + "</td><td>" + words(random, 2) + "</td><td>"
            + std::to_string(random() % 100000) + "." + std::to_string(random() % 100) + "</td><td>2024-"
            + std::to_string(1 + random() % 12) + "-" + std::to_string(1 + random() % 28) + "</td><td>"
            + words(random, 4) + "</td></tr>\n";
    return html + "</table>\n</body></html>\n";
}

bool make_docx(const std::filesystem::path& path, std::size_t paragraphs)
{
    std::mt19937 random(13);
    std::vector<std::string> texts;
    texts.reserve(paragraphs);
    for (std::size_t i = 0; i < paragraphs; ++i)
        texts.push_back(words(random, 12 + random() % 40));
    auto package = build_docx_package(texts);
    if (!package)
        return false;
    write_file(path, *package);
    return true;
}

// A PDF of `pages` pages of `lines` lines of Helvetica text, with uncompressed content streams.
void make_pdf(const std::filesystem::path& path, std::size_t pages, std::size_t lines)
{
    std::mt19937 random(17);
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    const auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    // 1: catalog, 2: page tree, 3: font, then for each page its page object and content stream.
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t p = 0; p < pages; ++p)
        kids += std::to_string(4 + 2 * p) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    static const char* ASCII_WORDS[] = { "The", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog",
        "research", "notes", "embeddings", "retrieval", "3.14159", "2024-01-15", "45306.5", "indexing", "local" };
    for (std::size_t p = 0; p < pages; ++p) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
               "/Contents "
            + std::to_string(5 + 2 * p) + " 0 R >>");
        std::string stream = "BT /F1 9 Tf 40 800 Td 12 TL\n";
        for (std::size_t l = 0; l < lines; ++l) {
            stream += "(";
            for (int w = 0; w < 12; ++w) {
                if (w)
                    stream += ' ';
                stream += ASCII_WORDS[random() % (sizeof ASCII_WORDS / sizeof ASCII_WORDS[0])];
            }
            stream += " page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) + ") Tj T*\n";
        }
        stream += "ET";
        object("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (std::size_t offset : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    write_file(path, pdf);
}

// Markdown of every kind the converter meets: headings, paragraphs with emphasis, code and links, lists, block
// quotes, fenced code, a little raw HTML and an address of a scheme that is not allowed.
std::string make_markdown(std::size_t bytes)
{
    std::mt19937 random(19);
    std::string md;
    for (std::size_t n = 0; md.size() < bytes; ++n) {
        md += "## " + words(random, 4) + " " + std::to_string(n) + "\n\n";
        md += words(random, 20) + " *" + words(random, 2) + "* and **" + words(random, 2) + "** with `code "
            + std::to_string(n) + "` and a [link](https://example.org/" + std::to_string(n) + " \"title\") "
            + words(random, 25) + ".\n" + words(random, 18) + " <span>inline</span> & more.\n\n";
        md += "- " + words(random, 6) + "\n- " + words(random, 8) + "\n  1. " + words(random, 5) + "\n\n";
        md += "> " + words(random, 15) + "\n\n";
        if (n % 4 == 0)
            md += "```cpp\nint main() { return " + std::to_string(n) + "; }\n```\n\n";
        if (n % 10 == 0)
            md += "<div class=\"note\">" + words(random, 5) + "</div>\n\n[bad](javascript:alert(1)) ![img](data:x)\n\n";
    }
    return md;
}

// ---------------------------------------------------------------------------------------------------------------
// Measurements

// libxml2's HTML parser over the file, then the document's text: the anchor for the HTML text.
std::size_t libxml2_text(const std::string& path)
{
    htmlDocPtr doc = htmlReadFile(path.c_str(), "UTF-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (doc == nullptr)
        return 0;
    xmlChar* text = xmlNodeGetContent(xmlDocGetRootElement(doc));
    const std::size_t size = text ? std::strlen(reinterpret_cast<const char*>(text)) : 0;
    xmlFree(text);
    xmlFreeDoc(doc);
    return size;
}

// The child's side: one extraction of the file, then "seconds peak_kib output_bytes refused". A web page that the
// renderer refuses (nested too deeply) has still cost the work up to that answer, which is what a user pays for
// it, so "html-page" reports its figures either way and marks the refusal.
int measure(const std::string& kind, const std::string& path)
{
    const bool page = kind == "html-page";
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    std::size_t out = 0;
    bool refused = false;
    const auto take = [&](const Result<std::string>& text) {
        if (!text && page) {
            refused = true;
            return true;
        }
        if (!text) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), text.error().c_str());
            return false;
        }
        out = text->size();
        return true;
    };
    bool ok = true;
    if (kind == "xlsx")
        ok = take(extract_spreadsheet_text(path));
    else if (kind == "html" || page)
        ok = take(extract_html_text(path));
    else if (kind == "docx")
        ok = take(extract_docx_text(path));
    else if (kind == "pdf")
        ok = take(extract_pdf_text(path));
    else if (kind == "libxml2")
        out = libxml2_text(path);
    else
        ok = false;
    const double seconds = seconds_since(start);
    if (!ok)
        return 1;
    std::printf("%.9f %ld %zu %d\n", seconds, status_kib("VmHWM:") - before, out, refused ? 1 : 0);
    return 0;
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    std::size_t output = 0;
    bool ok = false;
    bool refused = false;
};

std::string self_path;

Run spawn_and_wait(const std::vector<std::string>& args, bool read_report)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The reference tools' notes (mutool's about colour management) would only interleave with the table.
    if (!read_report)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[65536];
    ssize_t n = 0;
    while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        if (read_report)
            report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    Run run;
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage { };
    ::wait4(pid, &status, 0, &usage);
    run.seconds = seconds_since(start);
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (read_report && run.ok) {
        long peak_kib = 0;
        int refused = 0;
        run.ok = std::sscanf(report.c_str(), "%lf %ld %zu %d", &run.seconds, &peak_kib, &run.output, &refused) == 4;
        run.refused = refused != 0;
        run.peak_mib = static_cast<double>(peak_kib) / 1024.0;
    }
    return run;
}

Run measure_in_child(const std::string& kind, const std::filesystem::path& file)
{
    return spawn_and_wait({ self_path, "--measure", kind, file.string() }, true);
}

std::string which(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string s = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= s.size();) {
        auto end = s.find(':', start);
        if (end == std::string::npos)
            end = s.size();
        const std::string candidate = s.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

struct Anchor {
    std::string name;
    std::function<Run()> run; // empty: no anchor
};

void print_header()
{
    std::printf("%-22s %8s %9s %10s %9s   %-28s %9s %10s %7s\n", "input", "MB", "MB/s", "peak MiB", "peak/file",
        "anchor", "MB/s", "peak MiB", "ratio");
}

// Runs the extraction and its anchor alternately, each in its own process, and prints one line of medians.
void bench_input(const std::string& label, const std::string& kind, const std::filesystem::path& file,
    const Anchor& anchor, int repetitions)
{
    const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    std::vector<double> times;
    std::vector<double> peaks;
    std::vector<double> anchor_times;
    std::vector<double> anchor_peaks;
    for (int i = 0; i < repetitions; ++i) {
        const Run run = measure_in_child(kind, file);
        if (!run.ok) {
            std::printf("%-22s extraction failed\n", label.c_str());
            return;
        }
        times.push_back(run.seconds);
        peaks.push_back(run.peak_mib);
        if (anchor.run) {
            const Run a = anchor.run();
            if (a.ok) {
                anchor_times.push_back(a.seconds);
                anchor_peaks.push_back(a.peak_mib);
            }
        }
    }
    const double t = median(times);
    const double peak = median(peaks);
    std::printf("%-22s %8.2f %9.2f %10.1f %9.1f", label.c_str(), mb, mb / t, peak, peak * 1.048576 / mb);
    if (!anchor_times.empty()) {
        const double at = median(anchor_times);
        std::printf("   %-28s %9.2f %10.1f %6.2fx\n", anchor.name.c_str(), mb / at, median(anchor_peaks), t / at);
    } else {
        std::printf("   %-28s\n", anchor.run ? (anchor.name + " failed").c_str() : "-");
    }
    std::fflush(stdout);
}

// The real-life pages: every .html file of the folder, in name order.
std::vector<std::filesystem::path> real_pages(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> pages;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().extension() == ".html")
            pages.push_back(entry.path());
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The value below which `share` of the values lie (the largest for 1).
double quantile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The words of a page that its text loses to the layout: the words are the runs of seven or more ASCII letters in
// the text of the page's tree as the reader parses it (so without what the reader never shows: the head, scripts,
// styles, embedded objects, SVG), leaving out the text of form controls (select, option, button, textarea), with
// the reader's blocks, line breaks and images ending a word; a word is lost when the text holds it nowhere, not
// even inside a longer word. Each word counts once a page.
struct PageWords {
    std::size_t words = 0;
    std::vector<std::string> cut;
};

void page_text(const HtmlTree& tree, std::uint32_t node, std::string& out)
{
    const HtmlNode& n = tree.nodes[node];
    if (n.kind == HtmlNodeKind::text) {
        out += tree.text(n);
        return;
    }
    if (n.kind == HtmlNodeKind::whitespace) {
        out += ' ';
        return;
    }
    if (n.kind != HtmlNodeKind::element && n.kind != HtmlNodeKind::document)
        return;
    const auto tag = static_cast<GumboTag>(n.tag);
    if (n.kind == HtmlNodeKind::element
        && (tag == GUMBO_TAG_SELECT || tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_BUTTON || tag == GUMBO_TAG_TEXTAREA
            || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE))
        return;
    const bool apart = n.kind == HtmlNodeKind::element
        && (html_render::is_block(tag) || tag == GUMBO_TAG_BR || tag == GUMBO_TAG_IMG);
    if (apart)
        out += ' ';
    for (std::uint32_t child = n.first_child; child != 0; child = tree.nodes[child].next_sibling)
        page_text(tree, child, out);
    if (apart)
        out += ' ';
}

// Nothing for a page the reader refuses or cannot read.
std::optional<PageWords> page_words(const std::filesystem::path& page)
{
    const auto text = extract_html_text(page.string());
    auto bytes = read_file_bytes(page);
    if (!text || !bytes)
        return std::nullopt;
    const std::string html = is_valid_utf8(*bytes) ? std::move(*bytes) : utf8_lossy(*bytes);
    const auto tree = build_html_tree(html);
    if (!tree)
        return std::nullopt;
    std::string source;
    page_text(*tree, 0, source);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::set<std::string> seen;
    PageWords result;
    for (std::size_t i = 0; i < source.size();) {
        if (!letter(source[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < source.size() && letter(source[end]))
            ++end;
        if (end - i >= 7) {
            std::string word = source.substr(i, end - i);
            if (seen.insert(word).second) {
                ++result.words;
                if (text->find(word) == std::string::npos)
                    result.cut.push_back(std::move(word));
            }
        }
        i = end;
    }
    return result;
}

// The words the pages lose to the layout, in total and by page.
void report_cut_words(const std::vector<std::filesystem::path>& pages)
{
    std::size_t words = 0;
    std::size_t cut = 0;
    std::size_t read = 0;
    std::size_t pages_cut = 0;
    std::size_t pages_over_one_percent = 0;
    std::vector<std::string> examples;
    for (const auto& page : pages) {
        const auto found = page_words(page);
        if (!found)
            continue;
        ++read;
        words += found->words;
        cut += found->cut.size();
        if (!found->cut.empty())
            ++pages_cut;
        if (found->cut.size() * 100 > found->words)
            ++pages_over_one_percent;
        for (const auto& word : found->cut)
            if (examples.size() < 12)
                examples.push_back(word);
    }
    std::printf(
        "%-22s words of 7+ letters cut apart: %zu of %zu (%.2f %%), on %zu of %zu pages (%zu losing over 1 %%)\n", "",
        cut, words, words ? 100.0 * static_cast<double>(cut) / static_cast<double>(words) : 0.0, pages_cut, read,
        pages_over_one_percent);
    if (!examples.empty()) {
        std::string list;
        for (const auto& word : examples)
            list += (list.empty() ? "" : ", ") + word;
        std::printf("%-22s for instance: %s\n", "", list.c_str());
    }
    std::fflush(stdout);
}

// Each page on its own, ours and libxml2's alternately, each in its own process. One line of the table: the pages'
// bytes over the sum of each page's median time, and the peak of the median page; then the spread of the peaks
// over the pages and the pages' own speeds, since a sum over pages of very different sizes hides both. A page
// that either side could not read at all is left out of both.
void bench_pages(const std::string& label, const std::vector<std::filesystem::path>& pages, int repetitions)
{
    struct Page {
        double mb = 0;
        std::vector<double> times, peaks, anchor_times, anchor_peaks;
        bool failed = false;
        bool refused = false;
    };
    std::vector<Page> measured(pages.size());
    for (int i = 0; i < repetitions; ++i) {
        for (std::size_t p = 0; p < pages.size(); ++p) {
            Page& page = measured[p];
            if (page.failed)
                continue;
            const Run run = measure_in_child("html-page", pages[p]);
            const Run anchor = measure_in_child("libxml2", pages[p]);
            if (!run.ok || !anchor.ok) {
                std::printf("%-22s %s: %s failed, page left out\n", label.c_str(), pages[p].filename().c_str(),
                    run.ok ? "libxml2" : "extraction");
                page.failed = true;
                continue;
            }
            page.refused = run.refused;
            page.times.push_back(run.seconds);
            page.peaks.push_back(run.peak_mib);
            page.anchor_times.push_back(anchor.seconds);
            page.anchor_peaks.push_back(anchor.peak_mib);
        }
    }
    double mb = 0;
    double seconds = 0;
    double anchor_seconds = 0;
    std::vector<double> peaks, anchor_peaks, peaks_per_mb, speeds, anchor_speeds;
    std::size_t counted = 0;
    std::size_t refused = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        Page& page = measured[p];
        if (page.failed)
            continue;
        page.mb = static_cast<double>(std::filesystem::file_size(pages[p])) / 1e6;
        const double t = median(page.times);
        const double at = median(page.anchor_times);
        ++counted;
        refused += page.refused ? 1 : 0;
        mb += page.mb;
        seconds += t;
        anchor_seconds += at;
        peaks.push_back(median(page.peaks));
        anchor_peaks.push_back(median(page.anchor_peaks));
        peaks_per_mb.push_back(peaks.back() * 1.048576 / page.mb);
        speeds.push_back(page.mb / t);
        anchor_speeds.push_back(page.mb / at);
    }
    if (counted == 0) {
        std::printf("%-22s no page measured\n", label.c_str());
        return;
    }
    const std::string name = label + " (" + std::to_string(counted) + ")";
    std::printf("%-22s %8.2f %9.2f %10.1f %9.1f   %-28s %9.2f %10.1f %6.2fx\n", name.c_str(), mb, mb / seconds,
        quantile(peaks, 0.5), quantile(peaks_per_mb, 0.5), "libxml2 HTML parse + text", mb / anchor_seconds,
        quantile(anchor_peaks, 0.5), seconds / anchor_seconds);
    std::printf("%-22s peak MiB per page (median / 90%% / max): %.1f / %.1f / %.1f, libxml2 %.1f / %.1f / %.1f\n", "",
        quantile(peaks, 0.5), quantile(peaks, 0.9), quantile(peaks, 1), quantile(anchor_peaks, 0.5),
        quantile(anchor_peaks, 0.9), quantile(anchor_peaks, 1));
    std::printf("%-22s MB/s per page (10%% / median / 90%%): %.1f / %.1f / %.1f, libxml2 %.1f / %.1f / %.1f\n", "",
        quantile(speeds, 0.1), quantile(speeds, 0.5), quantile(speeds, 0.9), quantile(anchor_speeds, 0.1),
        quantile(anchor_speeds, 0.5), quantile(anchor_speeds, 0.9));
    std::printf("%-22s %zu of %zu pages answered with an error text (counted all the same)\n", "", refused, counted);
    std::fflush(stdout);
    report_cut_words(pages);
}

// Markdown to HTML against libcmark's own parse and render with the same options, alternated in this process.
// Each call starts from a trimmed heap: otherwise one side runs in the memory the other has just freed and the
// other pays the page faults, and the order of the calls decides the ratio. The threshold above which blocks
// are mapped of their own is fixed for the same reason: glibc raises it to the size of each mapped block freed,
// so one side's freed page (a few MB) would decide whether the other's comes from the heap or from a mapping
// of its own, which alone moved the ratio by about a tenth.
void bench_markdown(std::size_t bytes, int repetitions)
{
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const std::string md = make_markdown(bytes);
    std::vector<double> ours;
    std::vector<double> cmark;
    std::size_t sink = 0;
    for (int i = 0; i < repetitions; ++i) {
        ::malloc_trim(0);
        auto start = std::chrono::steady_clock::now();
        sink += markdown_to_html(md)["html"].get_ref<const std::string&>().size();
        ours.push_back(seconds_since(start));
        ::malloc_trim(0);
        start = std::chrono::steady_clock::now();
        cmark_node* doc = cmark_parse_document(md.data(), md.size(), CMARK_OPT_VALIDATE_UTF8);
        char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT);
        sink += std::strlen(html);
        std::free(html);
        cmark_node_free(doc);
        cmark.push_back(seconds_since(start));
    }
    const double mb = static_cast<double>(md.size()) / 1e6;
    const double t = median(ours);
    const double at = median(cmark);
    std::printf("%-22s %8.2f %9.2f %10s %9s   %-28s %9.2f %10s %6.2fx  (goal <= 1.05x)\n", "Markdown to HTML", mb,
        mb / t, "-", "-", "libcmark parse+render", mb / at, "-", t / at);
    std::fflush(stdout);
    if (sink == 0)
        std::printf("(no output)\n");
}

} // namespace

int main(int argc, char** argv)
{
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measure(argv[2], argv[3]);
    const std::string option = argc == 2 ? argv[1] : "";
    if (option == "--markdown") {
        bench_markdown(5'000'000, 15);
        return 0;
    }
    const char* pages_env = std::getenv("KESTRUNE_BENCH_PAGES");
    const std::filesystem::path pages_folder = pages_env
        ? std::filesystem::path(pages_env)
        : std::filesystem::path(KESTRUNE_SOURCE_DIR) / "bench/node_modules/htmlparser-benchmark/files";
    std::vector<std::filesystem::path> pages = real_pages(pages_folder);
    if (option == "--words") {
        std::printf("HTML real pages (%zu)\n", pages.size());
        report_cut_words(pages);
        return 0;
    }
    const bool smoke = option == "--smoke";
    const bool html_only = option == "--html";
    const int repetitions = smoke ? 1 : 7;
    const char* dir_env = std::getenv("KESTRUNE_BENCH_DIR");
    const std::filesystem::path base
        = dir_env ? std::filesystem::path(dir_env) : std::filesystem::temp_directory_path();
    const std::filesystem::path dir = base / ("kestrune_extraction_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    const auto xlsx_large = dir / "large.xlsx";
    const auto xlsx_small = dir / "small.xlsx";
    const auto html_table = dir / "table.html";
    const auto docx = dir / "document.docx";
    const auto pdf = dir / "long.pdf";
    if (!html_only
        && (!make_xlsx(xlsx_large, smoke ? 2'000 : 200'000) || !make_xlsx(xlsx_small, smoke ? 200 : 20'000)
            || !make_docx(docx, smoke ? 600 : 60'000))) {
        std::fprintf(stderr, "could not write the inputs in %s\n", dir.c_str());
        return 1;
    }
    write_file(html_table, make_html_table(smoke ? 400 : 40'000));
    if (!html_only)
        make_pdf(pdf, smoke ? 4 : 400, 60);

    if (smoke && pages.size() > 4)
        pages.resize(4);

    const auto libxml2 = [&](const std::filesystem::path& file) {
        return Anchor { "libxml2 HTML parse + text", [file] { return measure_in_child("libxml2", file); } };
    };
    Anchor mutool;
    if (const std::string tool = html_only ? std::string() : which("mutool"); !tool.empty())
        mutool
            = { "mutool draw -F txt", [tool, pdf] {
                   return spawn_and_wait({ tool, "draw", "-q", "-F", "txt", "-o", "/dev/null", pdf.string() }, false);
               } };
    else if (!html_only)
        std::printf("(mutool not found: install mupdf-tools for the PDF anchor)\n");

    std::printf("document text extraction, medians of %d runs, each in its own process\n", repetitions);
    print_header();
    if (!html_only) {
        bench_input("xlsx 200k x 10", "xlsx", xlsx_large, {}, repetitions);
        bench_input("xlsx small", "xlsx", xlsx_small, {}, repetitions);
    }
    if (pages.empty())
        std::printf("%-22s skipped: no pages in %s (`npm ci --prefix bench` installs them)\n", "HTML real pages",
            pages_folder.c_str());
    else
        bench_pages("HTML real pages", pages, repetitions);
    bench_input("HTML 40k-row table", "html", html_table, libxml2(html_table), repetitions);
    if (!html_only) {
        bench_input("docx", "docx", docx, {}, repetitions);
        bench_input("PDF 400 pages", "pdf", pdf, mutool, repetitions);
        bench_markdown(smoke ? 50'000 : 5'000'000, smoke ? 1 : 15);
    }

    std::filesystem::remove_all(dir);
    return 0;
}
