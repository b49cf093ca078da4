#include "sql/fts/tokenizer.h"

#include <algorithm>

#include "sql/fts/english_stemmer.h"
#include "sql/fts/fts_errors.h"
#include "sql/fts/stop_words.h"
#include "sql/fts/text_search_config.h"
#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"

namespace roz::sql::fts {

std::expected<std::vector<Token>, SqlError> tokenize_to_tsvector(std::uint8_t config, std::string_view text,
                                                                 const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(normalized, normalize_nfkc_polled(text, poll));
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(lower, lower_case_full_polled(normalized, poll));
  ROZ_FTS_CHECK(poll.check());
  std::vector<Token> tokens;
  FtsPoll word_poll(cancel);
  for (std::string_view word : word_segments(lower)) {
    ROZ_FTS_CHECK(word_poll.step());
    if (word.empty() || !has_word_character(word)) continue;
    Token token;
    if (config == kTsConfigSimple) {
      token.text = std::string(word);
    } else if (is_stop_word(word)) {
      token.is_stop = true;
    } else {
      token.text = english_stem(word);
      if (token.text.empty()) continue;
    }
    if (token.text.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(token.text.size()));
    token.position = static_cast<std::uint16_t>(std::min<std::size_t>(tokens.size() + 1, kTokenPositionCap));
    tokens.push_back(std::move(token));
  }
  ROZ_FTS_CHECK(poll.check());
  return tokens;
}

}  // namespace roz::sql::fts
