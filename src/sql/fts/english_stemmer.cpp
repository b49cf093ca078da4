#include "sql/fts/english_stemmer.h"

#include <libstemmer.h>

#include <memory>

#include "platform/fatal.h"

namespace roz::sql::fts {

namespace {

struct StemmerCloser {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};

sb_stemmer* thread_stemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerCloser> stemmer(sb_stemmer_new("english", "UTF_8"));
  platform::check(stemmer != nullptr, "english_stem: libstemmer should provide the english stemmer");
  return stemmer.get();
}

}  // namespace

std::string english_stem(std::string_view word) {
  const sb_symbol* stem = sb_stemmer_stem(thread_stemmer(), reinterpret_cast<const sb_symbol*>(word.data()),
                                          static_cast<int>(word.size()));
  // libstemmer answers nothing only when it cannot allocate its buffers.
  platform::check(stem != nullptr, "english_stem: libstemmer should have memory for the stem");
  return std::string(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(thread_stemmer())));
}

}  // namespace roz::sql::fts
