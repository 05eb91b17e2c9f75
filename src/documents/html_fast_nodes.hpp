#pragma once

// The tree the fast HTML builder writes: each node linked to its parent as it is inserted, the stack of open
// elements with its scopes and implied ends, and the text that waits to become one node until the next node or
// close.

#include "documents/html_fast_elements.hpp"
#include "documents/html_fast_tokens.hpp"
#include "documents/html_tree.hpp"

#include <gumbo.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::html_fast_detail {

struct OpenElement {
    std::uint32_t node;
    std::uint32_t last_child;
    GumboTag tag;
    std::string_view name;
    bool hides_content;
};

class NodeWriter {
public:
    explicit NodeWriter(std::string_view html)
        : m_s(html)
    {
        m_tree.source = html;
        m_tree.nodes.push_back(HtmlNode { .kind = HtmlNodeKind::document });
    }

    void reserve(std::size_t nodes) { m_tree.nodes.reserve(nodes); }

    HtmlTree take() { return std::move(m_tree); }

    const std::vector<OpenElement>& stack() const { return m_stack; }

    bool hidden() const { return !m_stack.empty() && m_stack.back().hides_content; }

    std::uint32_t append(HtmlNode node)
    {
        flush_text();
        const auto id = static_cast<std::uint32_t>(m_tree.nodes.size());
        link(id);
        m_tree.nodes.push_back(node);
        return id;
    }

    void insert(const Tag& t)
    {
        HtmlNode node { .tag = static_cast<std::uint16_t>(t.tag), .kind = HtmlNodeKind::element };
        const bool keep = !hidden();
        std::uint32_t id = 0;
        if (keep) {
            // The text before the element comes first in the tree's own buffer too.
            flush_text();
            if (t.has_value) {
                if (t.value_in_source) {
                    node.text_in_source = true;
                    node.text_begin = static_cast<std::uint32_t>(t.value.data() - m_s.data());
                } else {
                    node.text_begin = static_cast<std::uint32_t>(m_tree.own_text.size());
                    m_tree.own_text += t.value;
                }
                node.text_size = static_cast<std::uint32_t>(t.value.size());
            }
            id = append(node);
        }
        m_stack.push_back(
            OpenElement { id, 0, t.tag, t.name, !keep || html_tag_hides_content(static_cast<std::uint16_t>(t.tag)) });
    }

    void pop()
    {
        flush_text();
        m_stack.pop_back();
    }

    GumboTag current() const { return m_stack.back().tag; }

    // Text waits here until a node is inserted or closed, as the parser joins neighbouring characters.
    void add_source_text(std::size_t begin, std::size_t end, bool spaces_only)
    {
        if (hidden() || begin == end)
            return;
        const std::string_view text = m_s.substr(begin, end - begin);
        if (text.find('\r') != std::string_view::npos) {
            m_value.clear();
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] != '\r') {
                    m_value.push_back(text[i]);
                    continue;
                }
                m_value.push_back('\n');
                if (i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
            }
            add_decoded_text(m_value, spaces_only);
            return;
        }
        if (!m_text_open) {
            m_text_open = true;
            m_text_in_source = true;
            m_text_begin = begin;
            m_text_size = 0;
            m_text_spaces_only = true;
        }
        if (m_text_in_source && m_text_begin + m_text_size != begin) {
            move_text_out();
        }
        if (m_text_in_source)
            m_text_size += end - begin;
        else {
            m_tree.own_text.append(m_s.substr(begin, end - begin));
            m_text_size += end - begin;
        }
        m_text_spaces_only = m_text_spaces_only && spaces_only;
    }

    void add_decoded_text(std::string_view text, bool spaces_only)
    {
        if (hidden())
            return;
        if (!m_text_open) {
            m_text_open = true;
            m_text_in_source = false;
            m_text_begin = m_tree.own_text.size();
            m_text_size = 0;
            m_text_spaces_only = true;
        }
        if (m_text_in_source)
            move_text_out();
        m_tree.own_text += text;
        m_text_size += text.size();
        m_text_spaces_only = m_text_spaces_only && spaces_only;
    }

    void flush_text()
    {
        if (!m_text_open)
            return;
        m_text_open = false;
        HtmlNode node {
            .text_begin = static_cast<std::uint32_t>(m_text_begin),
            .text_size = static_cast<std::uint32_t>(m_text_size),
            .kind = m_text_spaces_only ? HtmlNodeKind::whitespace : HtmlNodeKind::text,
            .text_in_source = m_text_in_source,
        };
        const auto id = static_cast<std::uint32_t>(m_tree.nodes.size());
        link(id);
        m_tree.nodes.push_back(node);
    }

    // ---- scopes and implied ends: what the stack of open elements lets close ---------------------------

    // Whether an element `tag` is open with no table, cell or (in button scope) button between it and the top.
    bool in_scope(GumboTag tag, bool button_scope) const
    {
        for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) {
            if (it->tag == tag)
                return true;
            if (it->tag == GUMBO_TAG_HTML || it->tag == GUMBO_TAG_TABLE || is_cell(it->tag)
                || (button_scope && it->tag == GUMBO_TAG_BUTTON))
                return false;
        }
        return false;
    }

    // Closes an open p before a block; false when that would close more than the p.
    bool close_p()
    {
        if (!in_scope(GUMBO_TAG_P, true))
            return true;
        if (current() != GUMBO_TAG_P)
            return false;
        pop();
        return true;
    }

    // Closes the open `tag` with whatever implied ends lie above it; false when anything else lies there.
    bool close_through(GumboTag tag)
    {
        std::size_t k = m_stack.size();
        while (k > 0 && m_stack[k - 1].tag != tag) {
            if (!end_is_implied(m_stack[k - 1].tag))
                return false;
            --k;
        }
        if (k == 0)
            return false;
        while (m_stack.size() >= k)
            pop();
        return true;
    }

    // li, dd and dt close an open item of their kind, unless a block other than address, div or p lies
    // between.
    bool close_item(bool list_item)
    {
        for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) {
            const GumboTag tag = it->tag;
            const bool same = list_item ? tag == GUMBO_TAG_LI : (tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT);
            if (same) {
                if (it != m_stack.rbegin())
                    return false;
                pop();
                return true;
            }
            if (is_formatting(tag) || is_ordinary(tag) || tag == GUMBO_TAG_ADDRESS || tag == GUMBO_TAG_DIV
                || tag == GUMBO_TAG_P)
                continue;
            return true;
        }
        return true;
    }

    bool table_in_scope(GumboTag tag) const
    {
        for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) {
            if (it->tag == tag)
                return true;
            if (it->tag == GUMBO_TAG_HTML || it->tag == GUMBO_TAG_TABLE)
                return false;
        }
        return false;
    }

private:
    void link(std::uint32_t id)
    {
        if (m_stack.empty()) {
            // Only comments before the html element land in the document itself.
            if (m_document_last != 0)
                m_tree.nodes[m_document_last].next_sibling = id;
            else
                m_tree.nodes[0].first_child = id;
            m_document_last = id;
            return;
        }
        OpenElement& parent = m_stack.back();
        if (parent.last_child != 0)
            m_tree.nodes[parent.last_child].next_sibling = id;
        else
            m_tree.nodes[parent.node].first_child = id;
        parent.last_child = id;
    }

    void move_text_out()
    {
        const std::size_t begin = m_tree.own_text.size();
        m_tree.own_text.append(m_s.substr(m_text_begin, m_text_size));
        m_text_begin = begin;
        m_text_in_source = false;
    }

    std::string_view m_s;
    HtmlTree m_tree;
    std::vector<OpenElement> m_stack;
    std::uint32_t m_document_last = 0;
    std::string m_value; // text with its carriage returns turned to line feeds

    bool m_text_open = false;
    bool m_text_in_source = false;
    bool m_text_spaces_only = true;
    std::size_t m_text_begin = 0;
    std::size_t m_text_size = 0;
};

} // namespace kestrune::html_fast_detail
