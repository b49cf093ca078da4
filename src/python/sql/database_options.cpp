#include "python/sql/database_options.h"

#include <array>
#include <string>
#include <utility>

#include "crypto/kdf.h"
#include "python/binding/arguments.h"
#include "python/binding/repr_text.h"
#include "sql/types/ascii_text.h"

namespace roz::python {
namespace {

template <typename Code, std::size_t N>
PyResult<std::optional<Code>> choose(const std::optional<std::string>& given,
                                     const std::array<std::pair<const char*, Code>, N>& accepted, const char* option,
                                     const char* listing) {
  if (!given) return std::optional<Code>{};
  const std::string lowered = sql::ascii_lower(*given);
  for (const auto& [name, code] : accepted) {
    if (lowered == name) return std::optional<Code>(code);
  }
  // Escaped, so that a control character in the name (a NUL) shows as typed.
  std::string message = std::string("unknown ") + option + " ";
  append_quoted(message, lowered, '\'');
  return fail(PyFailure::value_error(message + " (" + listing + ")"));
}

PyResult<std::optional<std::string>> optional_text(const BoundArgs& a, std::size_t i, const char* name) {
  if (!a.present(i)) return std::optional<std::string>{};
  auto text = noted(to_string(a[i]), name);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

PyResult<PyRef> options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"DatabaseOptions.__new__()",
                                   {},
                                   {{"secure_delete"},
                                    {"cache_size"},
                                    {"sync_mode"},
                                    {"kdf"},
                                    {"pbkdf2_iterations"},
                                    {"argon2_profile"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  DatabaseOptionsValue v;
  if ((*a)[0] != nullptr) {
    auto b = noted(to_bool((*a)[0]), "secure_delete");
    if (!b) return fail(std::move(b.error()));
    v.secure_delete = *b;
  }
  if (a->present(1)) {
    auto n = noted(to_u64((*a)[1]), "cache_size");
    if (!n) return fail(std::move(n.error()));
    // Refused here rather than at `connect`, where the builder's refusal
    // would read as a failure of the file.
    if (*n == 0) return fail(PyFailure::value_error("cache_size must be at least 1 page"));
    v.cache_size = *n;
  }
  auto sync_mode = optional_text(*a, 2, "sync_mode");
  if (!sync_mode) return fail(std::move(sync_mode.error()));
  auto kdf = optional_text(*a, 3, "kdf");
  if (!kdf) return fail(std::move(kdf.error()));
  if (a->present(4)) {
    auto n = noted(to_u32((*a)[4]), "pbkdf2_iterations");
    if (!n) return fail(std::move(n.error()));
    using crypto::kdf::kPbkdf2MaxIterations;
    using crypto::kdf::kPbkdf2MinIterations;
    if (*n < kPbkdf2MinIterations || *n > kPbkdf2MaxIterations) {
      return fail(PyFailure::value_error("pbkdf2_iterations must be from " + std::to_string(kPbkdf2MinIterations) +
                                         " to " + std::to_string(kPbkdf2MaxIterations) + ", not " +
                                         std::to_string(*n)));
    }
    v.pbkdf2_iterations = *n;
  }
  auto profile = optional_text(*a, 5, "argon2_profile");
  if (!profile) return fail(std::move(profile.error()));

  using core::Argon2Profile;
  using core::KdfKind;
  using core::SyncMode;
  static constexpr std::array<std::pair<const char*, SyncMode>, 3> kSyncModes = {
      {{"full", SyncMode::Full}, {"normal", SyncMode::Normal}, {"off", SyncMode::Off}}};
  static constexpr std::array<std::pair<const char*, KdfKind>, 3> kKdfs = {{{"argon2id", KdfKind::Argon2id},
                                                                            {"pbkdf2", KdfKind::Pbkdf2HmacSha256},
                                                                            {"pbkdf2hmacsha256", KdfKind::Pbkdf2HmacSha256}}};
  static constexpr std::array<std::pair<const char*, Argon2Profile>, 3> kProfiles = {
      {{"iot", Argon2Profile::Iot}, {"desktop", Argon2Profile::Desktop}, {"server", Argon2Profile::Server}}};
  auto s = choose(*sync_mode, kSyncModes, "sync_mode", "full|normal|off");
  if (!s) return fail(std::move(s.error()));
  auto k = choose(*kdf, kKdfs, "kdf", "argon2id|pbkdf2");
  if (!k) return fail(std::move(k.error()));
  auto p = choose(*profile, kProfiles, "argon2_profile", "iot|desktop|server");
  if (!p) return fail(std::move(p.error()));
  v.sync_mode = *s;
  v.kdf = *k;
  v.argon2_profile = *p;
  return make_instance<DatabaseOptionsValue>(type, v);
}

PyClass the_class({
    .qualified_name = "builtins.DatabaseOptions",
    .doc = "DatabaseOptions(*, secure_delete=False, cache_size=None, sync_mode=None, kdf=None, "
           "pbkdf2_iterations=None, argon2_profile=None)\n--\n\n"
           "Security and durability settings for `connect` (all optional).\n"
           "\n"
           "`sync_mode` (\"full\", \"normal\" or \"off\"), `cache_size` (pages of 8 KiB)\n"
           "and `secure_delete` (bool) apply to the open they are passed to and are\n"
           "not stored. `kdf` (\"argon2id\" or \"pbkdf2\"), `pbkdf2_iterations` and\n"
           "`argon2_profile` (\"iot\", \"desktop\" or \"server\") choose how a new file's\n"
           "key is derived from its passphrase; an open of an existing file reads\n"
           "them from its key file.\n"
           "\n"
           "`cache_size` must be at least 1 and `pbkdf2_iterations` from 600000 to\n"
           "10000000 (checked whichever `kdf` is chosen).\n"
           "\n"
           "Raises ValueError for an unknown name, a `cache_size` of 0 (\"cache_size\n"
           "must be at least 1 page\") or a `pbkdf2_iterations` outside its range\n"
           "(\"pbkdf2_iterations must be from 600000 to 10000000, not 0\"), TypeError\n"
           "for a value of the wrong type, OverflowError for a negative count or one\n"
           "past 64 bits (`cache_size`) or 32 bits (`pbkdf2_iterations`).",
    .basicsize = sizeof(Instance<DatabaseOptionsValue>),
    .dealloc = dealloc_entry<&release_instance<DatabaseOptionsValue>>,
    .constructor = new_entry<&options_new>,
});

}  // namespace

void DatabaseOptionsValue::apply(core::DatabaseBuilder& builder) const {
  builder.secure_delete = secure_delete;
  if (cache_size) builder.cache_size = *cache_size;
  if (sync_mode) builder.sync_mode = *sync_mode;
  if (kdf) builder.kdf = *kdf;
  if (pbkdf2_iterations) builder.pbkdf2_iterations = *pbkdf2_iterations;
  if (argon2_profile) builder.argon2_profile = *argon2_profile;
}

PyClass& database_options_class() { return the_class; }

}  // namespace roz::python
