#pragma once

#include "platform/app_context.hpp"

namespace kestrune {

// The record of embedded page files: FRONTEND_ASSETS and CSP_SCRIPT_HASHES.
EmbeddedFrontend embedded_frontend();

// The fixed description of the application: identity, the window "main", security settings, the window icon
// and the embedded page files (which it takes as given and stores unchanged).
AppContext build_app_context(EmbeddedFrontend frontend);

// The same, with the record of embedded page files of this build.
AppContext build_app_context();

} // namespace kestrune
