#pragma once

#include "core/shared_library.hpp"

#include <curl/curl.h>

#include <string_view>

namespace kestrune {

// libcurl is opened when the first request needs it instead of being linked (core/shared_library.hpp): linked,
// it and the TLS, SSH, LDAP, Kerberos and RTMP libraries it depends on would be loaded, relocated and set up
// before main() runs.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_free) free;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_strerror) url_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
};

// The file name of the libcurl the headers belong to (its ABI name).
inline constexpr std::string_view CURL_LIBRARY = "libcurl.so.4";

using CurlLibrary = LibraryOnDemand<CurlApi>;

// The libcurl requests use: CURL_LIBRARY, opened and globally set up by the first request
// (curl_library().load()).
CurlLibrary& curl_library();

} // namespace kestrune
