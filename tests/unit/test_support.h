// Shared fixtures for the unit tests: a scratch directory and file helpers.
#pragma once

#include <string>

namespace test_support {

// A fresh directory under the system's temporary area, removed with its
// contents when the object goes away.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// Puts every process-wide record back to its defaults and installs the
// program's hooks; done before every test, and callable within one.
void reset_process_state();

}  // namespace test_support
