#include "sql/fts/tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/fts/english_stemmer.h"
#include "sql/fts/stop_words.h"
#include "sql/fts/unicode_text.h"

namespace roz::sql::fts {
namespace {

std::vector<Token> tokens_of(std::uint8_t config, std::string_view text) {
  auto tokens = tokenize_to_tsvector(config, text, nullptr);
  EXPECT_TRUE(tokens.has_value()) << text;
  return tokens ? *tokens : std::vector<Token>{};
}

Token word(std::string text, std::uint16_t position) { return {std::move(text), position, false}; }
Token stop(std::uint16_t position) { return {"", position, true}; }

TEST(Tokenizer, Configurations) {
  struct Case {
    std::uint8_t config;
    std::string text;
    std::vector<Token> tokens;
  };
  const std::vector<Case> cases = {
      {0, "The Quick brown fox", {word("the", 1), word("quick", 2), word("brown", 3), word("fox", 4)}},
      {1, "The quick brown foxes", {stop(1), word("quick", 2), word("brown", 3), word("fox", 4)}},
      {1, "the a of", {stop(1), stop(2), stop(3)}},
      {1, "", {}},
      {1, " -- !! ", {}},
      // Compatibility forms are expanded before lower-casing.
      {0, "\xEF\xBC\xA1\xEF\xBD\x82\xEF\xBD\x83 \xEF\xAC\x81ne", {word("abc", 1), word("fine", 2)}},
      {0, "foo-bar a/b", {word("foo", 1), word("bar", 2), word("a", 3), word("b", 4)}},
      {0, "3.14 don't", {word("3.14", 1), word("don't", 2)}},
      // Full lower-casing: the capital sigma at the end of a word is final.
      {0, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {word("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 1)}},
      {0, "\xC3\x89" "COLE \xC3\xA9" "cole", {word("\xC3\xA9" "cole", 1), word("\xC3\xA9" "cole", 2)}},
      // The stop test sees the word before stemming, with its apostrophe.
      {1, "Fox's cats, running!", {word("fox", 1), word("cat", 2), word("run", 3)}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.config, c.text), c.tokens) << c.text;
}

TEST(Tokenizer, PositionsStopAtTheCap) {
  std::string text;
  for (int i = 0; i < 16386; ++i) text += "w ";
  const std::vector<Token> tokens = tokens_of(0, text);
  ASSERT_EQ(tokens.size(), 16386u);
  EXPECT_EQ(tokens[16382].position, 16383);
  EXPECT_EQ(tokens[16383].position, 16384);
  EXPECT_EQ(tokens[16385].position, 16384);
}

TEST(Tokenizer, OverlongLexemeFails) {
  auto tokens = tokenize_to_tsvector(0, "short " + std::string(65536, 'x'), nullptr);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error().message(), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  EXPECT_TRUE(tokenize_to_tsvector(0, std::string(65535, 'x'), nullptr).has_value());
}

TEST(Tokenizer, SetFlagCancels) {
  const CancelFlag flag{true};
  auto tokens = tokenize_to_tsvector(1, "cats", &flag);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_TRUE(tokens.error().is_interrupted());
  const CancelFlag clear{false};
  EXPECT_EQ(*tokenize_to_tsvector(1, "cats", &clear), std::vector<Token>{word("cat", 1)});
}

// Normalisation and lower-casing of texts longer than one piece agree with
// the same texts handled in one go.
TEST(Tokenizer, LongTextsNormaliseInPieces) {
  std::string text;
  while (text.size() < 200000) text += "\xEF\xAC\x81 \xCE\x9F\xCE\xA3 ";
  std::string expected_piece = "fi \xCE\xBF\xCF\x82 ";
  const std::string lowered = lower_case_full(normalize_nfkc(text));
  ASSERT_EQ(lowered.size() % expected_piece.size(), 0u);
  for (std::size_t i = 0; i < lowered.size(); i += expected_piece.size()) {
    ASSERT_EQ(lowered.compare(i, expected_piece.size(), expected_piece), 0) << i;
  }
}

// Stems of PostgreSQL 15's english_stem dictionary (ts_lexize), over words
// chosen for the stemmer's suffix classes.
TEST(EnglishStemmer, AgreesWithPostgres) {
  struct Case {
    const char* word;
    const char* stem;
  };
  const Case cases[] = {
      {"'s", "'s"}, {"3.14", "3.14"}, {"abdicate", "abdic"}, {"agreed", "agre"}, {"alliance", "allianc"},
      {"analogousli", "analog"}, {"andes", "andes"}, {"argumentative", "argument"}, {"arsen", "arsen"},
      {"arsenal", "arsenal"}, {"artistical", "artist"}, {"atlas", "atlas"}, {"basement", "basement"},
      {"bias", "bias"}, {"brimful", "brim"}, {"caf\xC3\xA9", "caf\xC3\xA9"}, {"callousness", "callous"},
      {"cannibalism", "cannib"}, {"canning", "canning"}, {"captivator", "captiv"}, {"caress", "caress"},
      {"caresses", "caress"}, {"cats", "cat"}, {"commune", "commune"}, {"communism", "communism"},
      {"compatible", "compat"}, {"conditional", "condit"}, {"conformabli", "conform"},
      {"conversational", "convers"}, {"cosmos", "cosmos"}, {"countesses", "countess"}, {"cowardly", "coward"},
      {"cowcumber", "cowcumb"}, {"creed", "creed"}, {"currant", "currant"}, {"decisiveness", "decis"},
      {"demoralize", "demor"}, {"differentli", "differ"}, {"digitizer", "digit"}, {"disabled", "disabl"},
      {"disobedience", "disobedi"}, {"don't", "don't"}, {"dying", "die"}, {"early", "earli"},
      {"earring", "earring"}, {"easily", "easili"}, {"electrical", "electr"}, {"electriciti", "electr"},
      {"exceed", "exceed"}, {"exclusiveness", "exclus"}, {"fabulous", "fabul"}, {"feed", "feed"},
      {"feudalism", "feudal"}, {"forbearingly", "forbear"}, {"formaliti", "formal"}, {"formalize", "formal"},
      {"formative", "format"}, {"fou", "fou"}, {"fox's", "fox"}, {"gener", "gener"},
      {"generalization", "general"}, {"generate", "generat"}, {"generation", "generat"},
      {"generously", "generous"}, {"gently", "gentl"}, {"goodness", "good"}, {"gracious", "gracious"},
      {"happiness", "happi"}, {"herring", "herring"}, {"hesitanci", "hesit"}, {"hopeful", "hope"},
      {"hopefulness", "hope"}, {"howe", "howe"}, {"idly", "idl"}, {"inning", "inning"},
      {"international", "intern"}, {"intestinal", "intestin"}, {"lying", "lie"}, {"mating", "mate"},
      {"matting", "mat"}, {"meeting", "meet"}, {"meetings", "meet"}, {"messing", "mess"}, {"milling", "mill"},
      {"mirthfulness", "mirth"}, {"naughtiness", "naughti"}, {"na\xC3\xAFve", "na\xC3\xAFv"}, {"news", "news"},
      {"ninnies", "ninni"}, {"o'neil", "o'neil"}, {"operator", "oper"}, {"outing", "outing"}, {"past", "past"},
      {"perforate", "perfor"}, {"pile", "pile"}, {"ponies", "poni"}, {"portraits", "portrait"},
      {"predication", "predic"}, {"preoccupied", "preoccupi"}, {"proceed", "proceed"},
      {"provocative", "provoc"}, {"radicalli", "radic"}, {"ran", "ran"}, {"rational", "ration"},
      {"relational", "relat"}, {"renovation", "renov"}, {"repent", "repent"}, {"returned", "return"},
      {"righteousness", "righteous"}, {"running", "run"}, {"scholastic", "scholast"},
      {"sensibiliti", "sensibl"}, {"sensitiviti", "sensit"}, {"singly", "singl"}, {"sitiwation", "sitiw"},
      {"size", "size"}, {"skies", "sky"}, {"sky", "sky"}, {"succeed", "succeed"}, {"tahiti", "tahiti"},
      {"tenement", "tenement"}, {"thriftless", "thriftless"}, {"ties", "tie"}, {"toryism", "toryism"},
      {"triplicate", "triplic"}, {"tying", "tie"}, {"ugly", "ugli"}, {"uncharitable", "uncharit"},
      {"undeviating", "undevi"}, {"universal", "univers"}, {"university", "univers"},
      {"unrestrainedly", "unrestrain"}, {"valenci", "valenc"}, {"vietnamization", "vietnam"},
      {"vileli", "vile"}, {"x1y2", "x1y2"}, {"\xC3\xBC" "ber", "\xC3\xBC" "ber"},
  };
  for (const Case& c : cases) EXPECT_EQ(english_stem(c.word), c.stem) << c.word;
}

// PostgreSQL 15's english.stop, in its file order; with a few words that are
// not on it.
TEST(StopWords, EqualPostgresList) {
  const char* const postgres[] = {
      "i", "me", "my", "myself", "we", "our", "ours", "ourselves", "you", "your", "yours", "yourself",
      "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its", "itself",
      "they", "them", "their", "theirs", "themselves", "what", "which", "who", "whom", "this", "that",
      "these", "those", "am", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had",
      "having", "do", "does", "did", "doing", "a", "an", "the", "and", "but", "if", "or", "because", "as",
      "until", "while", "of", "at", "by", "for", "with", "about", "against", "between", "into", "through",
      "during", "before", "after", "above", "below", "to", "from", "up", "down", "in", "out", "on", "off",
      "over", "under", "again", "further", "then", "once", "here", "there", "when", "where", "why", "how",
      "all", "any", "both", "each", "few", "more", "most", "other", "some", "such", "no", "nor", "not",
      "only", "own", "same", "so", "than", "too", "very", "s", "t", "can", "will", "just", "don", "should",
      "now"};
  ASSERT_EQ(std::size(postgres), 127u);
  for (const char* w : postgres) EXPECT_TRUE(is_stop_word(w)) << w;
  for (const char* w : {"The", "them ", "", "b", "yourselvesx", "aa", "theirsx", "zz", "\xC3\xA0"}) {
    EXPECT_FALSE(is_stop_word(w)) << w;
  }
}

}  // namespace
}  // namespace roz::sql::fts
