#include "ai/tools/environment_scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roz::ai {
namespace {

struct Case {
  const char* name;
  const char* value;
  bool scrubbed;
};

void expect_table(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(is_scrubbed_variable(c.name, c.value), c.scrubbed) << c.name << "=" << c.value;
}

TEST(EnvironmentScrub, TheNameTableRowByRow) {
  expect_table({
      {"ROZ_BUILD_DIR", "/b", true},
      // Whole names.
      {"github_token", "t", true},
      {"GH_TOKEN", "t", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/c.json", true},
      {"KESTRIX_KEY", "hunter2", true},
      {"kestrix_key", "hunter2", true},
      {"SSH_AUTH_SOCK", "/tmp/agent.1", true},
      {"SSHPASS", "p", true},
      {"KEY", "k", true},
      // Names that hold a part, in one word or spelled by words.
      {"MY_SECRET_PATH", "/s", true},
      {"OPENAI_API_KEY", "k", true},
      {"some_apikey", "k", true},
      {"DB_PASSPHRASE", "p", true},
      {"passphrase_file", "/p", true},
      {"X_PRIVATE_KEY_PATH", "/k", true},
      {"MYSQL_PASSWORD", "p", true},
      {"AWS_ACCESS_KEY_ID", "AKIA", true},
      {"ACCESS_KEY_ID", "AKIA", true},
      {"PGPASSFILE", "/p", true},
      {"DB_PASS_FILE", "/p", true},
      {"AZURE_STORAGE_CONNECTION_STRING", "DefaultEndpointsProtocol=https;AccountName=a", true},
      {"clientSecret", "s", true},
      {"client-secret", "s", true},
      {"CLIENTSECRET", "s", true},
      {"OAUTH_CLIENT_SECRETS", "s", true},
      {"SECRETARY_PASSWORD", "p", true},
      {"SESSIONID", "s", true},
      {"SESSION_ID", "s", true},
      {"sessionId", "s", true},
      {"SESSION_IDS", "s", true},
      {"JSESSIONID", "s", true},
      {"PHPSESSID", "s", true},
      {"MY_APITOKEN", "t", true},
      {"NPM_CONFIG__AUTHTOKEN", "a", true},
      // Words of the name, alone, in the plural, or glued to a word before.
      {"PASS", "p", true},
      {"DB_PASS", "p", true},
      {"DBPASS", "p", true},
      {"db-pass", "p", true},
      {"dbPass", "p", true},
      {"SMTP_PASS", "p", true},
      {"RABBITMQ_DEFAULT_PASS", "p", true},
      {"LDAP_BIND_PW", "p", true},
      {"LDAP_BINDPW", "p", true},
      {"MYSQL_PWD", "p", true},
      {"MYSQLPWD", "p", true},
      {"GITHUB_PAT", "p", true},
      {"GITHUBPAT", "p", true},
      {"GITLAB_PATS", "p", true},
      {"AUTH", "a", true},
      {"NPM_CONFIG__AUTH", "a", true},
      {"BASICAUTH", "u:p", true},
      {"DOCKER_AUTH_CONFIG", "{}", true},
      {"npm_config__authToken", "a", true},
      {"GOOGLE_OAUTH_CLIENT", "c", true},
      {"OAUTH2_CLIENT", "c", true},
      {"OAUTH_METHOD", "c", true},
      {"BEARER", "b", true},
      {"AUTHORIZATION", "Bearer abc", true},
      {"SESSION_COOKIE", "c", true},
      {"COOKIES", "a=b", true},
      {"SLACK_WEBHOOK_URL", "https://hooks.example/x", true},
      {"WEBHOOKS", "https://hooks.example/x", true},
      {"CI_JOB_JWT", "eyJ", true},
      {"SENTRY_DSN", "https://k@o1.ingest.example/1", true},
      {"SENTRYDSN", "https://k@o1.ingest.example/1", true},
      {"TOKEN", "t", true},
      {"TOKENS", "t1,t2", true},
      {"SLACK_TOKEN_V2", "t", true},
      {"accessToken", "t", true},
      {"ACCESSTOKEN", "t", true},
      {"access-token", "t", true},
      {"BOT_TOKENS", "t", true},
      {"TOKEN_FILE", "/t", true},
      // The last word KEY, in any spelling.
      {"ROZ_KEY", "k", true},
      {"ENCRYPTION_KEYS", "k1,k2", true},
      {"encryptionKey", "k", true},
      {"SIGNING-KEY", "k", true},
      {"KEYS", "k", true},
      // What passes.
      {"PATH", "/usr/bin:/bin", false},
      {"HOME", "/root", false},
      {"LANG", "C.UTF-8", false},
      {"PWD", "/work", false},
      {"OLDPWD", "/", false},
      {"KEYBOARD", "us", false},
      {"MONKEY", "1", false},
      {"KEY_PATH", "/k", false},
      {"SORT_KEY", "name", false},
      {"PRIMARY_KEY", "id", false},
      {"PARTITION_KEY", "tenant", false},
      {"CACHE_KEY", "v3", false},
      {"FOREIGN_KEY", "owner_id", false},
      {"PUBLIC_KEY", "ssh-ed25519 AAAA", false},
      {"publicKey", "ssh-ed25519 AAAA", false},
      {"GPG_PUBLIC_KEYS", "/keys", false},
      {"MAX_KEYS", "10", false},
      {"MAX_TOKENS", "4096", false},
      {"OPENAI_MAX_TOKENS", "4096", false},
      {"maxTokens", "4096", false},
      {"MAXTOKENS", "4096", false},
      {"NUM_TOKENS", "512", false},
      {"TOKEN_LIMIT", "100", false},
      {"TOKEN_BUDGET", "100000", false},
      {"TOKENS_PER_MINUTE", "90000", false},
      {"TOKEN_TYPE", "bearer", false},
      {"TOKENIZERS_PARALLELISM", "false", false},
      {"SECRETARY_NAME", "Ann", false},
      {"SECRETARIAT", "x", false},
      {"PW_TEST_HTML_REPORT_OPEN", "never", false},
      {"PWDEBUG", "1", false},
      {"PASS_THROUGH", "1", false},
      {"AUTH_METHOD", "oidc", false},
      {"LDAP_AUTH_MODE", "simple", false},
      {"AUTH_URL", "https://login.example/", false},
      {"BYPASS", "1", false},
      {"COMPASS", "n", false},
      {"GIT_ASKPASS", "/usr/lib/git-core/git-gui--askpass", false},
      {"SESSION_TIMEOUT", "30", false},
      {"SESSION_IDLE", "30", false},
      {"PYTHONPATH", "/lib", false},
      {"GIT_AUTHOR_NAME", "A", false},
      {"COMPAT_LEVEL", "2", false},
      {"XAUTHORITY", "/run/user/0/xauth", false},
  });
}

TEST(EnvironmentScrub, TheValueTableRowByRow) {
  expect_table({
      // Pairs inside the value, any case, spaces and quotes around the sign.
      {"PG_DSN", "host=db password=hunter2", true},
      {"PG_OPTIONS", "host=db password=hunter2", true},
      {"JDBC_URL", "jdbc:postgresql://db/x?user=u&password=p", true},
      {"ODBC", "Driver=x;PWD=p", true},
      {"AZURE_BLOB", "BlobEndpoint=https://a;AccountKey=k", true},
      {"AZURE_SAS", "BlobEndpoint=https://a;SharedAccessSignature=sv", true},
      {"MYSQL_ARGS", "--user=u --password=hunter2", true},
      {"APP_CONFIG", "user = u\nPassword = x", true},
      {"LDAP_ARGS", "-w=x pass=hunter2", true},
      {"GOOGLE_CLOUD_KEYFILE_JSON",
       R"({"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----"})", true},
      {"SETTINGS_JSON", R"({"user":"u","password":"p"})", true},
      {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=abc123,x-source=ci", true},
      {"EXTRA_HEADERS", "Authorization: Bearer abc", true},
      {"EXTRA_HEADERS", "X-Api-Key: abc", true},
      {"CALLBACK", "https://app.example/cb?client_secret=s", true},
      {"DOWNLOAD_URL", "https://acct.blob.core.windows.net/c/f?sv=2022-11-02&sig=abc%3D", true},
      {"ARTIFACT_URL", "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=abc", true},
      {"SHARE_URL", "https://h/x?access_token=t", true},
      // URLs with a password, the password holding "/", "#", "?" or a space.
      {"DATABASE_URL", "postgres://u:pw@host/db", true},
      {"DATABASE_URL", "postgres://u:p/w@h/db", true},
      {"DATABASE_URL", "postgres://u:pa#ss@h/db", true},
      {"DATABASE_URL", "mysql://u:pa?ss@h/db", true},
      {"CACHE_URL", "redis://u:pa ss@h", true},
      {"CACHE_URL", "redis://u:1234@h:6379", true},
      // Digits first do not make the password a port: what follows the ":"
      // of the user-info is a password, whatever it holds.
      {"DATABASE_URL", "postgres://u:2024/pw@h/db", true},
      {"DATABASE_URL", "postgres://u:12#ab@h/db", true},
      {"DATABASE_URL", "mysql://u:12?ab@h/db", true},
      {"CACHE_URL", "redis://u:123 456@h", true},
      {"PROFILE_URL", "https://mastodon.social:443/@alice", true},
      {"NOTE", "see http://localhost:8080 or mail a@b.example", true},
      // The user-info ends at the last "@" ahead of the path.
      {"DATABASE_URL", "postgres://u@x:pw@h/db?opt=a@b", true},
      {"http_proxy", "http://u:pw@proxy:3128", true},
      {"NO_PROXY", "localhost,https://a:b@c", true},
      {"REPO", "git+ssh://:pw@host/x", true},
      {"LINK", "see https://example.com/p?next=https://u:p@h/x", true},
      {"LOOPBACK", "http://u:p@[::1]:8080/", true},
      // A token as the URL's user.
      {"REPO_URL", "https://ghp_x@github.com/o/r.git", true},
      {"REPO_URL", "https://glpat-abc@gitlab.com/o/r.git", true},
      {"REPO_URL", "https://0123456789abcdef0123456789abcdef@h/r", true},
      // user:password@host without a scheme.
      {"ALL_PROXY", "u:hunter2@proxy:8080", true},
      {"UPSTREAMS", "a.example, u:p@b.example/x", true},
      // What passes.
      {"https_proxy", "http://proxy:3128", false},
      {"GIT_REMOTE", "ssh://git@github.com/x.git", false},
      {"GIT_REMOTE", "git@github.com:org/repo.git", false},
      {"REPO_URL", "https://alice@bitbucket.org/alice/r.git", false},
      {"PROFILE_URL", "https://mastodon.social/@alice", false},
      {"NOTE", "see https://example.com or mail a@b.example", false},
      {"REPO_URL", "https://alice@bitbucket.org/o/r.git?ref=a:b@c", false},
      {"NOTE", "see http://host/a:b@c", false},
      {"LOOPBACK", "http://[::1]:8080/x@y", false},
      {"ODD", "://u:p@h", false},
      {"SHELL_CD", "cd $OLDPWD=x", false},
      {"CONTACT", "mailto:bob@example.com", false},
      {"SSH_TARGET", "deploy@host:22", false},
      {"MYSQL_ARGS", "--user=u --host=h", false},
      {"MAKEFLAGS", "-j8 --jobserver-auth=3,4", false},
      {"OPENAI_ARGS", "max_tokens=100 token_type=x", false},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x-source=ci", false},
      {"GOOGLE_CLOUD_KEYFILE_JSON", R"({"type": "service_account", "project_id": "p"})", false},
      {"LS_COLORS", "rs=0:di=01;34:ln=01;36:*.tar=01;31", false},
      {"HINT", "Password policy: 12 characters", false},
  });
}

TEST(EnvironmentScrub, TheEnvironmentKeepsWhatPassesInOrder) {
  char a[] = "PATH=/bin";
  char b[] = "kestrix_key=x";
  char c[] = "HOME=/root";
  char d[] = "github_token=t";
  char e[] = "ALL_PROXY=socks5://u:p@h:1080";
  char f[] = "NUM_TOKENS=5";
  char g[] = "BARE";
  char* env[] = {a, b, c, d, e, f, g, nullptr};
  EXPECT_EQ(scrubbed_environment(env), (std::vector<std::string>{"PATH=/bin", "HOME=/root", "NUM_TOKENS=5", "BARE"}));
}

}  // namespace
}  // namespace roz::ai
