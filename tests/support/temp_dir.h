// A fresh directory for one test, removed with everything in it when the
// fixture goes away. Lives under $TMPDIR (or /tmp).
#pragma once

#include <string>
#include <string_view>

namespace roz::test {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace roz::test
