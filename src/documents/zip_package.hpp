#pragma once

#include "core/result.hpp"
#include "documents/xml_stream.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// A ZIP package (the container of .docx, .xlsx, .xlsb and .ods files) read from bytes in memory.
class ZipPackage {
public:
    // Fails with libzip's description when the bytes are not a readable ZIP archive, or with the loader's when
    // libzip cannot be loaded (documents/zip_library.hpp).
    static Result<ZipPackage> open(std::string bytes);

    ZipPackage(ZipPackage&&) noexcept;
    ZipPackage& operator=(ZipPackage&&) noexcept;
    ~ZipPackage();

    // Part names compare without regard to ASCII case and without a leading "/", as package part names do.
    bool has(std::string_view name) const;

    // The whole uncompressed content of a part; fails when it is missing, damaged or unreasonably large.
    Result<std::string> read(std::string_view name) const;

    // The uncompressed content of a part read piece by piece, so a part of any size costs one piece of
    // memory. The package must outlive the source.
    Result<ByteSource> stream(std::string_view name) const;

private:
    struct Impl;
    explicit ZipPackage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// One relationship of a package part ("_rels/.rels", "xl/_rels/workbook.xml.rels").
struct PackageRelationship {
    std::string id;
    std::string type; // the last segment of the type URI: "officeDocument", "worksheet", "sharedStrings"...
    std::string target; // the part name the target resolves to, without a leading "/"
    bool external = false;
};

// Reads the relationships of a part; a missing relationship part gives an empty list.
Result<std::vector<PackageRelationship>> read_relationships(const ZipPackage& package, std::string_view source_part);

// A part of office XML to be read as a stream of UTF-8. The rare part in another encoding (UTF-16 or UTF-32,
// or Latin-1 by its declaration) is decoded whole by the tree parser and handed on re-encoded; a part the
// tree parser cannot read then fails here, naming the part.
Result<ByteSource> office_xml_stream(const ZipPackage& package, std::string_view part);

// The target of the first relationship of the given type, or the empty text.
std::string relationship_target(const std::vector<PackageRelationship>& rels, std::string_view type);

} // namespace kestrune
