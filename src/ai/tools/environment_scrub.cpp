#include "ai/tools/environment_scrub.h"

#include <algorithm>
#include <array>
#include <optional>

namespace roz::ai {

namespace {

// The variable through which the build names its output directory.
constexpr std::string_view kBuildOutputVariable = "ROZ_BUILD_DIR";

// The rows of the table (environment_scrub.h), on upper-cased words.
constexpr std::array<std::string_view, 11> kSecretNames = {
    "GH_TOKEN",          "GITHUB_TOKEN",          "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY", "AWS_SESSION_TOKEN",     "AWS_SECRET_ACCESS_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS", "KESTRIX_KEY", "SSH_AUTH_SOCK", "SSHPASS", "KEY"};
// PASSPHRASE covers the database's own passphrase variables.
constexpr std::array<std::string_view, 14> kSecretParts = {
    "PASSWORD", "PASSWD",     "PASSPHRASE", "PASSFILE",  "CREDENTIAL", "SECRET", "APIKEY",
    "APITOKEN", "AUTHTOKEN",  "PRIVATEKEY", "ACCESSKEY", "SESSIONID",  "SESSID", "CONNECTIONSTRING"};
// Longer terms first, so a word is matched by the longest term it ends in
// (OAUTH is not AUTH with an O glued on).
constexpr std::array<std::string_view, 14> kSecretWords = {
    "AUTHORIZATION", "WEBHOOK", "BEARER", "COOKIE", "OAUTH2", "OAUTH", "TOKEN",
    "AUTH",          "PASS",    "PWD",    "JWT",    "DSN",    "PAT",   "PW"};
// Too short to stand for a credential as a name's first word.
constexpr std::array<std::string_view, 4> kShortWords = {"PASS", "PW", "PWD", "PAT"};
// Weak words: a setting word after them, or a measure for TOKEN, makes the
// name ordinary.
constexpr std::array<std::string_view, 6> kWeakWords = {"PASS", "PW", "PWD", "PAT", "AUTH", "TOKEN"};
constexpr std::array<std::string_view, 10> kOrdinaryEndings = {
    "BYPASS", "COMPASS", "ENCOMPASS", "OVERPASS", "UNDERPASS", "SURPASS", "TRESPASS", "ASKPASS", "COMPAT", "EXPAT"};
constexpr std::array<std::string_view, 17> kSettingWords = {
    "METHOD",   "TYPE",    "MODE",     "SCHEME", "MECHANISM", "PROVIDER", "PLUGIN", "BACKEND", "STRATEGY",
    "ENABLED",  "DISABLED", "REQUIRED", "URL",    "URI",       "ENDPOINT", "HOST",   "PORT"};
constexpr std::array<std::string_view, 11> kMeasureWords = {"MAX",    "MIN", "LIMIT", "COUNT", "NUM",  "NUMBER",
                                                            "BUDGET", "PER", "RATE",  "QUOTA", "TOTAL"};
constexpr std::array<std::string_view, 13> kPlainKeyWords = {"SORT",  "PRIMARY", "FOREIGN", "PARTITION", "CACHE",
                                                             "UNIQUE", "INDEX",  "SHARD",   "ROUTING",   "CLUSTER",
                                                             "HASH",  "RANGE",   "PUBLIC"};
// Keys of pairs inside a value.
constexpr std::array<std::string_view, 12> kValueKeyEnds = {
    "PASSWORD", "PASSWD",     "PASSPHRASE", "SECRET",    "TOKEN",         "SIGNATURE",
    "APIKEY",   "ACCOUNTKEY", "PRIVATEKEY", "ACCESSKEY", "AUTHORIZATION", "COOKIE"};
constexpr std::array<std::string_view, 3> kValueKeyWords = {"PWD", "PASS", "SIG"};
// The shell's own directories, which hold no secret.
constexpr std::array<std::string_view, 2> kShellDirectories = {"PWD", "OLDPWD"};
constexpr std::array<std::string_view, 7> kTokenPrefixes = {"ghp_", "gho_", "ghu_", "ghs_",
                                                            "ghr_", "github_pat_", "glpat-"};
// Schemes written without "//" whose text looks like user:password@host.
constexpr std::array<std::string_view, 8> kSchemesWithoutSlashes = {"MAILTO", "SIP", "SIPS", "TEL",
                                                                    "XMPP",   "IM",  "URN",  "NEWS"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
char upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// The words of a name, upper-cased (see the header).
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.') {
      flush();
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char before = name[i - 1];
      const bool lower_next = i + 1 < name.size() && is_lower(name[i + 1]);
      // accessToken, OAuth2Token; APIKey (an upper-case run ends before
      // the capital of the next word).
      if (is_lower(before) || ((is_digit(before) || is_upper(before)) && lower_next)) flush();
    }
    word += upper(c);
  }
  flush();
  return words;
}

std::string_view singular(std::string_view word) {
  if (word.ends_with("SSES")) return word.substr(0, word.size() - 2);
  if (word.size() > 1 && word.ends_with('S') && !word.ends_with("SS")) return word.substr(0, word.size() - 1);
  return word;
}

bool part_in_word(std::string_view word, std::string_view part) {
  for (std::size_t at = word.find(part); at != std::string_view::npos; at = word.find(part, at + 1)) {
    if (part == "SECRET" && word.substr(at + part.size()).starts_with("AR")) continue;  // SECRETARY
    return true;
  }
  return false;
}

// Inside one word, or spelled by whole words in a row (singular or plural).
bool holds_part(const std::vector<std::string>& words, std::string_view part) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (part_in_word(words[i], part)) return true;
    std::string spelled = words[i];
    for (std::size_t j = i + 1; j < words.size() && spelled.size() < part.size(); ++j) {
      spelled += words[j];
      if (singular(spelled) == part || spelled == part) return true;
    }
  }
  return false;
}

struct SecretWord {
  std::string_view term;
  std::string_view glued;  // what comes before the term in the word
};

std::optional<SecretWord> secret_word(std::string_view word) {
  const std::string_view w = singular(word);
  if (listed(kOrdinaryEndings, w)) return std::nullopt;
  for (std::string_view term : kSecretWords) {
    if (w.ends_with(term)) return SecretWord{term, w.substr(0, w.size() - term.size())};
  }
  return std::nullopt;
}

bool secret_name(std::string_view name) {
  const std::string whole = ascii_upper(name);
  if (listed(kSecretNames, whole)) return true;
  if (listed(kShellDirectories, whole)) return false;
  const std::vector<std::string> words = words_of(name);
  if (words.empty()) return false;
  for (std::string_view part : kSecretParts) {
    if (holds_part(words, part)) return true;
  }
  const bool setting = words.size() > 1 && listed(kSettingWords, singular(words.back()));
  const bool measured =
      std::ranges::any_of(words, [](const std::string& w) { return listed(kMeasureWords, singular(w)); });
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::optional<SecretWord> found = secret_word(words[i]);
    if (!found) continue;
    const bool last = i + 1 == words.size();
    if (listed(kShortWords, found->term) && found->glued.empty() && i == 0 && !last) continue;
    if (listed(kWeakWords, found->term) && setting && !last) continue;
    if (found->term == "TOKEN" && (measured || listed(kMeasureWords, found->glued))) continue;
    return true;
  }
  if (singular(words.back()) != "KEY") return false;
  if (words.size() > 1 && listed(kPlainKeyWords, singular(words[words.size() - 2]))) return false;
  return !measured;
}

bool secret_value_key(std::string_view key) {
  const std::vector<std::string> words = words_of(key);
  if (words.empty()) return false;
  if (listed(kValueKeyWords, words.back())) return true;
  std::string joined;
  for (const std::string& w : words) joined += w;
  return std::ranges::any_of(kValueKeyEnds, [&](std::string_view end) { return joined.ends_with(end); });
}

bool key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// key=value and key: value pairs: the key is the run of letters, digits,
// "_", "-" and "." before the sign (spaces and one quote between them
// allowed), without leading dashes or dots (--password=x).
bool holds_secret_pair(std::string_view value) {
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '=' && value[at] != ':') continue;
    std::size_t end = at;
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
    if (end > 0 && (value[end - 1] == '"' || value[end - 1] == '\'')) --end;
    std::size_t begin = end;
    while (begin > 0 && key_char(value[begin - 1])) --begin;
    std::string_view key = value.substr(begin, end - begin);
    while (!key.empty() && (key.front() == '-' || key.front() == '.')) key.remove_prefix(1);
    if (!key.empty() && secret_value_key(key)) return true;
  }
  return false;
}

bool token_user(std::string_view user) {
  for (std::string_view prefix : kTokenPrefixes) {
    if (user.size() > prefix.size() && user.starts_with(prefix)) return true;
  }
  if (user.size() < 32) return false;
  bool digit = false;
  for (char c : user) {
    if (is_digit(c)) {
      digit = true;
    } else if (!is_alnum(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return digit;
}

bool host_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (is_alnum(text[i]) || text[i] == '.' || text[i] == '-')) ++i;
  if (i == 0 || !is_alnum(text[0])) return false;
  if (i < text.size() && text[i] == ':') {
    const std::size_t port = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == port) return false;
  }
  return i == text.size() || text[i] == '/';
}

// user:password@host[:port][/path] as a whole item, without a scheme.
bool holds_bare_credentials(std::string_view value) {
  std::size_t from = 0;
  while (from < value.size()) {
    std::size_t to = value.find_first_of(" \t\r\n,;", from);
    if (to == std::string_view::npos) to = value.size();
    const std::string_view item = value.substr(from, to - from);
    from = to + 1;
    const std::size_t at = item.rfind('@');
    const std::size_t colon = item.find(':');
    if (at == std::string_view::npos || colon == 0 || colon == std::string_view::npos || colon + 1 >= at) continue;
    if (item.find("://") != std::string_view::npos) continue;
    const std::string_view user = item.substr(0, colon);
    const bool plain_user = std::ranges::all_of(user, [](char c) {
      return is_alnum(c) || std::string_view("._~%+-").find(c) != std::string_view::npos;
    });
    if (!plain_user || listed(kSchemesWithoutSlashes, ascii_upper(user))) continue;
    if (host_text(item.substr(at + 1))) return true;
  }
  return false;
}

}  // namespace

bool holds_url_credentials(std::string_view value) {
  const auto scheme_char = [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; };
  for (std::size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    if (at == 0 || !scheme_char(value[at - 1])) continue;
    const std::string_view rest = value.substr(at + 3);
    const std::size_t first = rest.find('@');
    if (first == std::string_view::npos) continue;
    // The host follows the last "@" ahead of the path, and holds no "/",
    // "?", "#" or white space: the path (or the text after the URL) starts
    // at the first of them after the first "@".
    const std::size_t path = rest.find_first_of("/?# \t\r\n", first);
    const std::string_view info = rest.substr(0, rest.rfind('@', path));
    const std::size_t colon = info.find(':');
    const std::string_view user = info.substr(0, colon);
    // A user part so spelled is a host, a path or text after the URL: the
    // "@" is in the path (http://host/a:b@c).
    if (user.find_first_of("/?#[ \t\r\n") != std::string_view::npos) continue;
    // What follows the ":" is a password, whatever it holds.
    if (colon != std::string_view::npos || token_user(user)) return true;
  }
  return false;
}

bool is_scrubbed_variable(std::string_view name, std::string_view value) {
  if (ascii_upper(name) == kBuildOutputVariable) return true;
  return secret_name(name) || holds_secret_pair(value) || holds_url_credentials(value) ||
         holds_bare_credentials(value);
}

std::vector<std::string> scrubbed_environment(char* const* environment) {
  std::vector<std::string> out;
  for (char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
    if (!is_scrubbed_variable(name, value)) out.emplace_back(entry);
  }
  return out;
}

}  // namespace roz::ai
