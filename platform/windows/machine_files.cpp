// The machine-wide folder of the daemon's default files.
#include "platform/windows/win_support.h"

#include <shlobj.h>

#include <cstring>

namespace sys {

std::string machine_file(const char* posix_path) {
  const char* base = std::strrchr(posix_path, '/');
  base = base ? base + 1 : posix_path;
  std::wstring dir;
  wchar_t folder[MAX_PATH];
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
    dir = folder;
  // Without the known folder, the system drive's usual place; never the
  // current drive's root.
  if (dir.empty()) {
    wchar_t windir[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(windir, MAX_PATH);
    dir = (n >= 2 && n < MAX_PATH ? std::wstring(windir, 2) : std::wstring(L"C:")) + L"\\ProgramData";
  }
  std::string path = win::to_posix_path((dir + L"\\korvo").c_str());
  return path + "/" + base;
}

}  // namespace sys
