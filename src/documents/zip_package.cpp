/*
 * Reads named parts out of a ZIP archive held in memory and works out how parts refer to one
 * another. open() builds the Impl that the other methods share: the function table, the archive
 * bytes and the libzip handle on them. read() gathers a whole part under a size limit, while
 * stream() hands it out in pieces. office_xml_stream() builds on stream(): it looks at the first
 * bytes and either passes the pieces through or, for another encoding, decodes the whole part
 * first. read_relationships() turns internal link targets into part names.
 */
#include "documents/zip_package.hpp"

#include "documents/xml_util.hpp"
#include "documents/zip_library.hpp"

#include <cstring>

namespace kestrune {

namespace {

    // A part larger than this is refused: a few kilobytes of compressed zeros can claim gigabytes.
    constexpr std::size_t MAX_PART_BYTES = std::size_t { 512 } << 20;

    std::string strip_slash(std::string_view name)
    {
        while (!name.empty() && name.front() == '/')
            name.remove_prefix(1);
        return std::string(name);
    }

    // Joins a relative target to the folder of its source part and folds "." and ".." segments.
    std::string resolve_target(std::string_view source_part, std::string_view target)
    {
        std::string joined;
        // A target with a leading "/" counts from the package root, so the source part's folder is
        // left out.
        if (!target.empty() && target.front() == '/') {
            joined = std::string(target);
        } else {
            const auto slash = source_part.rfind('/');
            joined = slash == std::string_view::npos ? std::string() : std::string(source_part.substr(0, slash + 1));
            joined += target;
        }
        std::vector<std::string> segments;
        std::size_t start = 0;
        // "<=" lets an empty joined path, or one ending in "/", run once more with an empty
        // segment, which is dropped. From "xl/workbook.xml", the target "../docProps/app.xml"
        // joins to "xl/../docProps/app.xml"; ".." removes "xl" and the result is
        // "docProps/app.xml".
        while (start <= joined.size()) {
            auto end = joined.find('/', start);
            if (end == std::string::npos)
                end = joined.size();
            const std::string seg = joined.substr(start, end - start);
            if (seg == "..") {
                // A ".." above the package root is ignored, so the result never starts with "..".
                if (!segments.empty())
                    segments.pop_back();
            } else if (!seg.empty() && seg != ".") {
                segments.push_back(seg);
            }
            start = end + 1;
        }
        std::string out;
        for (const auto& seg : segments) {
            if (!out.empty())
                out.push_back('/');
            out += seg;
        }
        return out;
    }

} // namespace

// Owns the archive bytes and the handle that reads from them. It lives on the heap, so moving a
// ZipPackage leaves the address of the bytes unchanged. The destructor body runs before the
// members are destroyed, so the archive is discarded while its bytes still exist.
struct ZipPackage::Impl {
    const ZipApi* lib = nullptr;
    std::string bytes;
    zip_t* archive = nullptr;
    ~Impl()
    {
        if (archive)
            lib->discard(archive);
    }
};

ZipPackage::ZipPackage(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
// Defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from package
// holds no Impl and must not be read.
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

Result<ZipPackage> ZipPackage::open(std::string bytes)
{
    const auto loaded = zip_library().load();
    if (!loaded)
        return fail(loaded.error());
    const ZipApi& lib = **loaded;
    auto impl = std::make_unique<Impl>();
    impl->lib = &lib;
    impl->bytes = std::move(bytes);
    zip_error_t error;
    lib.error_init(&error);
    // The 0 tells libzip not to free the buffer: Impl keeps ownership, and the bytes must stay
    // unchanged while the archive is open.
    zip_source_t* source = lib.source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
    if (!source) {
        // The message belongs to the error object, so it is copied before error_fini releases it.
        std::string text = lib.error_strerror(&error);
        lib.error_fini(&error);
        return fail(text);
    }
    impl->archive = lib.open_from_source(source, ZIP_RDONLY, &error);
    if (!impl->archive) {
        // Only a successful open hands the source over to the archive; after a failure it is still
        // ours to free.
        lib.source_free(source);
        std::string text = lib.error_strerror(&error);
        lib.error_fini(&error);
        return fail(text);
    }
    lib.error_fini(&error);
    return ZipPackage(std::move(impl));
}

bool ZipPackage::has(std::string_view name) const
{
    const std::string key = strip_slash(name);
    return m_impl->lib->name_locate(m_impl->archive, key.c_str(), ZIP_FL_NOCASE) >= 0;
}

Result<std::string> ZipPackage::read(std::string_view name) const
{
    const ZipApi& lib = *m_impl->lib;
    const std::string key = strip_slash(name);
    const zip_int64_t index = lib.name_locate(m_impl->archive, key.c_str(), ZIP_FL_NOCASE);
    if (index < 0)
        return fail("missing part " + key);
    zip_file_t* file = lib.fopen_index(m_impl->archive, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        return fail(key + ": " + lib.strerror(m_impl->archive));
    std::string out;
    char buf[65536];
    for (;;) {
        const zip_int64_t n = lib.fread(file, buf, sizeof buf);
        if (n < 0) {
            std::string text = key + ": " + lib.file_strerror(file);
            lib.fclose(file);
            return fail(text);
        }
        if (n == 0)
            break;
        // Checked on the bytes really unpacked, before they are appended, so no size stated in the
        // archive is relied on. A part of exactly 512 MiB still passes.
        if (out.size() + static_cast<std::size_t>(n) > MAX_PART_BYTES) {
            lib.fclose(file);
            return fail(key + ": part is too large");
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Closing can report an error of its own, so content is returned only after a clean close.
    if (lib.fclose(file) != 0)
        return fail(key + ": damaged entry");
    return out;
}

Result<ByteSource> ZipPackage::stream(std::string_view name) const
{
    const ZipApi& lib = *m_impl->lib;
    const std::string key = strip_slash(name);
    const zip_int64_t index = lib.name_locate(m_impl->archive, key.c_str(), ZIP_FL_NOCASE);
    if (index < 0)
        return fail("missing part " + key);
    zip_file_t* raw = lib.fopen_index(m_impl->archive, static_cast<zip_uint64_t>(index), 0);
    if (!raw)
        return fail(key + ": " + lib.strerror(m_impl->archive));
    const ZipApi* api = &lib;
    // std::function needs a copyable callable, hence the shared pointer. Copies of the source
    // share one open file and its read position, and the last copy to go closes it.
    std::shared_ptr<zip_file_t> file(raw, [api](zip_file_t* f) { api->fclose(f); });
    return ByteSource([api, file, key](char* buffer, std::size_t size) -> Result<std::size_t> {
        const zip_int64_t n = api->fread(file.get(), buffer, size);
        if (n < 0)
            return fail(key + ": " + api->file_strerror(file.get()));
        return static_cast<std::size_t>(n);
    });
}

namespace {

    // Whether the tree parser would read these first bytes as anything but UTF-8: a byte-order mark or the
    // zero bytes of UTF-16 or UTF-32 around the first "<", or a declaration naming an encoding other than
    // UTF-8 (only Latin-1 is then read differently, but any other name goes the careful way too).
    bool needs_decoding(std::string_view head)
    {
        // "<" in UTF-16 is 3C 00 or 00 3C, so a zero in either of the first two bytes shows a
        // wider encoding.
        if (head.size() >= 2) {
            const auto b0 = static_cast<unsigned char>(head[0]);
            const auto b1 = static_cast<unsigned char>(head[1]);
            if (b0 == 0 || b1 == 0 || (b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE))
                return true;
        }
        // A head that starts with a UTF-8 byte-order mark fails this test too, so the mark
        // outweighs whatever the declaration names.
        if (!head.starts_with("<?xm"))
            return false;
        const auto end = head.find("?>");
        // The declaration does not end within the head, so its encoding is unknown and the part
        // takes the decoding path.
        if (end == std::string_view::npos)
            return true;
        const std::string_view decl = head.substr(0, end);
        const auto enc = decl.find("encoding");
        if (enc == std::string_view::npos)
            return false;
        // 8 is the length of "encoding". For encoding="UTF-8" the loop steps over "=" to the
        // opening quote, and the text up to the matching quote, lowercased, is "utf-8", so no
        // decoding is needed.
        std::size_t i = enc + 8;
        while (i < decl.size()
            && (decl[i] == ' ' || decl[i] == '=' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n'))
            ++i;
        if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
            return true;
        const auto close = decl.find(decl[i], i + 1);
        if (close == std::string_view::npos)
            return true;
        std::string name(decl.substr(i + 1, close - i - 1));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return name != "utf-8" && name != "utf8";
    }

    // Collects the pieces that pugixml writes while saving a document.
    struct StringWriter : pugi::xml_writer {
        std::string text;
        void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
    };

} // namespace

Result<ByteSource> office_xml_stream(const ZipPackage& package, std::string_view part)
{
    KESTRUNE_TRY(source, package.stream(part));
    // Look at the start, then hand it on ahead of the rest.
    std::string head(4096, '\0');
    std::size_t got = 0;
    // A source may return fewer bytes than asked for, so reading goes on until the head is full or
    // the input ends.
    while (got < head.size()) {
        KESTRUNE_TRY(n, source(head.data() + got, head.size() - got));
        if (n == 0)
            break;
        got += n;
    }
    // Cuts off the unused zero bytes of a short part, which XmlStream would otherwise take for the
    // end of the input.
    head.resize(got);
    if (needs_decoding(head)) {
        std::string bytes = std::move(head);
        char buffer[65536];
        for (;;) {
            KESTRUNE_TRY(n, source(buffer, sizeof buffer));
            if (n == 0)
                break;
            // The size limit is applied here because this path holds the whole part in memory; the
            // pass-through path below has no such limit.
            if (bytes.size() + n > MAX_PART_BYTES)
                return fail(std::string(part) + ": part is too large");
            bytes.append(buffer, n);
        }
        pugi::xml_document doc;
        std::string error;
        if (!parse_office_xml(doc, bytes, std::string(part), error))
            return fail(error);
        StringWriter writer;
        // Raw format adds no indentation or line breaks, which would show up as extra text between
        // elements.
        doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        auto text = std::make_shared<std::string>(std::move(writer.text));
        // Once pos reaches the end of the text, n is 0, which is how a ByteSource signals the end.
        return ByteSource([text, pos = std::size_t { 0 }](char* into, std::size_t size) mutable -> Result<std::size_t> {
            const std::size_t n = std::min(size, text->size() - pos);
            std::memcpy(into, text->data() + pos, n);
            pos += n;
            return n;
        });
    }
    // The tree parser drops a UTF-8 byte-order mark.
    std::size_t skip = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // skip is both the byte-order mark's length and the read position in head. With a mark and a
    // 4096-byte head, a first read of 1000 bytes returns bytes 3 to 1002 and leaves skip at 1003.
    // One call never mixes head and source, so the last read from head may be short.
    return ByteSource([head = std::move(head), skip, source = std::move(source)](
                          char* buffer, std::size_t size) mutable -> Result<std::size_t> {
        if (skip < head.size()) {
            const std::size_t n = std::min(size, head.size() - skip);
            std::memcpy(buffer, head.data() + skip, n);
            skip += n;
            return n;
        }
        return source(buffer, size);
    });
}

Result<std::vector<PackageRelationship>> read_relationships(const ZipPackage& package, std::string_view source_part)
{
    // "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"; the package itself -> "_rels/.rels".
    std::string rels_part;
    const std::string source = strip_slash(source_part);
    if (source.empty()) {
        rels_part = "_rels/.rels";
    } else {
        const auto slash = source.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : source.substr(0, slash + 1);
        const std::string file = slash == std::string::npos ? source : source.substr(slash + 1);
        rels_part = folder + "_rels/" + file + ".rels";
    }
    std::vector<PackageRelationship> rels;
    // Asked first so that an absent relationship part gives an empty list, while one that exists
    // but cannot be read is an error.
    if (!package.has(rels_part))
        return rels;
    KESTRUNE_TRY(bytes, package.read(rels_part));
    pugi::xml_document doc;
    std::string error;
    if (!parse_office_xml(doc, bytes, rels_part, error))
        return fail(error);
    const auto root = doc.document_element();
    for (auto rel = root.first_child(); rel; rel = rel.next_sibling()) {
        if (rel.type() != pugi::node_element || local_name(rel) != "Relationship")
            continue;
        PackageRelationship r;
        r.id = rel.attribute("Id").value();
        std::string_view type = rel.attribute("Type").value();
        const auto slash = type.rfind('/');
        // Keeps what follows the last "/", so a type ending in "/relationships/worksheet" becomes
        // "worksheet"; a type without a slash is kept whole.
        r.type = std::string(slash == std::string_view::npos ? type : type.substr(slash + 1));
        r.external = std::string_view(rel.attribute("TargetMode").value()) == "External";
        // An external target is kept as written, since folding its segments would turn the "//" of
        // a URL into "/". Internal ones are resolved against the source part's folder, not against
        // "_rels".
        r.target = r.external ? std::string(rel.attribute("Target").value())
                              : resolve_target(source, rel.attribute("Target").value());
        rels.push_back(std::move(r));
    }
    return rels;
}

std::string relationship_target(const std::vector<PackageRelationship>& rels, std::string_view type)
{
    for (const auto& r : rels)
        if (r.type == type && !r.external)
            return r.target;
    return {};
}

} // namespace kestrune
