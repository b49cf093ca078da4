#include "sql/fts/english_stemmer.h"

#include <libstemmer.h>

#include <memory>

#include "platform/out_of_memory.h"
#include "platform/per_thread.h"

namespace roz::sql::fts {

namespace {

struct StemmerCloser {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};

// The thread's stemmer, made on first use. libstemmer answers nothing only
// when it cannot allocate (the english stemmer is built in), so that is an
// allocation failure, and the next call tries again.
sb_stemmer* thread_stemmer() {
  thread_local constinit platform::PerThread<std::unique_ptr<sb_stemmer, StemmerCloser>> stemmer_cell;
  std::unique_ptr<sb_stemmer, StemmerCloser>& stemmer = stemmer_cell.get();
  if (stemmer == nullptr) stemmer.reset(sb_stemmer_new("english", "UTF_8"));
  if (stemmer == nullptr) throw platform::OutOfMemory({"out of memory while making the english stemmer"});
  return stemmer.get();
}

}  // namespace

std::string english_stem(std::string_view word) {
  sb_stemmer* stemmer = thread_stemmer();
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (stem == nullptr) throw platform::OutOfMemory({"out of memory while stemming a word"});
  return std::string(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

}  // namespace roz::sql::fts
