#pragma once

#include <string_view>

namespace serial {

// Orders names with embedded numbers as people do: ttyACM2 before ttyACM10, COM9 before COM10.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace serial
