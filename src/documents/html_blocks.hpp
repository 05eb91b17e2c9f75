#pragma once

// The HTML renderer's output: lines of blocks, and the inline text that is wrapped into them.

#include "documents/html_wrap.hpp"

#include "core/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::html_render {

// Lines of one block, with blank lines between blocks that ask for them (paragraphs, lists, tables),
// never at the start or end.
class BlockOut {
public:
    BlockOut() = default;
    // The document's own lines go straight into the text, each ended by a line feed; only nested blocks,
    // which are indented or laid into table cells afterwards, keep theirs as a list.
    explicit BlockOut(std::string* text)
        : m_text(text)
    {
    }
    void margin()
    {
        if (m_count > 0)
            m_blank_pending = true;
    }
    void add(std::string line)
    {
        if (m_blank_pending) {
            emit({});
            m_blank_pending = false;
        }
        emit(std::move(line));
    }
    void add_all(std::vector<std::string> lines)
    {
        for (auto& l : lines)
            add(std::move(l));
    }
    std::vector<std::string>& lines() { return m_lines; }

private:
    void emit(std::string line)
    {
        ++m_count;
        if (m_text) {
            *m_text += line;
            m_text->push_back('\n');
        } else {
            m_lines.push_back(std::move(line));
        }
    }

    std::string* m_text = nullptr;
    std::vector<std::string> m_lines;
    std::size_t m_count = 0;
    bool m_blank_pending = false;
};

// Inline content waiting to be wrapped: logical lines separated by <br>.
class InlineText {
public:
    void text(std::string_view s, bool preformatted)
    {
        // The parser writes a numeric character reference too large for its counter as a stray byte, so its
        // text is not always UTF-8; made valid here, every width below counts real characters.
        std::string valid;
        if (!is_valid_utf8(s)) {
            valid = utf8_lossy(s);
            s = valid;
        }
        for (char c : s) {
            if (preformatted) {
                if (c == '\n') {
                    line_break();
                    continue;
                }
                if (c == '\r')
                    continue;
                m_lines.back().text.push_back(c);
                m_lines.back().pre = true;
                m_any = true;
                continue;
            }
            if (is_html_space(c)) {
                if (!m_lines.back().text.empty())
                    m_space_pending = true;
                continue;
            }
            if (m_space_pending) {
                m_lines.back().text.push_back(' ');
                m_space_pending = false;
            }
            m_lines.back().text.push_back(c);
            m_any = true;
        }
    }
    void line_break()
    {
        m_lines.emplace_back();
        m_space_pending = false;
        m_any = true;
    }
    void flush(BlockOut& out, std::size_t width)
    {
        if (m_any) {
            // A break at the very end of a block adds no empty line.
            if (m_lines.size() > 1 && m_lines.back().text.empty())
                m_lines.pop_back();
            std::vector<std::string> wrapped;
            for (const auto& l : m_lines) {
                if (l.pre) {
                    wrap_preformatted(l.text, width, wrapped);
                } else {
                    const std::size_t before = wrapped.size();
                    wrap_words(l.text, width, wrapped);
                    if (wrapped.size() == before)
                        wrapped.emplace_back();
                }
            }
            out.add_all(std::move(wrapped));
        }
        m_lines.assign(1, Line {});
        m_space_pending = false;
        m_any = false;
    }
    bool at_line_start() const { return m_lines.back().text.empty(); }

private:
    struct Line {
        std::string text;
        bool pre = false;
    };
    std::vector<Line> m_lines { Line {} };
    bool m_space_pending = false;
    bool m_any = false;
};

} // namespace kestrune::html_render
