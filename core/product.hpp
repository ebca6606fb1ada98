// What the adapter and its firmware are called.
#pragma once

#include <string>

namespace vqcli::product {

inline const std::string PRODUCT_NAME = "VQ HUB R3";
inline const std::string PRODUCT_PACKAGE_TEXT = "VQHR3";
inline const std::string FIRMWARE_VERSION = "1.1.0";
// A text, unlike the integer version of the bootloader's packet protocol.
inline const std::string PROTOCOL_VERSION = "1";
inline const std::string UPGRADE_PACKAGE_NAME =
    "VQ-HUB-R3-Application-v" + FIRMWARE_VERSION + ".vup";

}  // namespace vqcli::product
