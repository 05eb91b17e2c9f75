/*
 * Emits the member functions that the header's extern declaration suppresses elsewhere.
 */
#include "core/json_value.hpp"

template class nlohmann::basic_json<>;
