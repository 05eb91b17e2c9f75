#pragma once

#include "platform/app_context.hpp"

namespace kestrune {

// The embedded page files (generated at build time from the page's build output).
const EmbeddedFrontend& embedded_frontend();

// The fixed description of the application: identity, the window "main", security settings, the window icon
// and the embedded page files.
AppContext build_app_context();

} // namespace kestrune
