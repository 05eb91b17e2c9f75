/*
 * Checks how a package opens when the zip library cannot be loaded and when it can, using one
 * workbook fixture for both.
 */
#include "documents/zip_library.hpp"
#include "documents/zip_package.hpp"

#include "extract_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    using test::fixture_bytes;

    TEST(ZipPackage, WithoutLibzipOpeningFailsNamingTheLibrary)
    {
        {
            // The substitute name applies only within this block, so the second opening below
            // finds the real library again.
            const ZipLibrary::RenamedForTests missing(zip_library(), "libkestrune-no-such-zip.so.4");
            const auto package = ZipPackage::open(fixture_bytes("openpyxl.xlsx"));
            ASSERT_FALSE(package);
            // Only the start is compared, because the loader adds its own reason after it.
            EXPECT_TRUE(package.error().starts_with(
                "libzip could not be loaded (libkestrune-no-such-zip.so.4): cannot open shared object file"))
                << package.error();
        }
        // The standard library is unaffected, and a part read after the package was opened is whole.
        const auto package = ZipPackage::open(fixture_bytes("openpyxl.xlsx"));
        ASSERT_TRUE(package) << package.error();
        // A leading slash is accepted here, while the read below names the same part without one.
        EXPECT_TRUE(package->has("/xl/workbook.xml"));
        const auto workbook = package->read("xl/workbook.xml");
        ASSERT_TRUE(workbook) << workbook.error();
        EXPECT_NE(workbook->find("<workbook"), std::string::npos);
    }

} // namespace
} // namespace kestrune
