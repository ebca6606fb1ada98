// UTF-8 <-> UTF-16 for the Win32 API (exact both ways, lone surrogates included), and the
// system's own text for an error code.
#pragma once

#include <windows.h>

#include <string>

namespace serial {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
std::string system_message(DWORD code);

}  // namespace serial
