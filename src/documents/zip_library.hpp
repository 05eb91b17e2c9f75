#pragma once

#include "core/shared_library.hpp"

#include <zip.h>

#include <string_view>

namespace kestrune {

// libzip is opened when the first package is read instead of being linked (core/shared_library.hpp): linked,
// it and the TLS library it uses for encrypted archives would be loaded, relocated and set up before main()
// runs, though only indexing a folder reads packages.
struct ZipApi {
    decltype(&zip_error_init) error_init;
    decltype(&zip_error_fini) error_fini;
    decltype(&zip_error_strerror) error_strerror;
    decltype(&zip_source_buffer_create) source_buffer_create;
    decltype(&zip_source_free) source_free;
    decltype(&zip_open_from_source) open_from_source;
    decltype(&zip_discard) discard;
    decltype(&zip_name_locate) name_locate;
    decltype(&zip_fopen_index) fopen_index;
    decltype(&zip_fread) fread;
    decltype(&zip_fclose) fclose;
    decltype(&zip_strerror) strerror;
    decltype(&zip_file_strerror) file_strerror;
};

// The file name of the libzip the headers belong to (its ABI name).
inline constexpr std::string_view ZIP_LIBRARY = "libzip.so.4";

using ZipLibrary = LibraryOnDemand<ZipApi>;

// The libzip packages are read with: ZIP_LIBRARY, opened by the first package read (zip_library().load()).
ZipLibrary& zip_library();

} // namespace kestrune
