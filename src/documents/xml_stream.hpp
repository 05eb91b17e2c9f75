#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Reads up to `size` bytes into `buffer`; 0 means the end of the input.
using ByteSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// A pull reader of office XML that holds only the token it is looking at, so a part of any size is read in
// bounded memory. It reads what the tree parser of the other office parts reads, the same way: the five
// predefined entities and character references are decoded (an unknown entity stays as written), line ends
// become line feeds, white space in attribute values becomes spaces, white-space-only text is kept, and
// comments, processing instructions and the document type are skipped. Text outside the root element is
// ignored. A zero byte ends the input, and a value stops at a decoded zero character, as they do in the
// tree parser.
class XmlStream {
public:
    enum class Event { start, end, text, done };

    struct Attribute {
        std::string_view name;
        std::string_view value;
    };

    explicit XmlStream(ByteSource source);

    // The next event; `done` once the document has been read whole and found well-formed. Errors name the
    // problem; after one, the stream stays failed.
    Result<Event> next();

    // Of the current start or end event: the element's qualified name and the part after any prefix.
    std::string_view name() const { return m_name; }
    std::string_view local_name() const;
    // Of the current start event: the attributes in document order, their values decoded. An empty-element
    // tag gives a start event and then an end event.
    const std::vector<Attribute>& attributes() const { return m_attributes; }
    // The value of the first attribute with exactly this name, or the empty text; or null when there is none.
    std::string_view attribute(std::string_view qualified) const;
    const std::string_view* find_attribute(std::string_view qualified) const;
    // The first attribute whose local name is this; null when there is none.
    const Attribute* attribute_local(std::string_view local) const;
    // Of the current text event: the decoded text (character data or a CDATA section).
    std::string_view text() const { return m_text; }
    // Depth of the current element: 1 for the root element's start and end events; for a text event, the
    // depth of the element holding the text.
    std::size_t depth() const { return m_depth; }

    // Reads on until the end event of the element whose start event was the last one returned.
    Status skip_element();

private:
    enum class Scan { ok, skipped, more, fail };

    bool fill();
    Scan scan_text(Event& event);
    Scan scan_markup(Event& event);
    Scan scan_start_tag(std::string_view buf, Event& event);
    Scan scan_end_tag(std::string_view buf, Event& event);
    Scan scan_special(std::string_view buf, Event& event);
    Result<Event> failure(std::string text);

    ByteSource m_source;
    // Bytes read and not yet consumed are m_buffer[m_pos, m_end); m_consumed counts those dropped before.
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    std::size_t m_consumed = 0;
    bool m_eof = false;

    // Names of the open elements, end to end, and where each ends.
    std::string m_open_names;
    std::vector<std::size_t> m_open_sizes;
    std::size_t m_depth = 0;
    bool m_pending_end = false;
    bool m_seen_root = false;
    std::string m_failed;
    std::string m_error;

    std::string_view m_name;
    std::vector<Attribute> m_raw_attributes;
    std::vector<Attribute> m_attributes;
    std::string m_values;
    std::vector<std::pair<std::size_t, std::size_t>> m_value_spans;
    std::string_view m_text;
    std::string m_text_buffer;
};

} // namespace kestrune
