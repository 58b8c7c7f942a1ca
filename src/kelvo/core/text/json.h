#pragma once
// The JSON value type used everywhere: nlohmann's ordered_json keeps members in
// insertion order, as the model and the stored profile expect.
#include <nlohmann/json.hpp>

namespace kelvo {
using Json = nlohmann::ordered_json;
}
