#include "documents/workbook_readers.hpp"

#include "core/utf8.hpp"
#include "documents/zip_package.hpp"

#include <bit>
#include <optional>

namespace kestrune {

namespace {

    // Record types of the binary workbook parts.
    constexpr std::uint32_t BRT_ROW_HDR = 0;
    constexpr std::uint32_t BRT_CELL_RK = 2;
    constexpr std::uint32_t BRT_CELL_ERROR = 3;
    constexpr std::uint32_t BRT_CELL_BOOL = 4;
    constexpr std::uint32_t BRT_CELL_REAL = 5;
    constexpr std::uint32_t BRT_CELL_ST = 6;
    constexpr std::uint32_t BRT_CELL_ISST = 7;
    constexpr std::uint32_t BRT_FMLA_STRING = 8;
    constexpr std::uint32_t BRT_FMLA_NUM = 9;
    constexpr std::uint32_t BRT_FMLA_BOOL = 10;
    constexpr std::uint32_t BRT_FMLA_ERROR = 11;
    constexpr std::uint32_t BRT_SST_ITEM = 19;
    constexpr std::uint32_t BRT_BUNDLE_SH = 156;

    struct Record {
        std::uint32_t type = 0;
        std::string_view body;
    };

    // Records: a type of one or two bytes and a size of one to four bytes, seven bits per byte, the high
    // bit saying another byte follows.
    class RecordReader {
    public:
        explicit RecordReader(std::string_view part)
            : m_part(part)
        {
        }
        Result<std::optional<Record>> next()
        {
            if (m_pos >= m_part.size())
                return std::optional<Record> {};
            Record r;
            const auto type = varint(2);
            if (!type)
                return fail("record type cut short");
            const auto size = varint(4);
            if (!size)
                return fail("record size cut short");
            if (*size > m_part.size() - m_pos)
                return fail("record cut short");
            r.type = *type;
            r.body = m_part.substr(m_pos, *size);
            m_pos += *size;
            return std::optional<Record>(r);
        }

    private:
        std::optional<std::uint32_t> varint(int max_bytes)
        {
            std::uint32_t value = 0;
            for (int i = 0; i < max_bytes; ++i) {
                if (m_pos >= m_part.size())
                    return std::nullopt;
                const auto b = static_cast<unsigned char>(m_part[m_pos++]);
                value |= static_cast<std::uint32_t>(b & 0x7FU) << (7 * i);
                if ((b & 0x80U) == 0)
                    return value;
            }
            return value;
        }

        std::string_view m_part;
        std::size_t m_pos = 0;
    };

    std::uint32_t u32(std::string_view b, std::size_t at)
    {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]))
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8)
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16)
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
    }

    double f64(std::string_view b, std::size_t at)
    {
        return std::bit_cast<double>(std::uint64_t { u32(b, at) } | (std::uint64_t { u32(b, at + 4) } << 32));
    }

    // A wide string: a 32-bit character count and UTF-16 characters. 0xFFFFFFFF marks a missing string
    // where one may be missing. Returns the position after it.
    std::optional<std::size_t> wide_string(std::string_view b, std::size_t at, std::string& out)
    {
        if (at + 4 > b.size())
            return std::nullopt;
        const std::uint32_t count = u32(b, at);
        at += 4;
        if (count == 0xFFFFFFFF)
            return at;
        if (count > (b.size() - at) / 2)
            return std::nullopt;
        for (std::size_t k = 0; k < count; ++k) {
            const auto unit = [&](std::size_t i) {
                return static_cast<char32_t>(
                    static_cast<unsigned char>(b[at + 2 * i]) | (static_cast<unsigned char>(b[at + 2 * i + 1]) << 8));
            };
            char32_t c = unit(k);
            if (c >= 0xD800 && c <= 0xDBFF && k + 1 < count && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
                ++k;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            append_utf8(out, c);
        }
        return at + 2 * std::size_t { count };
    }

    Result<StringTable> read_shared_strings(const ZipPackage& package, const std::string& part)
    {
        KESTRUNE_TRY(bytes, package.read(part));
        StringTable strings;
        RecordReader reader(bytes);
        for (;;) {
            auto next = reader.next();
            if (!next)
                return fail(part + ": " + next.error());
            if (!*next)
                break;
            if ((*next)->type != BRT_SST_ITEM)
                continue;
            // A flags byte, then the string; rich-text runs and phonetic runs after it are not content.
            std::string text;
            if ((*next)->body.empty() || !wide_string((*next)->body, 1, text))
                return fail(part + ": bad string item");
            strings.add(text);
        }
        return strings;
    }

    Status read_sheet(const ZipPackage& package, const std::string& part, const StringTable& strings,
        const std::string* strings_error, SheetWriter& writer)
    {
        KESTRUNE_TRY(bytes, package.read(part));
        RecordReader reader(bytes);
        std::uint32_t row = 0;
        for (;;) {
            auto next = reader.next();
            if (!next)
                return fail(part + ": " + next.error());
            if (!*next)
                return {};
            const Record rec = **next;
            const std::string_view b = rec.body;
            if (rec.type == BRT_ROW_HDR) {
                if (b.size() < 4)
                    return fail(part + ": short row record");
                row = u32(b, 0);
                if (row >= 1048576)
                    return fail(part + ": row out of range");
                continue;
            }
            if (rec.type < BRT_CELL_RK || rec.type > BRT_FMLA_ERROR)
                continue;
            // Every cell record starts with the column and the style (8 bytes).
            if (b.size() < 8)
                return fail(part + ": short cell record");
            const std::uint32_t col = u32(b, 0);
            if (col >= 16384)
                return fail(part + ": column out of range");
            const auto need = [&](std::size_t n) { return b.size() >= 8 + n; };
            std::string text;
            switch (rec.type) {
            case BRT_CELL_RK:
                if (!need(4))
                    return fail(part + ": short cell record");
                text = display_rk(u32(b, 8));
                break;
            case BRT_CELL_ERROR:
            case BRT_FMLA_ERROR: {
                if (!need(1))
                    return fail(part + ": short cell record");
                const auto code = binary_error_code_text(static_cast<std::uint8_t>(b[8]));
                if (code.empty())
                    return fail(part + ": unknown error code");
                text = code;
                break;
            }
            case BRT_CELL_BOOL:
            case BRT_FMLA_BOOL:
                if (!need(1))
                    return fail(part + ": short cell record");
                text = display_bool(b[8] != 0);
                break;
            case BRT_CELL_REAL:
            case BRT_FMLA_NUM:
                if (!need(8))
                    return fail(part + ": short cell record");
                text = display_number(f64(b, 8));
                break;
            case BRT_CELL_ST:
            case BRT_FMLA_STRING:
                if (!wide_string(b, 8, text))
                    return fail(part + ": bad string cell");
                break;
            case BRT_CELL_ISST: {
                if (!need(4))
                    return fail(part + ": short cell record");
                const std::uint32_t index = u32(b, 8);
                if (index >= strings.size())
                    return fail(strings_error ? *strings_error : part + ": shared string index out of range");
                text = std::string(strings[index]);
                break;
            }
            default:
                continue;
            }
            if (!writer.add(row, col, text))
                return fail(part + ": the cells cannot be laid out in order");
        }
    }

} // namespace

Status read_xlsb_workbook(std::string bytes, std::string& out)
{
    auto package = ZipPackage::open(std::move(bytes));
    if (!package)
        return fail("Invalid xlsb workbook: " + package.error());
    auto root_rels = read_relationships(*package, "");
    if (!root_rels)
        return fail("Invalid xlsb workbook: " + root_rels.error());
    std::string workbook_part = relationship_target(*root_rels, "officeDocument");
    if (workbook_part.empty())
        workbook_part = "xl/workbook.bin";
    if (!workbook_part.ends_with(".bin"))
        return fail("Invalid xlsb workbook: the workbook part " + workbook_part + " is not binary");
    auto workbook_bytes = package->read(workbook_part);
    if (!workbook_bytes)
        return fail("Invalid xlsb workbook: " + workbook_bytes.error());
    auto rels = read_relationships(*package, workbook_part);
    if (!rels)
        return fail("Invalid xlsb workbook: " + rels.error());

    StringTable strings;
    std::optional<std::string> strings_error;
    if (const std::string sst_part = relationship_target(*rels, "sharedStrings"); !sst_part.empty()) {
        auto read = read_shared_strings(*package, sst_part);
        if (read)
            strings = std::move(*read);
        else
            strings_error = read.error();
    }

    RecordReader reader(*workbook_bytes);
    for (;;) {
        auto next = reader.next();
        if (!next)
            return fail("Invalid xlsb workbook: " + workbook_part + ": " + next.error());
        if (!*next)
            break;
        if ((*next)->type != BRT_BUNDLE_SH)
            continue;
        // Visibility (4 bytes), tab id (4 bytes), relationship id, name.
        const std::string_view b = (*next)->body;
        std::string rel_id;
        std::string name;
        const auto after_id = wide_string(b, 8, rel_id);
        if (b.size() < 8 || !after_id || !wide_string(b, *after_id, name))
            return fail("Invalid xlsb workbook: " + workbook_part + ": bad sheet record");
        const PackageRelationship* rel = nullptr;
        for (const auto& r : *rels)
            if (r.id == rel_id)
                rel = &r;
        // A sheet without a part of cells is left out.
        if (!rel || rel->external || rel->type != "worksheet")
            continue;
        append_sheet(out, name, [&](SheetWriter& writer) {
            return read_sheet(*package, rel->target, strings, strings_error ? &*strings_error : nullptr, writer);
        });
    }
    return {};
}

} // namespace kestrune
