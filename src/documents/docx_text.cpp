#include "documents/docx_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "documents/xml_util.hpp"
#include "documents/zip_package.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

namespace {

    Result<std::string> docx_failure(const std::string& detail)
    {
        return fail("Invalid .docx file: " + detail);
    }

    // What an element of the body holds, which decides how each of its children is read.
    enum class Holds {
        blocks, // the body, a table cell, a text box: paragraphs and tables
        rows, // a table: rows
        cells, // a table row: cells
        runs, // a paragraph and the wrappers inside it: runs
        run_parts, // a run: text, field marks, ruby, drawings
        ruby, // phonetic guide: the base text counts, the guide above it does not
        control, // a content control: only its content counts, wherever it stands
        drawing, // a drawing, a shape or a picture: only the content of its text boxes counts
    };

    enum class Role { none, paragraph, row, cell, text_box };

    constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    struct Frame {
        pugi::xml_node next; // the next child to look at
        Holds holds;
        Holds control_holds; // of a content control: what its content holds, as the element around it does
        Role role;
        std::size_t cell; // the innermost table cell or text box around this element, as an index into the frames
        std::size_t row; // the innermost table row around it
        bool deleted; // inside a tracked deletion: only field marks count
        bool started = false; // a cell or text box: it has a line already; a row: it has a cell already
    };

    struct Read {
        Holds holds;
        Role role = Role::none;
        bool deletes = false; // the element is a tracked deletion: nothing inside it shows
    };

    // Wrappers around runs that leave their runs in the paragraph's text: links, smart tags, tracked
    // insertions and moves to here, custom markup, simple fields (whose runs are the field's result) and
    // direction overrides.
    bool wraps_runs(std::string_view name)
    {
        return name == "hyperlink" || name == "smartTag" || name == "ins" || name == "moveTo" || name == "customXml"
            || name == "fldSimple" || name == "dir" || name == "bdo";
    }

    bool is_deleted_row(const pugi::xml_node& row)
    {
        return static_cast<bool>(child_named(child_named(row, "trPr"), "del"));
    }

    // How a child of `parent` is read, or nothing when it gives no text. Everything not named here stays out:
    // properties, field instructions, soft hyphens (a place where the word may be broken, whole without it),
    // the pictures of drawings and their descriptions, bookmarks, comment marks and the references to
    // footnotes, endnotes and comments (whose texts live in other parts).
    // Tracked deletions and moves from here are walked for their field marks alone.
    std::optional<Read> read_as(Holds parent, Holds control_holds, const pugi::xml_node& child, std::string_view name)
    {
        switch (parent) {
        case Holds::blocks:
            if (name == "p")
                return Read { Holds::runs, Role::paragraph };
            if (name == "tbl")
                return Read { Holds::rows };
            if (name == "customXml")
                return Read { Holds::blocks };
            break;
        case Holds::rows:
            if (name == "tr")
                return Read { Holds::cells, Role::row, is_deleted_row(child) };
            if (name == "customXml")
                return Read { Holds::rows };
            break;
        case Holds::cells:
            if (name == "tc")
                return Read { Holds::blocks, Role::cell };
            if (name == "customXml")
                return Read { Holds::cells };
            break;
        case Holds::runs:
            if (name == "r")
                return Read { Holds::run_parts };
            if (wraps_runs(name))
                return Read { Holds::runs };
            if (name == "del" || name == "moveFrom")
                return Read { Holds::runs, Role::none, true };
            break;
        case Holds::run_parts:
            if (name == "ruby")
                return Read { Holds::ruby };
            if (name == "drawing" || name == "pict")
                return Read { Holds::drawing };
            return std::nullopt;
        case Holds::ruby:
            if (name == "rubyBase")
                return Read { Holds::runs };
            return std::nullopt;
        case Holds::control:
            if (name == "sdtContent")
                return Read { control_holds };
            return std::nullopt;
        case Holds::drawing:
            // Shapes nest in groups and canvases, and Word's old-style shapes keep the box in a "textbox".
            if (name == "txbxContent")
                return Read { Holds::blocks, Role::text_box };
            return Read { Holds::drawing };
        }
        // Content controls stand at every level of the body and hold what their place holds.
        if (name == "sdt")
            return Read { Holds::control };
        return std::nullopt;
    }

    // Of a set of alternatives (Word writes each text box twice: as a shape, and as an old-style shape for
    // readers that do not know the first), the one that is read: the first choice, or the fallback when there
    // is no choice. Reading one keeps the text from appearing twice. Whatever markup a choice requires, the
    // reader takes only runs and text boxes from it, which every choice holds in the same form.
    pugi::xml_node chosen_alternative(const pugi::xml_node& alternatives)
    {
        pugi::xml_node fallback;
        for (auto child = alternatives.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            const auto name = local_name(child);
            if (name == "Choice")
                return child;
            if (name == "Fallback" && !fallback)
                fallback = child;
        }
        return fallback;
    }

    // The fields open at the current point of a story (the body, or a text box), innermost last: in a field's
    // instructions from its begin mark to its separate mark, in its result from there to its end mark. Fields
    // nest, and their results may span paragraphs and table cells. Instructions never do in practice, so when
    // a paragraph ends inside instructions, a separate mark is taken to stand there: a damaged file, or one
    // whose closing marks were lost, then hides nothing after that paragraph, and a later separate or end mark
    // still pairs with its begin mark.
    class FieldState {
    public:
        void mark(std::string_view type)
        {
            if (type == "begin") {
                m_in_code.push_back(true);
                m_code.push_back(m_in_code.size() - 1);
            } else if (type == "separate") {
                if (!m_in_code.empty() && m_in_code.back()) {
                    m_in_code.back() = false;
                    m_code.pop_back();
                }
            } else if (type == "end" && !m_in_code.empty()) {
                if (m_in_code.back())
                    m_code.pop_back();
                m_in_code.pop_back();
            }
        }
        bool in_instructions() const { return !m_code.empty(); }
        // Each field's instructions are ended at most once, so paragraph ends cost nothing in all.
        void end_paragraph()
        {
            for (const std::size_t field : m_code)
                m_in_code[field] = false;
            m_code.clear();
        }

    private:
        std::vector<bool> m_in_code;
        std::vector<std::size_t> m_code; // the fields in their instructions, by place in m_in_code
    };

    // The body in document order. A paragraph is a line. A table row is a line of its cells joined by tabs,
    // as a sheet's rows are; inside a cell, each paragraph and each row of a table in it begins a new line of
    // the cell. A text box is read where its anchor stands: its paragraphs and rows are lines of their own,
    // and the text of the paragraph around it goes on after it on a new line, so that no word runs into the
    // box's. The walk keeps its own stack, so deeply nested markup (text boxes in text boxes too) cannot
    // exhaust the call stack.
    std::string body_text(const pugi::xml_node& body)
    {
        std::string text;
        // One per story: the body, and each text box open at this point, innermost last.
        std::vector<FieldState> stories(1);
        std::vector<Frame> frames;
        frames.push_back({ body.first_child(), Holds::blocks, Holds::blocks, Role::none, NONE, NONE, false });
        // A text box has ended a line that the paragraph around it goes on after.
        bool break_pending = false;

        const auto separate = [&](char c) {
            text.push_back(c);
            break_pending = false;
        };
        const auto append = [&](std::string_view piece) {
            if (piece.empty())
                return;
            if (break_pending)
                separate('\n');
            text += piece;
        };
        const auto begin_line_in_cell = [&](std::size_t cell) {
            if (frames[cell].started)
                separate('\n');
            frames[cell].started = true;
            break_pending = false;
        };

        while (!frames.empty()) {
            Frame& top = frames.back();
            const pugi::xml_node child = top.next;
            if (!child) {
                const Frame done = top;
                frames.pop_back();
                if (done.role == Role::paragraph)
                    stories.back().end_paragraph();
                if ((done.role == Role::paragraph || done.role == Role::row) && done.cell == NONE)
                    separate('\n');
                if (done.role == Role::text_box) {
                    stories.pop_back();
                    break_pending = done.started;
                }
                continue;
            }
            top.next = child.next_sibling();
            if (child.type() != pugi::node_element)
                continue;
            const auto name = local_name(child);

            if (top.holds == Holds::run_parts) {
                if (name == "fldChar") {
                    stories.back().mark(attribute_named(child, "fldCharType").value());
                    continue;
                }
                const bool shown = !top.deleted && !stories.back().in_instructions();
                if (name == "t") {
                    if (shown)
                        for (auto piece = child.first_child(); piece; piece = piece.next_sibling())
                            if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata)
                                append(piece.value());
                    continue;
                }
                // A tab or a line break stands between words: dropped, it would join them ("Tab" and "and"
                // becoming "Taband") and hide both from a search.
                if (name == "tab" || name == "ptab" || name == "br" || name == "cr") {
                    if (shown)
                        append(name == "br" || name == "cr" ? "\n" : "\t");
                    continue;
                }
                // Shown as a hyphen that keeps its line whole. Written as the ordinary hyphen rather than
                // U+2011, which looks the same: a search typed with the keyboard's hyphen then finds the word.
                if (name == "noBreakHyphen") {
                    if (shown)
                        append("-");
                    continue;
                }
                // Deleted text and instructions show no drawing, and so none of its text boxes.
                if (!shown && (name == "drawing" || name == "pict"))
                    continue;
            }

            // Alternatives stand wherever their content could, and hold what their place holds.
            if (name == "AlternateContent" && top.holds != Holds::control && top.holds != Holds::ruby) {
                const pugi::xml_node chosen = chosen_alternative(child);
                if (chosen)
                    frames.push_back({ chosen.first_child(), top.holds, top.control_holds, Role::none, top.cell,
                        top.row, top.deleted });
                continue;
            }

            const auto read = read_as(top.holds, top.control_holds, child, name);
            if (!read)
                continue;
            const bool deleted = top.deleted || read->deletes;
            // Nothing of a deletion shows, so its paragraphs and rows make no lines.
            const Role role = deleted ? Role::none : read->role;
            const std::size_t index = frames.size();
            const Holds around = top.holds;
            const std::size_t cell = top.cell;
            const std::size_t row = top.row;
            bool started = false;
            if (role == Role::paragraph || role == Role::row) {
                if (cell != NONE)
                    begin_line_in_cell(cell);
            } else if (role == Role::cell && row != NONE) {
                if (frames[row].started)
                    separate('\t');
                frames[row].started = true;
            } else if (role == Role::text_box) {
                // The box begins a line of its own unless the line it stands in holds nothing yet.
                started = break_pending || (!text.empty() && text.back() != '\n' && text.back() != '\t');
                stories.emplace_back();
            }
            const bool holds_lines = role == Role::cell || role == Role::text_box;
            frames.push_back({ child.first_child(), read->holds, around, role, holds_lines ? index : cell,
                role == Role::row ? index : (role == Role::text_box ? NONE : row), deleted, started });
        }
        return text;
    }

} // namespace

Result<std::string> extract_docx_text(const std::string& path)
{
    KESTRUNE_TRY(bytes, read_file_bytes(std::filesystem::path(path)));
    auto package = ZipPackage::open(std::move(bytes));
    if (!package)
        return docx_failure(package.error());

    // The main part is named by the package's relationships; word/document.xml is where every writer puts it.
    auto rels = read_relationships(*package, "");
    if (!rels)
        return docx_failure(rels.error());
    std::string main_part = relationship_target(*rels, "officeDocument");
    if (main_part.empty())
        main_part = "word/document.xml";
    auto xml = package->read(main_part);
    if (!xml)
        return docx_failure(xml.error());

    pugi::xml_document doc;
    std::string error;
    if (!parse_office_xml(doc, *xml, main_part, error))
        return docx_failure(error);
    const auto root = doc.document_element();
    if (local_name(root) != "document")
        return docx_failure(main_part + " is not a word-processing document");

    std::string text = body_text(child_named(root, "body"));
    // The XML reader passes bytes through; the text must be valid UTF-8 for the index.
    if (!is_valid_utf8(text))
        text = utf8_lossy(text);
    return text;
}

} // namespace kestrune
