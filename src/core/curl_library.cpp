/*
 * Hands out the process's one on-demand libcurl as a table of function pointers that callers use
 * in place of linked calls. fill stores the address of each function in the table, and set_up then
 * runs libcurl's global initialisation through that same table, so the lookups have to come first.
 * Both are given to the CurlLibrary object as callbacks, and callers reach the table through its
 * load().
 */
#include "core/curl_library.hpp"

#include "core/shared_library.hpp"

namespace kestrune {

namespace {

    // Each line must pair a symbol with the field declared from the same function, since the name
    // is plain text that the compiler cannot check against it. A field added to CurlApi needs its
    // line here before anything calls it.
    void fill(void* handle, CurlApi& api, std::string& missing)
    {
        look_up_function(handle, "curl_global_init", api.global_init, missing);
        look_up_function(handle, "curl_free", api.free, missing);
        look_up_function(handle, "curl_url", api.url, missing);
        look_up_function(handle, "curl_url_cleanup", api.url_cleanup, missing);
        look_up_function(handle, "curl_url_set", api.url_set, missing);
        look_up_function(handle, "curl_url_get", api.url_get, missing);
        look_up_function(handle, "curl_url_strerror", api.url_strerror, missing);
        look_up_function(handle, "curl_slist_append", api.slist_append, missing);
        look_up_function(handle, "curl_slist_free_all", api.slist_free_all, missing);
        look_up_function(handle, "curl_easy_init", api.easy_init, missing);
        look_up_function(handle, "curl_easy_cleanup", api.easy_cleanup, missing);
        look_up_function(handle, "curl_easy_setopt", api.easy_setopt, missing);
        look_up_function(handle, "curl_easy_getinfo", api.easy_getinfo, missing);
        look_up_function(handle, "curl_easy_strerror", api.easy_strerror, missing);
        look_up_function(handle, "curl_multi_init", api.multi_init, missing);
        look_up_function(handle, "curl_multi_cleanup", api.multi_cleanup, missing);
        look_up_function(handle, "curl_multi_add_handle", api.multi_add_handle, missing);
        look_up_function(handle, "curl_multi_remove_handle", api.multi_remove_handle, missing);
        look_up_function(handle, "curl_multi_perform", api.multi_perform, missing);
        look_up_function(handle, "curl_multi_poll", api.multi_poll, missing);
        look_up_function(handle, "curl_multi_info_read", api.multi_info_read, missing);
    }

    // libcurl's global set-up must not run while another thread uses libcurl: it runs here, under the loader's
    // lock, before any thread is handed the table.
    Status set_up(const CurlApi& api)
    {
        if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
            return fail("its set-up failed (code " + std::to_string(static_cast<int>(code)) + ")");
        return {};
    }

} // namespace

// C++ initialises a local static once even when several threads arrive together, so they all get
// the same object.
CurlLibrary& curl_library()
{
    // Never destroyed: requests on other threads may still use it while the process exits.
    static auto* library = new CurlLibrary("libcurl", std::string(CURL_LIBRARY), &fill, &set_up);
    return *library;
}

} // namespace kestrune
