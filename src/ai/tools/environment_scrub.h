// Environment scrub: the variables of this process's environment that a
// program started by run_command does not get. The rules, stated alike in
// the README and in the docstring of ToolRegistry.add_run_command:
//
// A variable is removed when its name or its value says it holds a credential,
// and so is the build's output variable (ROZ_BUILD_DIR). A name is read as
// words: cut at "_", "-" and ".", and where camelCase turns upward (a capital
// alone stays with the word after it: OAuthUrl reads as OAUTH URL); each word
// in upper case, trailing digits dropped and in the singular (TOKEN2 and
// TOKENS read as TOKEN), but a time word whole (MS is no plural), and a word
// of digits alone dropped (ENCRYPTION_KEY_1 reads as ENCRYPTION KEY). A word
// may end in a term glued to the word before it (DBPASS, accessToken,
// JSESSIONID), and the words so read may spell a term together (SESSION_ID2).
//
// Not removed by the name (the value may still remove it; only the whole names
// below go first): PWD, OLDPWD and XDG_SESSION_ID, and a name of several words
// whose last word is a setting: a time (TIMEOUT, TTL, EXPIRE, EXPIRY,
// EXPIRATION, LIFETIME, DELTA, INTERVAL, DURATION, SECOND, SEC, MINUTE, HOUR,
// DAY, MS), a length (LENGTH, LEN), NAME, DOMAIN, a directory (DIR,
// DIRECTORY), HEADER, POLICY, or PUBLIC KEY (ACCESS_TOKEN_EXPIRE_MINUTES,
// SECRET_NAME, JWT_PUBLIC_KEY); not a path or a file (MY_SECRET_PATH,
// TOKEN_FILE are removed).
//
// Removed by the name:
// - the names GH_TOKEN, GITHUB_TOKEN, OPENAI_API_KEY, ANTHROPIC_API_KEY,
//   AWS_SESSION_TOKEN, AWS_SECRET_ACCESS_KEY, GOOGLE_APPLICATION_CREDENTIALS,
//   KESTRIX_KEY, SSH_AUTH_SOCK, SSHPASS and KEY;
// - a name holding PASSWORD, PASSWD, PASSPHRASE, PASSFILE, PASSCODE,
//   CREDENTIAL, SECRET (not SECRETARY), APIKEY, APITOKEN, AUTHTOKEN,
//   PRIVATEKEY, ACCESSKEY, SESSIONID, SESSID, CONNECTIONSTRING, MNEMONIC,
//   SEEDPHRASE or TOTPSEED, in one word or spelled by words (API_KEY,
//   SESSION_ID, SEED_PHRASE);
// - a word PASS, PW, PWD, PAT, AUTH, OAUTH, OAUTH2, BEARER, COOKIE, WEBHOOK,
//   AUTHORIZATION, JWT, DSN, TOKEN or CRED, or one ending so (DB_PASS2,
//   DB_CREDS), but not an ordinary word (BYPASS, COMPASS, ENCOMPASS, OVERPASS,
//   UNDERPASS, SURPASS, TRESPASS, ASKPASS, COMPAT, EXPAT, SACRED), not PASS,
//   PW, PWD or PAT as the first of several words (PW_TEST_HTML_REPORT_OPEN),
//   not PASS, PW, PWD, PAT, AUTH or TOKEN before a last word METHOD, TYPE,
//   MODE, SCHEME, MECHANISM, PROVIDER, PLUGIN, BACKEND, STRATEGY, ENABLED,
//   DISABLED, REQUIRED, URL, URI, ENDPOINT, HOST or PORT (AUTH_METHOD), and
//   not TOKEN in a name that counts: a word MAX, MIN, LIMIT, COUNT, NUM,
//   NUMBER, BUDGET, PER, RATE, QUOTA or TOTAL, or TOKENS after OUTPUT, INPUT,
//   CONTEXT, PROMPT or COMPLETION (MAX_TOKENS, TOKEN_BUDGET, OUTPUT_TOKENS);
// - a last word KEY, alone or glued to a word (ROZ_KEY, MASTERKEY,
//   TS_AUTHKEY), but not after SORT, PRIMARY, FOREIGN, PARTITION, CACHE,
//   UNIQUE, INDEX, SHARD, ROUTING, CLUSTER, HASH, RANGE or PUBLIC (SORT_KEY,
//   PUBLICKEY), not an ordinary word (MONKEY, DONKEY, TURKEY, HOCKEY, JOCKEY,
//   WHISKEY, HOTKEY, TURNKEY, LACKEY, LESSKEY), nor in a name that counts
//   (MAX_KEYS).
//
// Removed by the value:
// - a pair key=value or key: value (spaces and a quote allowed, so JSON
//   members and header lists count), or an option --key value, whose key, read
//   as words like a name (token2=, api_tokens=, cookies=), holds PASSWORD,
//   PASSWD, PASSPHRASE, SECRET, CREDENTIAL, APIKEY, PRIVATEKEY, ACCESSKEY,
//   SESSIONID or SESSID, ends in TOKEN (not in a key that counts, as in a
//   name: max_tokens=), SIGNATURE, ACCOUNTKEY, AUTHORIZATION or COOKIE, has the
//   last word PWD, PASS or SIG, or has a last word KEY read as in a name, not
//   PUBLIC KEY (secret_key=, master_key=, ?key=, --password x, "private_key":
//   ..., Authorization: Bearer x, sig=, X-Amz-Signature=);
// - a token starting a word: ghp_, gho_, ghu_, ghs_, ghr_, github_pat_,
//   glpat-, sk-proj- or xoxb- and 8 or more letters, digits, - or _; AKIA and
//   16 capitals or digits; a JWT (eyJ..., three base64url parts); Bearer and 8
//   or more characters; or a PEM private key block;
// - a URL whose user-info holds a password, whatever it holds
//   (postgres://u:2024/pw@h/db, redis://u:123 456@h), or is a token (a prefix
//   above, or 32 or more letters, digits, - and _ with a digit among them).
//   The user-info ends at the last @ before the path; an @ after a / in the
//   user part is in the path (https://host/@alice is kept). A URL with a port
//   and a later @ (https://host:443/@alice) is removed: it cannot be told from
//   postgres://u:2024/pw@h/db, whose password begins with digits;
// - user:password@host without a scheme, the host a name ("_" allowed) or an
//   IPv6 literal ([::1]), the user beginning an item of the value (items are
//   cut at white space, "," and ";") and the password holding anything,
//   separators too (u:pa ss@h); but not a user of digits alone, which is a
//   time (12:30@noon), nor when the item holding the ":" reads as host:port
//   (db:22,deploy@web).
//
// PATH, HOME and LANG pass whatever they hold (their values are not read), and
// everything else passes unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace roz::ai {

// Whether the child's environment loses this variable, by the rules above.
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
