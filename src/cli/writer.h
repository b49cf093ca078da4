// Writer: the byte sink that receives the messages of a dot command, usage
// and error lines included. Standard output for the interactive loop and
// piped input (locked for each message), a memory buffer for the init file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace roz::cli {

class Writer {
 public:
  virtual ~Writer() = default;
  // False when the text could not be written whole.
  virtual bool write(std::string_view text) = 0;
};

class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  bool write(std::string_view text) override;

 private:
  std::FILE* stream_;
};

class StringWriter final : public Writer {
 public:
  bool write(std::string_view text) override {
    text_ += text;
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace roz::cli
