#include "ai/tools/environment_scrub.h"

#include <algorithm>
#include <array>
#include <cctype>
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
constexpr std::array<std::string_view, 18> kSecretParts = {
    "PASSWORD",  "PASSWD",     "PASSPHRASE", "PASSFILE", "PASSCODE",  "CREDENTIAL",
    "SECRET",    "APIKEY",     "APITOKEN",   "AUTHTOKEN", "PRIVATEKEY", "ACCESSKEY",
    "SESSIONID", "SESSID",     "CONNECTIONSTRING", "MNEMONIC", "SEEDPHRASE", "TOTPSEED"};
// Longer terms first, so a word is matched by the longest term it ends in
// (OAUTH is not AUTH with an O glued on).
constexpr std::array<std::string_view, 15> kSecretWords = {
    "AUTHORIZATION", "WEBHOOK", "BEARER", "COOKIE", "OAUTH2", "OAUTH", "TOKEN", "CRED",
    "AUTH",          "PASS",    "PWD",    "JWT",    "DSN",    "PAT",   "PW"};
// Too short to stand for a credential as a name's first word.
constexpr std::array<std::string_view, 4> kShortWords = {"PASS", "PW", "PWD", "PAT"};
// Weak words: a setting word after them, or a measure for TOKEN, makes the
// name ordinary.
constexpr std::array<std::string_view, 6> kWeakWords = {"PASS", "PW", "PWD", "PAT", "AUTH", "TOKEN"};
constexpr std::array<std::string_view, 11> kOrdinaryEndings = {
    "BYPASS", "COMPASS", "ENCOMPASS", "OVERPASS", "UNDERPASS", "SURPASS", "TRESPASS", "ASKPASS", "COMPAT", "EXPAT",
    "SACRED"};
// Ordinary words that end in KEY.
constexpr std::array<std::string_view, 10> kOrdinaryKeyWords = {"MONKEY",  "DONKEY", "TURKEY",  "HOCKEY", "JOCKEY",
                                                                "WHISKEY", "HOTKEY", "TURNKEY", "LACKEY", "LESSKEY"};
// A last word that makes the name a setting whatever its other words: a
// time, a length, a name, a domain, a directory, a header or a policy.
constexpr std::array<std::string_view, 15> kTimeWords = {
    "TIMEOUT", "TTL",      "EXPIRE", "EXPIRY", "EXPIRATION", "LIFETIME", "DELTA", "INTERVAL",
    "DURATION", "SECOND", "SEC",    "MINUTE", "HOUR",       "DAY",      "MS"};
constexpr std::array<std::string_view, 8> kOtherSettingWords = {"LENGTH", "LEN",       "NAME",   "DOMAIN",
                                                                "DIR",    "DIRECTORY", "HEADER", "POLICY"};
// What a plural TOKENS after them counts (OUTPUT_TOKENS).
constexpr std::array<std::string_view, 5> kTokenCountNouns = {"OUTPUT", "INPUT", "CONTEXT", "PROMPT", "COMPLETION"};
constexpr std::array<std::string_view, 17> kSettingWords = {
    "METHOD",   "TYPE",    "MODE",     "SCHEME", "MECHANISM", "PROVIDER", "PLUGIN", "BACKEND", "STRATEGY",
    "ENABLED",  "DISABLED", "REQUIRED", "URL",    "URI",       "ENDPOINT", "HOST",   "PORT"};
constexpr std::array<std::string_view, 11> kMeasureWords = {"MAX",    "MIN", "LIMIT", "COUNT", "NUM",  "NUMBER",
                                                            "BUDGET", "PER", "RATE",  "QUOTA", "TOTAL"};
constexpr std::array<std::string_view, 13> kPlainKeyWords = {"SORT",  "PRIMARY", "FOREIGN", "PARTITION", "CACHE",
                                                             "UNIQUE", "INDEX",  "SHARD",   "ROUTING",   "CLUSTER",
                                                             "HASH",  "RANGE",   "PUBLIC"};
// Keys of pairs inside a value.
constexpr std::array<std::string_view, 5> kValueKeyEnds = {"TOKEN", "SIGNATURE", "ACCOUNTKEY", "AUTHORIZATION",
                                                           "COOKIE"};
constexpr std::array<std::string_view, 10> kValueKeyParts = {"PASSWORD",   "PASSWD",    "PASSPHRASE", "SECRET",
                                                             "CREDENTIAL", "APIKEY",    "PRIVATEKEY", "ACCESSKEY",
                                                             "SESSIONID",  "SESSID"};
constexpr std::array<std::string_view, 3> kValueKeyWords = {"PWD", "PASS", "SIG"};
// The shell's own directories and the login session's id, which hold no
// secret.
constexpr std::array<std::string_view, 3> kNeverNames = {"PWD", "OLDPWD", "XDG_SESSION_ID"};
constexpr std::array<std::string_view, 9> kTokenPrefixes = {"ghp_", "gho_", "ghu_",    "ghs_",    "ghr_",
                                                            "github_pat_", "glpat-", "sk-proj-", "xoxb-"};
// Passed whatever they hold, by their exact names.
constexpr std::array<std::string_view, 3> kPassThroughNames = {"PATH", "HOME", "LANG"};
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
  // A word of digits alone is dropped, as trailing digits are (KEY_1 reads
  // as KEY).
  const auto flush = [&] {
    if (!word.empty() && !std::ranges::all_of(word, is_digit)) words.push_back(std::move(word));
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
      // the capital of the next word), but a capital alone stays with the
      // word after it (OAuthUrl reads as OAUTH URL, like OAUTH_URL).
      const bool run_ends = lower_next && (is_digit(before) || (is_upper(before) && word.size() > 1));
      if (is_lower(before) || run_ends) flush();
    }
    word += upper(c);
  }
  flush();
  return words;
}

std::string_view singular(std::string_view word) {
  if (listed(kTimeWords, word)) return word;  // MS is no plural of M
  if (word.ends_with("SSES")) return word.substr(0, word.size() - 2);
  if (word.size() > 1 && word.ends_with('S') && !word.ends_with("SS")) return word.substr(0, word.size() - 1);
  return word;
}

// A word as the table reads it: trailing digits dropped (TOKEN2, PASS2),
// then in the singular. Every rule reads a name's words and a value's key
// through this one reading.
std::string_view stem(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && is_digit(word[end - 1])) --end;
  return singular(word.substr(0, end));
}

bool setting_word(std::string_view word) {
  const std::string_view w = stem(word);
  return listed(kTimeWords, w) || listed(kOtherSettingWords, w);
}

bool part_in_word(std::string_view word, std::string_view part) {
  for (std::size_t at = word.find(part); at != std::string_view::npos; at = word.find(part, at + 1)) {
    if (part == "SECRET" && word.substr(at + part.size()).starts_with("AR")) continue;  // SECRETARY
    return true;
  }
  return false;
}

// Inside one word, or spelled by whole words in a row, each read as a word
// (SESSION_ID2, SEED_PHRASES).
bool holds_part(const std::vector<std::string>& words, std::string_view part) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (part_in_word(words[i], part)) return true;
    std::string spelled(stem(words[i]));
    for (std::size_t j = i + 1; j < words.size() && spelled.size() < part.size(); ++j) {
      spelled += stem(words[j]);
      if (spelled == part) return true;
    }
  }
  return false;
}

template <std::size_t N>
bool holds_any_part(const std::vector<std::string>& words, const std::array<std::string_view, N>& parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return holds_part(words, part); });
}

struct SecretWord {
  std::string_view term;
  std::string_view glued;  // what comes before the term in the word
};

std::optional<SecretWord> secret_word(std::string_view word) {
  const std::string_view w = stem(word);
  if (listed(kOrdinaryEndings, w)) return std::nullopt;
  for (std::string_view term : kSecretWords) {
    if (w.ends_with(term)) return SecretWord{term, w.substr(0, w.size() - term.size())};
  }
  return std::nullopt;
}

bool measure_word(std::string_view word) { return listed(kMeasureWords, stem(word)); }

// TOKEN in a name that counts (MAX_TOKENS, MAXTOKENS, OUTPUT_TOKENS) is no
// credential; `i` is the word that ends in TOKEN and `glued` what precedes
// TOKEN in it.
bool counted_token(const std::vector<std::string>& words, std::size_t i, std::string_view glued) {
  if (std::ranges::any_of(words, measure_word) || listed(kMeasureWords, glued)) return true;
  return words[i] == "TOKENS" && i > 0 && listed(kTokenCountNouns, stem(words[i - 1]));
}

// PUBLIC KEY or PUBLICKEY as the last words.
bool ends_in_public_key(const std::vector<std::string>& words) {
  const std::string_view last = stem(words.back());
  if (last == "PUBLICKEY") return true;
  return last == "KEY" && words.size() > 1 && stem(words[words.size() - 2]) == "PUBLIC";
}

// The last word KEY, alone or glued to a word before it.
bool secret_last_key(const std::vector<std::string>& words) {
  const std::string_view last = stem(words.back());
  if (!last.ends_with("KEY") || std::ranges::any_of(words, measure_word)) return false;
  if (last != "KEY") {
    const std::string_view glued = last.substr(0, last.size() - 3);
    return !listed(kOrdinaryKeyWords, last) && !listed(kPlainKeyWords, glued);
  }
  return words.size() == 1 || !listed(kPlainKeyWords, stem(words[words.size() - 2]));
}

bool secret_name(std::string_view name) {
  const std::string whole = ascii_upper(name);
  if (listed(kSecretNames, whole)) return true;
  if (listed(kNeverNames, whole)) return false;
  const std::vector<std::string> words = words_of(name);
  if (words.empty()) return false;
  if (words.size() > 1 && (setting_word(words.back()) || ends_in_public_key(words))) return false;
  if (holds_any_part(words, kSecretParts)) return true;
  const bool setting = words.size() > 1 && listed(kSettingWords, stem(words.back()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::optional<SecretWord> found = secret_word(words[i]);
    if (!found) continue;
    const bool last = i + 1 == words.size();
    if (listed(kShortWords, found->term) && found->glued.empty() && i == 0 && !last) continue;
    if (listed(kWeakWords, found->term) && setting && !last) continue;
    if (found->term == "TOKEN" && counted_token(words, i, found->glued)) continue;
    return true;
  }
  return secret_last_key(words);
}

bool secret_value_key(std::string_view key) {
  const std::vector<std::string> words = words_of(key);
  if (words.empty()) return false;
  if (listed(kValueKeyWords, stem(words.back()))) return true;
  if (holds_any_part(words, kValueKeyParts)) return true;
  std::string joined;
  for (const std::string& w : words) joined += stem(w);
  for (std::string_view end : kValueKeyEnds) {
    if (!joined.ends_with(end)) continue;
    const std::string_view last = stem(words.back());
    const bool counted = end == "TOKEN" && last.ends_with(end) &&
                         counted_token(words, words.size() - 1, last.substr(0, last.size() - end.size()));
    if (!counted) return true;
  }
  return !ends_in_public_key(words) && secret_last_key(words);
}

bool key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// key=value and key: value pairs: the key is the run of letters, digits,
// "_", "-" and "." before the sign (spaces and one quote between them
// allowed), without leading dashes or dots (--password=x); and a long
// option followed by its value (--password x).
bool holds_secret_pair(std::string_view value) {
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '=' && value[at] != ':') continue;
    std::size_t end = at;
    while (end > 0 && blank(value[end - 1])) --end;
    if (end > 0 && (value[end - 1] == '"' || value[end - 1] == '\'')) --end;
    std::size_t begin = end;
    while (begin > 0 && key_char(value[begin - 1])) --begin;
    std::string_view key = value.substr(begin, end - begin);
    while (!key.empty() && (key.front() == '-' || key.front() == '.')) key.remove_prefix(1);
    if (!key.empty() && secret_value_key(key)) return true;
  }
  for (std::size_t at = value.find("--"); at != std::string_view::npos; at = value.find("--", at + 2)) {
    if (at > 0 && !std::isspace(static_cast<unsigned char>(value[at - 1]))) continue;
    std::size_t end = at + 2;
    while (end < value.size() && key_char(value[end])) ++end;
    std::size_t next = end;
    while (next < value.size() && blank(value[next])) ++next;
    if (next == end || next == value.size() || value[next] == '-') continue;
    if (end > at + 2 && secret_value_key(value.substr(at + 2, end - at - 2))) return true;
  }
  return false;
}

// A token's characters, which are also base64url's.
bool token_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

std::size_t run_of(std::string_view text, std::size_t from, bool (*accepted)(char)) {
  std::size_t end = from;
  while (end < text.size() && accepted(text[end])) ++end;
  return end - from;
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

bool upper_or_digit(char c) { return is_upper(c) || is_digit(c); }
bool bearer_char(char c) { return token_char(c) || std::string_view("._~+/=").find(c) != std::string_view::npos; }

// A token at `at`: a known prefix and at least 8 token characters, AKIA
// and 16 capitals or digits, a JWT (three base64url segments, the first
// "eyJ"), or Bearer and a credential of 8 characters or more.
bool token_at(std::string_view value, std::size_t at) {
  const std::string_view rest = value.substr(at);
  for (std::string_view prefix : kTokenPrefixes) {
    if (rest.starts_with(prefix) && run_of(rest, prefix.size(), token_char) >= 8) return true;
  }
  if (rest.starts_with("AKIA") && run_of(rest, 4, upper_or_digit) >= 16) return true;
  if (rest.starts_with("eyJ")) {
    std::size_t i = 0;
    for (int segment = 0; segment < 3; ++segment) {
      const std::size_t length = run_of(rest, i, token_char);
      if (length < 2) return false;
      i += length;
      if (segment < 2 && (i >= rest.size() || rest[i] != '.')) return false;
      ++i;
    }
    return true;
  }
  if (rest.starts_with("Bearer") || rest.starts_with("BEARER")) {
    const std::size_t spaces = run_of(rest, 6, blank);
    return spaces > 0 && run_of(rest, 6 + spaces, bearer_char) >= 8;
  }
  return false;
}

// A token anywhere in the value, starting a word, or a PEM private key.
bool holds_token(std::string_view value) {
  const std::size_t pem = value.find("-----BEGIN ");
  if (pem != std::string_view::npos && value.find("PRIVATE KEY-----", pem) != std::string_view::npos) return true;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (at > 0 && token_char(value[at - 1])) continue;
    if (token_at(value, at)) return true;
  }
  return false;
}

bool separator(char c) { return std::string_view(" \t\r\n,;").find(c) != std::string_view::npos; }
bool host_char(char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }

// A host (a name, "_" allowed, or an IPv6 literal in brackets), an
// optional port, then the end, a path or a separator.
bool host_text(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (std::size_t j = 1; j < close; ++j) {
      const char c = text[j];
      if (!is_digit(c) && !(upper(c) >= 'A' && upper(c) <= 'F') && c != ':' && c != '.' && c != '%') return false;
    }
    i = close + 1;
  } else {
    i = run_of(text, 0, host_char);
    if (i == 0 || !is_alnum(text[0])) return false;
  }
  if (i < text.size() && text[i] == ':') {
    const std::size_t port = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == port) return false;
  }
  return i == text.size() || text[i] == '/' || separator(text[i]);
}

bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

// user:password@host[:port][/path] without a scheme. The user begins an
// item of the value (items are cut at white space, "," and ";"); the
// password may hold those, unless the item before them reads as
// host:port (db:22,deploy@web). A user of digits alone is a time
// (12:30@noon).
bool holds_bare_credentials(std::string_view value) {
  for (std::size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', at + 1)) {
    if (!host_text(value.substr(at + 1))) continue;
    std::size_t begin = at;
    while (begin > 0 && !separator(value[begin - 1])) --begin;
    std::size_t colon = value.substr(begin, at - begin).find(':');
    // The ":" in an earlier item: the password holds a separator.
    while (colon == std::string_view::npos && begin > 0) {
      std::size_t start = begin - 1;
      while (start > 0 && !separator(value[start - 1])) --start;
      const std::string_view item = value.substr(start, begin - 1 - start);
      if (item.find('@') != std::string_view::npos) break;
      const std::size_t found = item.find(':');
      begin = start;
      if (found == std::string_view::npos) continue;
      const std::string_view fragment = item.substr(found + 1);
      if (fragment.empty() || all_digits(fragment)) break;
      colon = found;
    }
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view user = value.substr(begin, colon);
    const std::string_view password = value.substr(begin + colon + 1, at - begin - colon - 1);
    if (password.empty() || password.starts_with("//") || all_digits(user)) continue;
    const bool plain_user = std::ranges::all_of(user, [](char c) {
      return is_alnum(c) || std::string_view("._~%+-").find(c) != std::string_view::npos;
    });
    if (plain_user && !listed(kSchemesWithoutSlashes, ascii_upper(user))) return true;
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
  // Their values are lists of directories and locale names, never
  // key: value text (PATH=/opt/1Password:/usr/bin).
  if (listed(kPassThroughNames, name)) return false;
  if (ascii_upper(name) == kBuildOutputVariable) return true;
  return secret_name(name) || holds_secret_pair(value) || holds_url_credentials(value) ||
         holds_bare_credentials(value) || holds_token(value);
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
