/*
 * Fills a table of libzip function pointers at run time and shares it through one process-wide
 * object. zip_library() creates that object on its first call and gives it fill(), which looks the
 * functions up by name in a library handle.
 */
#include "documents/zip_library.hpp"

namespace kestrune {

namespace {

    // The compiler cannot check a name string against the member beside it, so a new function
    // needs its exact exported symbol here as well as a field in ZipApi.
    void fill(void* handle, ZipApi& api, std::string& missing)
    {
        look_up_function(handle, "zip_error_init", api.error_init, missing);
        look_up_function(handle, "zip_error_fini", api.error_fini, missing);
        look_up_function(handle, "zip_error_strerror", api.error_strerror, missing);
        look_up_function(handle, "zip_source_buffer_create", api.source_buffer_create, missing);
        look_up_function(handle, "zip_source_free", api.source_free, missing);
        look_up_function(handle, "zip_open_from_source", api.open_from_source, missing);
        look_up_function(handle, "zip_discard", api.discard, missing);
        look_up_function(handle, "zip_name_locate", api.name_locate, missing);
        look_up_function(handle, "zip_fopen_index", api.fopen_index, missing);
        look_up_function(handle, "zip_fread", api.fread, missing);
        look_up_function(handle, "zip_fclose", api.fclose, missing);
        look_up_function(handle, "zip_strerror", api.strerror, missing);
        look_up_function(handle, "zip_file_strerror", api.file_strerror, missing);
    }

} // namespace

ZipLibrary& zip_library()
{
    // Never destroyed: packages may still be read on other threads while the process exits.
    static auto* library = new ZipLibrary("libzip", std::string(ZIP_LIBRARY), &fill);
    return *library;
}

} // namespace kestrune
