#include "sql/fts/tokenizer.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/fts/english_stemmer.h"
#include "sql/fts/stop_words.h"
#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"
#include "support/seed.h"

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
  EXPECT_EQ(tokens[16381].position, 16382);
  EXPECT_EQ(tokens[16382].position, 16383);
  EXPECT_EQ(tokens[16385].position, 16383);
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

// ASCII texts take a shortcut; random texts, most of them ASCII with every
// kind of ASCII character the word rules tell apart, the rest mixed with
// non-ASCII letters, marks and compatibility forms, give the same segments
// and tokens as the general path. The vocabulary is larger than the
// shortcut's word cache, so words are evicted and met again.
TEST(Tokenizer, AsciiShortcutAgreesWithTheGeneralPath) {
  std::mt19937_64 rng(test::storage_seed("Tokenizer.AsciiShortcutAgreesWithTheGeneralPath"));
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> common = {
      "The", "DON'T", "it's", "a", "Running", "cats", "generalization", "o'neil", "3.14", "1,000", "x1y2",
      "e.g.", "foo_bar", "_", "ninnies", "skies", "Fox's", "'s", "s", "t", "dying", "ponies", "hopefulness"};
  const std::vector<std::string> ascii_pieces = {
      " ", "  ", "\t", "\r\n", "\r", "\n", "\x0b", "\x0c", std::string(1, '\0'), "\x1f", "\x7f", ".", ",", ":", ";",
      "'", "\"", "_", "-", "!", "?", "/", "@", "#", "*", "(", ")", "0", "42", "9.5"};
  const std::vector<std::string> other_pieces = {
      "\xC3\xA9", "\xCE\xA9", "\xCE\xA3", "\xCC\x81", "\xEF\xBC\xA1", "\xEF\xBC\x91", "\xEF\xAC\x81",
      "\xE2\x80\x99", "\xE2\x80\x90", "\xE3\x82\xAB", "\xD7\x90", "\xF0\x9F\x87\xA9", "\xE2\x80\x8D",
      "\xE2\x80\x83", "\xC2\xA0", "\xFF"};
  const auto random_word = [&] {
    std::string w;
    for (std::size_t n = 1 + pick(pick(10) == 0 ? 40 : 9); n > 0; --n) {
      const char base = pick(4) == 0 ? 'A' : 'a';
      w.push_back(static_cast<char>(base + pick(pick(2) == 0 ? 26 : 5)));
    }
    if (pick(6) == 0) w += std::vector<std::string>{"ing", "s", "ed", "ly", "ness", "ation", "'s"}[pick(7)];
    return w;
  };
  // Words that differ only in their last letters, from 8 bytes to past the
  // longest word the cache keeps.
  const std::vector<std::string> shared_heads = {"abcdefg", "generaliz", "nationalit", "sensational",
                                                 "internationaliz"};
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 12000; ++i) {
    if (pick(8) == 0) {
      vocabulary.push_back(shared_heads[pick(shared_heads.size())] + random_word().substr(0, 1 + pick(3)));
    } else {
      vocabulary.push_back(random_word());
    }
  }
  std::vector<std::string_view> ascii_segments;
  TokenList list;
  for (int round = 0; round < test::rounds(3000); ++round) {
    const bool ascii_only = pick(3) != 0;
    std::string text;
    for (std::size_t n = pick(30); n > 0; --n) {
      const std::size_t kind = pick(ascii_only ? 4 : 5);
      if (kind == 0) text += common[pick(common.size())];
      else if (kind == 1) text += vocabulary[pick(vocabulary.size())];
      else if (kind == 2) text += random_word();
      else if (kind == 3) text += ascii_pieces[pick(ascii_pieces.size())];
      else text += other_pieces[pick(other_pieces.size())];
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << " text [" << text << "]");
    if (ascii_only) {
      ascii_word_segments(text, ascii_segments);
      ASSERT_EQ(ascii_segments, word_segments(text));
    }
    for (std::uint8_t config : {std::uint8_t{0}, std::uint8_t{1}}) {
      const auto general = tokenize_to_tsvector_general(config, text, nullptr);
      ASSERT_TRUE(general.has_value());
      ASSERT_EQ(*tokenize_to_tsvector(config, text, nullptr), *general) << int{config};
      ASSERT_TRUE(tokenize_into(config, text, nullptr, list).has_value());
      ASSERT_EQ(list.tokens.size(), general->size());
      for (std::size_t i = 0; i < general->size(); ++i) {
        const Token& g = (*general)[i];
        ASSERT_EQ(Token(std::string(list.lexeme(list.tokens[i])), list.tokens[i].position, list.tokens[i].is_stop), g);
      }
    }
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
