// Environment scrub: the variables of this process's environment that a
// program started by run_command does not get, because they look like
// credentials, by their name or by their value.
//
// A name is read as words: it is cut at "_", "-" and ".", and where the
// case turns upward (accessToken is ACCESS TOKEN, APIKey is API KEY,
// SSHPass is SSH PASS); every word is compared in upper case, and in the
// singular (TOKENS, KEYS, COOKIES, PASSES). A word may also end in a term
// glued to what comes before it (DBPASS, BINDPW, ACCESSTOKEN, JSESSIONID).
// The table, every row a reason to scrub unless a "but not" row says
// otherwise:
//
//   whole name     GH_TOKEN GITHUB_TOKEN OPENAI_API_KEY ANTHROPIC_API_KEY
//                  AWS_SESSION_TOKEN AWS_SECRET_ACCESS_KEY KESTRIX_KEY
//                  GOOGLE_APPLICATION_CREDENTIALS SSH_AUTH_SOCK SSHPASS KEY
//   a part         PASSWORD PASSWD PASSPHRASE PASSFILE CREDENTIAL SECRET
//                  APIKEY APITOKEN AUTHTOKEN PRIVATEKEY ACCESSKEY SESSIONID
//                  SESSID CONNECTIONSTRING, inside one word or spelled by
//                  whole words in a row (API_KEY, clientSecret, SESSION_ID,
//                  PGPASSFILE, JSESSIONID, PHPSESSID)
//     but not      SECRET in SECRETARY or SECRETARIAT
//   a word         PASS PW PWD PAT AUTH OAUTH OAUTH2 BEARER COOKIE WEBHOOK
//                  AUTHORIZATION JWT DSN TOKEN, or a word ending in one
//     but not      an ordinary word that ends so: BYPASS COMPASS ENCOMPASS
//                  OVERPASS UNDERPASS SURPASS TRESPASS ASKPASS COMPAT EXPAT
//                  PASS PW PWD PAT as the first of several words, which
//                  makes them a prefix (PW_TEST_HTML_REPORT_OPEN)
//                  PASS PW PWD PAT AUTH TOKEN when the last word names how
//                  or where to sign in (a setting, not the credential):
//                  METHOD TYPE MODE SCHEME MECHANISM PROVIDER PLUGIN BACKEND
//                  STRATEGY ENABLED DISABLED REQUIRED URL URI ENDPOINT HOST
//                  PORT (AUTH_METHOD, TOKEN_TYPE)
//                  TOKEN when the name counts, limits or meters tokens: a
//                  word, or what is glued before TOKEN, is MAX MIN LIMIT
//                  COUNT NUM NUMBER BUDGET PER RATE QUOTA TOTAL (MAX_TOKENS,
//                  NUM_TOKENS, TOKEN_BUDGET, TOKENS_PER_MINUTE, maxTokens)
//   last word      KEY (ROZ_KEY, ENCRYPTION_KEYS)
//     but not      after a word that makes it a column, index or cache key or
//                  a public key: SORT PRIMARY FOREIGN PARTITION CACHE UNIQUE
//                  INDEX SHARD ROUTING CLUSTER HASH RANGE PUBLIC
//                  when the name counts keys, as for TOKEN (MAX_KEYS)
//                  KEY glued to the word before it is that word (MONKEY,
//                  PUBLICKEY): only the parts above read APIKEY, PRIVATEKEY
//                  and ACCESSKEY there
//   the value      a pair key=value or key: value (spaces around the sign
//                  and a quote after the key allowed, so JSON members and
//                  header lists count) whose key, read as words like a
//                  name, ends in PASSWORD PASSWD PASSPHRASE SECRET TOKEN
//                  SIGNATURE APIKEY ACCOUNTKEY PRIVATEKEY ACCESSKEY
//                  AUTHORIZATION or COOKIE, or whose last word is PWD PASS
//                  or SIG (--password=x, Password = x, "private_key": ...,
//                  api-key=x, Authorization: Bearer x, sig=, X-Amz-Signature=)
//                  a URL with a user and a password (holds_url_credentials),
//                  the password holding anything, "/", "#", "?" or a space
//                  after digits included (postgres://u:2024/pw@h/db,
//                  postgres://u:12#ab@h/db, mysql://u:12?ab@h/db,
//                  redis://u:123 456@h), or whose user alone is a token
//                  user:password@host without a scheme, as one item of the
//                  value (items are cut at white space, "," and ";")
//   never          PWD OLDPWD (the shell's own directories)
//
// So BYPASS, COMPASS, SESSION_TIMEOUT, KEY_PATH, KEYBOARD, SECRETARY_NAME,
// PARTITION_KEY, AUTH_METHOD and TOKENS_PER_MINUTE pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace roz::ai {

// Whether the child's environment loses this variable: the build's output
// variable, and every variable the table above reads as a credential.
bool is_scrubbed_variable(std::string_view name, std::string_view value);

// Whether `value` holds a URL, scheme://user-info@host, whose user-info
// holds a password (user:password, the user possibly empty) or is a token
// alone (one of the prefixes ghp_ gho_ ghu_ ghs_ ghr_ github_pat_ glpat-,
// or 32 or more letters, digits, "-" and "_" with a digit among them).
// The user-info ends at the last "@" ahead of the path (the host after it
// holds no "/", "?", "#" or white space). When it holds a ":", what
// follows is a password whatever it holds, digits first included
// (postgres://u:p/w@h, postgres://u:2024/pw@h/db, postgres://u:12#ab@h/db,
// mysql://u:12?ab@h/db, redis://u:pa ss@h, redis://u:123 456@h; and so
// https://host:443/@alice too). An "@" after the URL's path has begun is
// no user-info: the user part, before the ":", then holds a "/", "?", "#",
// "[" or white space (http://host/a:b@c, https://host/@alice).
bool holds_url_credentials(std::string_view value);

// The entries ("NAME=value") of `environment` that pass the scrub, in order.
std::vector<std::string> scrubbed_environment(char* const* environment);

}  // namespace roz::ai
