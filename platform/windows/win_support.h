// The one header of the Windows layer that includes the Win32 and Winsock
// headers, plus the conversions every Windows file needs.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace sys::win {

std::wstring utf8_to_wide(const std::string& s);
// An unconvertible argument becomes empty.
std::string wide_to_utf8(const wchar_t* w);

// Windows system error (GetLastError) and Winsock error to errno values.
int map_system_error(unsigned long err);
int map_socket_error(int err);
// Sets errno from GetLastError() and returns -1.
int fail_from_last_error();

// A POSIX path ("/cygdrive/c/x", "relative/name") as a Windows path.
std::wstring to_windows_path(const char* path);
// A Windows path as the POSIX form korvo shows ("/cygdrive/c/x").
std::string to_posix_path(const wchar_t* path);

}  // namespace sys::win
