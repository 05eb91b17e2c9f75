#include "documents/docx_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "documents/xml_util.hpp"
#include "documents/zip_package.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

    Result<std::string> docx_failure(const std::string& detail)
    {
        return fail("Invalid .docx file: " + detail);
    }

    // What an element of the body holds, which decides how each of its children is read.
    enum class Holds {
        blocks, // the body, a table cell: paragraphs and tables
        rows, // a table: rows
        cells, // a table row: cells
        runs, // a paragraph and the wrappers inside it: runs
        run_parts, // a run: text, field marks, ruby
        ruby, // phonetic guide: the base text counts, the guide above it does not
        control, // a content control: only its content counts, wherever it stands
    };

    enum class Role { none, paragraph, row, cell };

    constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    struct Frame {
        pugi::xml_node next; // the next child to look at
        Holds holds;
        Holds control_holds; // of a content control: what its content holds, as the element around it does
        Role role;
        std::size_t cell; // the innermost table cell around this element, as an index into the frames
        std::size_t row; // the innermost table row around it
        bool started = false; // a cell: it has a line already; a row: it has a cell already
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
    // properties, deleted text and moves from here, field instructions, drawings and their text boxes,
    // bookmarks and comment marks.
    std::optional<std::pair<Holds, Role>> read_as(Holds parent, Holds control_holds, const pugi::xml_node& child)
    {
        using Read = std::pair<Holds, Role>;
        const auto name = local_name(child);
        switch (parent) {
        case Holds::blocks:
            if (name == "p")
                return Read { Holds::runs, Role::paragraph };
            if (name == "tbl")
                return Read { Holds::rows, Role::none };
            if (name == "customXml")
                return Read { Holds::blocks, Role::none };
            break;
        case Holds::rows:
            if (name == "tr" && !is_deleted_row(child))
                return Read { Holds::cells, Role::row };
            if (name == "customXml")
                return Read { Holds::rows, Role::none };
            break;
        case Holds::cells:
            if (name == "tc")
                return Read { Holds::blocks, Role::cell };
            if (name == "customXml")
                return Read { Holds::cells, Role::none };
            break;
        case Holds::runs:
            if (name == "r")
                return Read { Holds::run_parts, Role::none };
            if (wraps_runs(name))
                return Read { Holds::runs, Role::none };
            break;
        case Holds::run_parts:
            if (name == "ruby")
                return Read { Holds::ruby, Role::none };
            break;
        case Holds::ruby:
            if (name == "rubyBase")
                return Read { Holds::runs, Role::none };
            break;
        case Holds::control:
            if (name == "sdtContent")
                return Read { control_holds, Role::none };
            return std::nullopt;
        }
        // Content controls stand at every level and hold what their place holds.
        if (name == "sdt" && parent != Holds::run_parts && parent != Holds::ruby)
            return Read { Holds::control, Role::none };
        return std::nullopt;
    }

    // The fields open at the current point of the document, innermost last: true while in a field's
    // instructions (from its begin mark to its separate mark), false in its result. Fields nest and may span
    // paragraphs and table cells, so this lives for the whole body.
    class FieldState {
    public:
        void mark(std::string_view type)
        {
            if (type == "begin") {
                m_in_code.push_back(true);
                ++m_code_depth;
            } else if (type == "separate") {
                if (!m_in_code.empty() && m_in_code.back()) {
                    m_in_code.back() = false;
                    --m_code_depth;
                }
            } else if (type == "end" && !m_in_code.empty()) {
                if (m_in_code.back())
                    --m_code_depth;
                m_in_code.pop_back();
            }
        }
        bool in_instructions() const { return m_code_depth > 0; }

    private:
        std::vector<bool> m_in_code;
        std::size_t m_code_depth = 0;
    };

    // The body in document order. A paragraph is a line. A table row is a line of its cells joined by tabs,
    // as a sheet's rows are; inside a cell, each paragraph and each row of a table in it begins a new line of
    // the cell. The walk keeps its own stack, so deeply nested markup cannot exhaust the call stack.
    std::string body_text(const pugi::xml_node& body)
    {
        std::string text;
        FieldState fields;
        std::vector<Frame> frames;
        frames.push_back({ body.first_child(), Holds::blocks, Holds::blocks, Role::none, NONE, NONE });

        const auto begin_line_in_cell = [&](std::size_t cell) {
            if (frames[cell].started)
                text.push_back('\n');
            frames[cell].started = true;
        };

        while (!frames.empty()) {
            Frame& top = frames.back();
            const pugi::xml_node child = top.next;
            if (!child) {
                const Frame done = top;
                frames.pop_back();
                if ((done.role == Role::paragraph || done.role == Role::row) && done.cell == NONE)
                    text.push_back('\n');
                continue;
            }
            top.next = child.next_sibling();
            if (child.type() != pugi::node_element)
                continue;

            if (top.holds == Holds::run_parts) {
                const auto name = local_name(child);
                if (name == "t") {
                    if (!fields.in_instructions())
                        for (auto piece = child.first_child(); piece; piece = piece.next_sibling())
                            if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata)
                                text += piece.value();
                    continue;
                }
                // A tab or a line break stands between words: dropped, it would join them ("Tab" and "and"
                // becoming "Taband") and hide both from a search.
                if (name == "tab" || name == "ptab" || name == "br" || name == "cr") {
                    if (!fields.in_instructions())
                        text.push_back(name == "br" || name == "cr" ? '\n' : '\t');
                    continue;
                }
                if (name == "fldChar") {
                    fields.mark(attribute_named(child, "fldCharType").value());
                    continue;
                }
            }

            const auto read = read_as(top.holds, top.control_holds, child);
            if (!read)
                continue;
            const auto [holds, role] = *read;
            const std::size_t index = frames.size();
            const Holds around = top.holds;
            const std::size_t cell = top.cell;
            const std::size_t row = top.row;
            if (role == Role::paragraph || role == Role::row) {
                if (cell != NONE)
                    begin_line_in_cell(cell);
            } else if (role == Role::cell && row != NONE) {
                if (frames[row].started)
                    text.push_back('\t');
                frames[row].started = true;
            }
            frames.push_back({ child.first_child(), holds, around, role, role == Role::cell ? index : cell,
                role == Role::row ? index : row });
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
