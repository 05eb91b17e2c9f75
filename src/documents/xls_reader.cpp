#include "documents/workbook_readers.hpp"

#include "core/utf8.hpp"
#include "documents/compound_file.hpp"

#include <bit>
#include <optional>

namespace kestrune {

namespace {

    // Record types of the binary (BIFF8) workbook stream.
    constexpr std::uint16_t RT_FORMULA = 0x0006;
    constexpr std::uint16_t RT_EOF = 0x000A;
    constexpr std::uint16_t RT_FILEPASS = 0x002F;
    constexpr std::uint16_t RT_CONTINUE = 0x003C;
    constexpr std::uint16_t RT_BOUNDSHEET = 0x0085;
    constexpr std::uint16_t RT_MULRK = 0x00BD;
    constexpr std::uint16_t RT_RSTRING = 0x00D6;
    constexpr std::uint16_t RT_SST = 0x00FC;
    constexpr std::uint16_t RT_LABELSST = 0x00FD;
    constexpr std::uint16_t RT_NUMBER = 0x0203;
    constexpr std::uint16_t RT_LABEL = 0x0204;
    constexpr std::uint16_t RT_BOOLERR = 0x0205;
    constexpr std::uint16_t RT_STRING = 0x0207;
    constexpr std::uint16_t RT_RK = 0x027E;
    constexpr std::uint16_t RT_BOF = 0x0809;

    constexpr std::uint16_t BIFF8_VERSION = 0x0600;
    constexpr std::uint16_t BOF_GLOBALS = 0x0005;
    constexpr std::uint16_t BOF_WORKSHEET = 0x0010;

    std::uint16_t u16(std::string_view b, std::size_t at)
    {
        return static_cast<std::uint16_t>(
            static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
    }
    std::uint32_t u32(std::string_view b, std::size_t at)
    {
        return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
    }
    double f64(std::string_view b, std::size_t at)
    {
        const std::uint64_t bits = std::uint64_t { u32(b, at) } | (std::uint64_t { u32(b, at + 4) } << 32);
        return std::bit_cast<double>(bits);
    }

    struct Record {
        std::uint16_t type = 0;
        std::string_view body;
        std::size_t offset = 0;
    };

    // Walks the records of the stream; every length is checked against what is left.
    class RecordReader {
    public:
        explicit RecordReader(std::string_view stream, std::size_t offset = 0)
            : m_stream(stream)
            , m_pos(offset)
        {
        }
        // Empty optional at the end of the stream; an error when a record runs past it.
        Result<std::optional<Record>> next()
        {
            if (m_pos >= m_stream.size())
                return std::optional<Record> {};
            if (m_pos + 4 > m_stream.size())
                return fail("record header cut short");
            Record r;
            r.offset = m_pos;
            r.type = u16(m_stream, m_pos);
            const std::uint16_t size = u16(m_stream, m_pos + 2);
            if (m_pos + 4 + size > m_stream.size())
                return fail("record cut short");
            r.body = m_stream.substr(m_pos + 4, size);
            m_pos += 4 + std::size_t { size };
            return std::optional<Record>(r);
        }
        // The type of the next record, or nothing at the end.
        std::optional<std::uint16_t> peek_type() const
        {
            if (m_pos + 4 > m_stream.size())
                return std::nullopt;
            return u16(m_stream, m_pos);
        }

    private:
        std::string_view m_stream;
        std::size_t m_pos;
    };

    void append_utf16(std::string& out, const std::u16string& units)
    {
        for (std::size_t i = 0; i < units.size(); ++i) {
            char32_t c = units[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00
                && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            append_utf8(out, c);
        }
    }

    // Reads data that a record and its CONTINUE records carry together. Strings split across a boundary
    // restart with a fresh option byte saying whether the rest is one or two bytes per character.
    class ContinuedReader {
    public:
        explicit ContinuedReader(std::vector<std::string_view> segments)
            : m_segments(std::move(segments))
        {
        }
        bool read_bytes(std::size_t n, std::string& out)
        {
            while (n > 0) {
                if (!skip_empty())
                    return false;
                const std::string_view seg = m_segments[m_seg];
                const std::size_t take = std::min(n, seg.size() - m_pos);
                out.append(seg.substr(m_pos, take));
                m_pos += take;
                n -= take;
            }
            return true;
        }
        bool skip(std::uint64_t n)
        {
            while (n > 0) {
                if (!skip_empty())
                    return false;
                const std::size_t take
                    = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_segments[m_seg].size() - m_pos));
                m_pos += take;
                n -= take;
            }
            return true;
        }
        std::optional<std::uint8_t> u8()
        {
            std::string b;
            if (!read_bytes(1, b))
                return std::nullopt;
            return static_cast<std::uint8_t>(b[0]);
        }
        std::optional<std::uint32_t> uint(std::size_t n)
        {
            std::string b;
            if (!read_bytes(n, b))
                return std::nullopt;
            std::uint32_t v = 0;
            for (std::size_t i = n; i-- > 0;)
                v = (v << 8) | static_cast<unsigned char>(b[i]);
            return v;
        }
        // `count` characters, the first part in the form the option byte already read says.
        bool chars(std::size_t count, bool wide, std::u16string& out)
        {
            while (count > 0) {
                if (m_seg >= m_segments.size())
                    return false;
                if (m_pos >= m_segments[m_seg].size()) {
                    // A boundary inside the characters: the next segment starts with a new option byte.
                    if (!next_segment() || m_segments[m_seg].empty())
                        return false;
                    wide = (static_cast<unsigned char>(m_segments[m_seg][0]) & 1U) != 0;
                    m_pos = 1;
                    continue;
                }
                const std::string_view seg = m_segments[m_seg];
                const std::size_t unit = wide ? 2 : 1;
                const std::size_t fit = std::min(count, (seg.size() - m_pos) / unit);
                if (fit == 0)
                    return false; // half a character before the boundary
                for (std::size_t k = 0; k < fit; ++k) {
                    out.push_back(wide ? static_cast<char16_t>(u16(seg, m_pos))
                                       : static_cast<char16_t>(static_cast<unsigned char>(seg[m_pos])));
                    m_pos += unit;
                }
                count -= fit;
            }
            return true;
        }

    private:
        bool next_segment()
        {
            if (m_seg + 1 >= m_segments.size())
                return false;
            ++m_seg;
            m_pos = 0;
            return true;
        }
        bool skip_empty()
        {
            while (m_seg < m_segments.size() && m_pos >= m_segments[m_seg].size())
                if (!next_segment())
                    return false;
            return m_seg < m_segments.size();
        }

        std::vector<std::string_view> m_segments;
        std::size_t m_seg = 0;
        std::size_t m_pos = 0;
    };

    // A string with a 16-bit length, an option byte, optional rich-text and phonetic counts, the
    // characters, then the formatting runs and phonetic data, which are skipped.
    bool read_unicode_string(ContinuedReader& r, std::string& out)
    {
        const auto count = r.uint(2);
        const auto options = r.u8();
        if (!count || !options)
            return false;
        const bool wide = (*options & 0x01U) != 0;
        const bool phonetic = (*options & 0x04U) != 0;
        const bool rich = (*options & 0x08U) != 0;
        std::uint32_t runs = 0;
        std::uint32_t phonetic_size = 0;
        if (rich) {
            const auto v = r.uint(2);
            if (!v)
                return false;
            runs = *v;
        }
        if (phonetic) {
            const auto v = r.uint(4);
            if (!v)
                return false;
            phonetic_size = *v;
        }
        std::u16string units;
        if (!r.chars(*count, wide, units))
            return false;
        if (!r.skip(std::uint64_t { runs } * 4) || !r.skip(phonetic_size))
            return false;
        append_utf16(out, units);
        return true;
    }

    // A string entirely inside one record body, at `at`; returns the position after it or nothing.
    std::optional<std::size_t> read_inline_string(
        std::string_view body, std::size_t at, bool short_count, std::string& out)
    {
        const std::size_t head = short_count ? 2 : 3;
        if (at + head > body.size())
            return std::nullopt;
        const std::size_t count = short_count ? static_cast<unsigned char>(body[at]) : u16(body, at);
        const auto options = static_cast<unsigned char>(body[at + head - 1]);
        const bool wide = (options & 1U) != 0;
        std::size_t pos = at + head;
        if (!short_count && (options & 0x08U) != 0)
            pos += 2;
        if (!short_count && (options & 0x04U) != 0)
            pos += 4;
        const std::size_t bytes = count * (wide ? 2 : 1);
        if (pos + bytes > body.size())
            return std::nullopt;
        std::u16string units;
        for (std::size_t k = 0; k < count; ++k)
            units.push_back(wide ? static_cast<char16_t>(u16(body, pos + 2 * k))
                                 : static_cast<char16_t>(static_cast<unsigned char>(body[pos + k])));
        append_utf16(out, units);
        return pos + bytes;
    }

    struct SheetInfo {
        std::string name;
        std::uint32_t offset = 0;
        std::uint8_t kind = 0;
    };

    // Collects a record and the CONTINUE records right after it.
    Result<std::vector<std::string_view>> with_continues(RecordReader& reader, std::string_view first)
    {
        std::vector<std::string_view> segments { first };
        while (reader.peek_type() == RT_CONTINUE) {
            KESTRUNE_TRY(next, reader.next());
            segments.push_back(next->body);
        }
        return segments;
    }

    Status read_sheet(std::string_view stream, std::uint32_t offset, const StringTable& strings, SheetWriter& writer)
    {
        RecordReader reader(stream, offset);
        KESTRUNE_TRY(bof, reader.next());
        if (!bof || bof->type != RT_BOF || bof->body.size() < 4)
            return fail("sheet does not start with a BOF record");
        if (u16(bof->body, 2) != BOF_WORKSHEET)
            return fail("not a worksheet");

        // A formula whose result is text gives that text in the STRING record that follows it.
        bool string_pending = false;
        std::uint16_t pending_row = 0;
        std::uint16_t pending_col = 0;
        int nested = 0;
        bool stopped = false;
        auto add = [&](std::uint16_t row, std::uint16_t col, std::string_view text) {
            stopped = stopped || !writer.add(row, col, text);
        };
        for (;;) {
            KESTRUNE_TRY(next, reader.next());
            if (!next)
                return fail("sheet ends without an EOF record");
            const Record rec = *next;
            const std::string_view b = rec.body;
            if (rec.type == RT_BOF) {
                ++nested; // an embedded chart: its records are not cells of this sheet
                continue;
            }
            if (rec.type == RT_EOF) {
                if (nested == 0)
                    break;
                --nested;
                continue;
            }
            if (stopped)
                return fail("the cells cannot be laid out in order");
            if (nested > 0)
                continue;
            switch (rec.type) {
            case RT_LABELSST: {
                if (b.size() < 10)
                    return fail("short LABELSST record");
                const std::uint32_t index = u32(b, 6);
                if (index >= strings.size())
                    return fail("shared string index out of range");
                add(u16(b, 0), u16(b, 2), strings[index]);
                break;
            }
            case RT_LABEL:
            case RT_RSTRING: {
                std::string text;
                if (b.size() < 6 || !read_inline_string(b, 6, false, text))
                    return fail("short LABEL record");
                add(u16(b, 0), u16(b, 2), text);
                break;
            }
            case RT_NUMBER:
                if (b.size() < 14)
                    return fail("short NUMBER record");
                add(u16(b, 0), u16(b, 2), display_number(f64(b, 6)));
                break;
            case RT_RK:
                if (b.size() < 10)
                    return fail("short RK record");
                add(u16(b, 0), u16(b, 2), display_rk(u32(b, 6)));
                break;
            case RT_MULRK: {
                if (b.size() < 6 || (b.size() - 6) % 6 != 0)
                    return fail("bad MULRK record");
                const std::size_t n = (b.size() - 6) / 6;
                const std::uint16_t first = u16(b, 2);
                const std::uint16_t last = u16(b, b.size() - 2);
                if (last < first || std::size_t { last } - first + 1 != n)
                    return fail("bad MULRK record");
                for (std::size_t k = 0; k < n; ++k)
                    add(u16(b, 0), static_cast<std::uint16_t>(first + k), display_rk(u32(b, 4 + 6 * k + 2)));
                break;
            }
            case RT_BOOLERR: {
                if (b.size() < 8)
                    return fail("short BOOLERR record");
                const auto value = static_cast<std::uint8_t>(b[6]);
                if (b[7] == 0) {
                    add(u16(b, 0), u16(b, 2), display_bool(value != 0));
                } else {
                    const auto code = binary_error_code_text(value);
                    if (code.empty())
                        return fail("unknown error code");
                    add(u16(b, 0), u16(b, 2), code);
                }
                break;
            }
            case RT_FORMULA: {
                if (b.size() < 20)
                    return fail("short FORMULA record");
                const std::uint16_t row = u16(b, 0);
                const std::uint16_t col = u16(b, 2);
                if (u16(b, 12) != 0xFFFF) {
                    add(row, col, display_number(f64(b, 6)));
                    break;
                }
                switch (static_cast<std::uint8_t>(b[6])) {
                case 0: // the text follows in a STRING record
                    string_pending = true;
                    pending_row = row;
                    pending_col = col;
                    break;
                case 1:
                    add(row, col, display_bool(b[8] != 0));
                    break;
                case 2: {
                    const auto code = binary_error_code_text(static_cast<std::uint8_t>(b[8]));
                    if (code.empty())
                        return fail("unknown error code");
                    add(row, col, code);
                    break;
                }
                case 3:
                    add(row, col, std::string_view());
                    break;
                default:
                    return fail("unknown formula result");
                }
                break;
            }
            case RT_STRING: {
                KESTRUNE_TRY(segments, with_continues(reader, b));
                if (!string_pending)
                    break;
                ContinuedReader r(std::move(segments));
                std::string text;
                if (!read_unicode_string(r, text))
                    return fail("bad STRING record");
                add(pending_row, pending_col, text);
                string_pending = false;
                break;
            }
            default:
                break;
            }
        }
        if (stopped)
            return fail("the cells cannot be laid out in order");
        return {};
    }

} // namespace

Status read_xls_workbook(std::string bytes, std::string& out)
{
    auto cf = CompoundFile::open(bytes);
    if (!cf)
        return fail("Invalid xls workbook: " + cf.error());
    if (!cf->has_root_stream("Workbook")) {
        if (cf->has_root_stream("Book"))
            return fail("Invalid xls workbook: only the Excel 97 and later format is supported");
        return fail("Invalid xls workbook: no Workbook stream");
    }
    auto stream = cf->read_root_stream("Workbook");
    if (!stream)
        return fail("Invalid xls workbook: " + stream.error());

    RecordReader reader(*stream);
    auto first = reader.next();
    if (!first)
        return fail("Invalid xls workbook: " + first.error());
    if (!*first || (*first)->type != RT_BOF || (*first)->body.size() < 4)
        return fail("Invalid xls workbook: the Workbook stream does not start with a BOF record");
    if (u16((*first)->body, 0) != BIFF8_VERSION)
        return fail("Invalid xls workbook: only the Excel 97 and later format is supported");
    if (u16((*first)->body, 2) != BOF_GLOBALS)
        return fail("Invalid xls workbook: the Workbook stream does not start with the workbook globals");

    std::vector<SheetInfo> sheets;
    StringTable strings;
    for (;;) {
        auto next = reader.next();
        if (!next)
            return fail("Invalid xls workbook: " + next.error());
        if (!*next)
            return fail("Invalid xls workbook: the workbook globals end without an EOF record");
        const Record rec = **next;
        if (rec.type == RT_EOF)
            break;
        if (rec.type == RT_FILEPASS)
            return fail("Invalid xls workbook: the workbook is encrypted");
        if (rec.type == RT_BOUNDSHEET) {
            SheetInfo info;
            if (rec.body.size() < 8 || !read_inline_string(rec.body, 6, true, info.name))
                return fail("Invalid xls workbook: bad BOUNDSHEET record");
            info.offset = u32(rec.body, 0);
            info.kind = static_cast<std::uint8_t>(rec.body[5]);
            sheets.push_back(std::move(info));
        } else if (rec.type == RT_SST) {
            auto segments = with_continues(reader, rec.body);
            if (!segments)
                return fail("Invalid xls workbook: " + segments.error());
            ContinuedReader r(std::move(*segments));
            const auto total = r.uint(4);
            const auto unique = r.uint(4);
            if (!total || !unique)
                return fail("Invalid xls workbook: bad SST record");
            // The count comes from the file; the strings themselves bound how many there can be.
            for (std::uint32_t i = 0; i < *unique; ++i) {
                std::string text;
                if (!read_unicode_string(r, text))
                    return fail("Invalid xls workbook: bad SST record");
                strings.add(text);
            }
        }
    }

    // A chart sheet or a sheet whose records lie outside the stream is left out.
    for (const auto& info : sheets) {
        if (info.kind != 0 || info.offset >= stream->size())
            continue;
        append_sheet(
            out, info.name, [&](SheetWriter& writer) { return read_sheet(*stream, info.offset, strings, writer); });
    }
    return {};
}

} // namespace kestrune
