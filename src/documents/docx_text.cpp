#include "documents/docx_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "documents/xml_util.hpp"
#include "documents/zip_package.hpp"

namespace kestrune {

namespace {

    Result<std::string> docx_failure(const std::string& detail)
    {
        return fail("Invalid .docx file: " + detail);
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

    std::string text;
    const auto body = child_named(root, "body");
    for (auto element = body.first_child(); element; element = element.next_sibling()) {
        if (element.type() != pugi::node_element || local_name(element) != "p")
            continue;
        for (auto run = element.first_child(); run; run = run.next_sibling()) {
            if (run.type() != pugi::node_element || local_name(run) != "r")
                continue;
            for (auto t = run.first_child(); t; t = t.next_sibling()) {
                if (t.type() != pugi::node_element || local_name(t) != "t")
                    continue;
                for (auto piece = t.first_child(); piece; piece = piece.next_sibling())
                    if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata)
                        text += piece.value();
            }
        }
        text.push_back('\n');
    }
    // The XML reader passes bytes through; the text must be valid UTF-8 for the index.
    if (!is_valid_utf8(text))
        text = utf8_lossy(text);
    return text;
}

} // namespace kestrune
