#include "python/sql/connect.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/file_system.h"
#include "platform/blake3.h"
#include "platform/opener_process.h"
#include "platform/per_thread.h"
#include "platform/random.h"
#include "platform/secret.h"
#include "python/binding/arguments.h"
#include "python/binding/gil.h"
#include "python/errors/error_mapping.h"
#include "python/sql/database.h"
#include "python/sql/database_options.h"

namespace roz::python {
namespace {

using platform::Blake3Digest;

struct RegistryEntry {
  std::weak_ptr<core::Database> database;
  std::weak_ptr<ConnectionToken> connection_token;
  std::weak_ptr<mem::Memory> memory_engine;
  unsigned long long owner_thread = 0;
  Blake3Digest key_file_digest{};
  Blake3Digest passphrase_digest{};
};

struct Registry {
  // The process whose open files the entries name.
  const platform::OpenerProcess process;
  std::mutex mu;
  std::unordered_map<std::string, RegistryEntry> entries;
  std::optional<platform::SecretKey> digest_key;  // drawn on first use
};

// A forked child inherits its parent's registry: entries naming databases
// it must not use (it holds their copies, not their locks), and a mutex a
// thread it does not have may have held. It starts a registry of its own,
// so that a `connect` there opens the file itself and meets the lock; the
// parent's is left behind untouched.
Registry& registry() {
  static std::atomic<Registry*> current{new Registry};  // each lives as long as its process
  Registry* r = current.load();
  while (!r->process.current()) {
    auto* mine = new Registry;
    if (current.compare_exchange_strong(r, mine)) return *mine;
    delete mine;
  }
  return *r;
}

// The calling thread's handles by canonical path; touched only under the
// registry mutex.
std::unordered_map<std::string, std::weak_ptr<DatabaseHandle>>& thread_handles() {
  thread_local constinit platform::PerThread<std::unordered_map<std::string, std::weak_ptr<DatabaseHandle>>> handles;
  return handles.get();
}

// A refusal made here, raised once the interpreter lock is held again.
struct Refusal {
  ErrorClass cls;
  std::string message;
};
using ConnectError = std::variant<io::StorageError, sql::SqlError, Refusal>;
using Opened = std::pair<unsigned long long, std::shared_ptr<DatabaseHandle>>;

std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

std::expected<Blake3Digest, io::StorageError> key_file_digest_of(core::Database& db) {
  core::FileSystem& fs = core::FileSystem::posix();
  auto fd = fs.open_regular(db.key_file_path(), false);
  if (!fd) return std::unexpected(io::StorageError::io(fd.error()));
  auto size = fs.size(fd->get());
  if (!size) return std::unexpected(io::StorageError::io(size.error()));
  std::vector<std::uint8_t> bytes(*size);
  if (auto r = fs.read_exact_at(fd->get(), 0, bytes); !r) return std::unexpected(io::StorageError::io(r.error()));
  return platform::Blake3Hasher().update(bytes).finalize();
}

Blake3Digest passphrase_digest_of(Registry& r, std::span<const std::uint8_t> passphrase) {
  if (!r.digest_key) {
    std::array<std::uint8_t, 32> fresh{};
    platform::random_bytes(fresh);
    r.digest_key.emplace(fresh);
    platform::secure_wipe(fresh);
  }
  return platform::Blake3Hasher::keyed(r.digest_key->bytes()).update(passphrase).finalize();
}

void remove_stale(Registry& r) {
  std::erase_if(r.entries, [](const auto& item) { return item.second.database.expired(); });
  std::erase_if(thread_handles(), [](const auto& item) { return item.second.expired(); });
}

// A connection's busy timeout when `connect` is given none.
constexpr double kDefaultBusyTimeout = 5.0;

std::expected<std::shared_ptr<DatabaseHandle>, ConnectError> open_connection(std::shared_ptr<core::Database> db,
                                                                             std::optional<double> busy_timeout) {
  auto session = open_sql_session(db);
  if (!session) return std::unexpected(ConnectError(session.error()));
  (*session)->set_busy_timeout(busy_timeout.value_or(kDefaultBusyTimeout));
  auto handle = std::make_shared<DatabaseHandle>();
  handle->database = std::move(db);
  handle->session = std::move(*session);
  return handle;
}

// A later connect of this thread to the file shares its connection, and
// with it the busy timeout; one it gives applies from then on.
std::expected<Opened, ConnectError> make_handle(Registry& r, const std::optional<std::string>& path,
                                                std::shared_ptr<core::Database> db, std::optional<double> busy_timeout) {
  const unsigned long long thread = current_thread_id();
  if (!path) {
    auto handle = open_connection(std::move(db), busy_timeout);
    if (!handle) return std::unexpected(handle.error());
    return Opened{thread, std::move(*handle)};
  }
  auto& mine = thread_handles();
  std::shared_ptr<DatabaseHandle> handle;
  if (auto it = mine.find(*path); it != mine.end()) {
    if (auto live = it->second.lock(); live && live->database == db) handle = std::move(live);
  }
  if (!handle) {
    auto made = open_connection(std::move(db), busy_timeout);
    if (!made) return std::unexpected(made.error());
    handle = std::move(*made);
    mine[*path] = handle;
  } else if (busy_timeout) {
    std::lock_guard lock(handle->connection_lock);
    handle->session->set_busy_timeout(*busy_timeout);
  }
  if (auto it = r.entries.find(*path); it != r.entries.end()) {
    it->second.connection_token = handle->connection_token;
    it->second.owner_thread = thread;
  }
  return Opened{thread, std::move(handle)};
}

struct ConnectArgs {
  std::optional<std::string> path;
  platform::SecretBuffer key;
  std::optional<bool> create;
  bool region_keys = false;
  std::optional<DatabaseOptionsValue> options;
  std::optional<double> busy_timeout;  // seconds
};

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string number_text(double v) {
  std::array<char, 32> buf{};
  const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), written.ptr);
}

// Step 7: the file is open in this process already.
std::expected<Opened, ConnectError> share_open(Registry& r, const ConnectArgs& a, const std::string& canonical_path,
                                               RegistryEntry& entry, std::shared_ptr<core::Database> db) {
  const std::string& shown = *a.path;
  const auto key = std::span<const std::uint8_t>(a.key.data(), a.key.size());
  auto d = key_file_digest_of(*db);
  if (!d) return std::unexpected(ConnectError(d.error()));
  const Blake3Digest p = passphrase_digest_of(r, key);
  const Refusal wrong{ErrorClass::Encryption, "wrong passphrase for " + shown + ", which this process already holds open"};
  if (*d == entry.key_file_digest) {
    if (p != entry.passphrase_digest) return std::unexpected(ConnectError(wrong));
  } else {
    auto ok = db->verify_passphrase(key);
    if (!ok) return std::unexpected(ConnectError(ok.error()));
    if (!*ok) return std::unexpected(ConnectError(wrong));
  }
  entry.key_file_digest = *d;
  entry.passphrase_digest = p;
  if (!entry.connection_token.expired() && entry.owner_thread != current_thread_id()) {
    return std::unexpected(ConnectError(Refusal{
        ErrorClass::Programming,
        shown + " is open on another thread of this process. A connection belongs to the thread that opened it, so "
                "open it once and dispatch work to that thread, or pass a Memory or MemoryMaintenance capability, "
                "which any thread may use."}));
  }
  if (a.create == std::optional<bool>(true)) {
    return std::unexpected(ConnectError(
        Refusal{ErrorClass::Programming, shown + " is already open in this process, so `create=True` cannot be "
                                                 "honoured. Use a different path, or connect without `create`."}));
  }
  const bool open_region_keys = db->key_stores().region_keys_enabled();
  if (a.region_keys != open_region_keys) {
    return std::unexpected(ConnectError(Refusal{
        ErrorClass::Programming,
        shown + " is already open in this process with region_keys=" + bool_text(open_region_keys)}));
  }
  if (a.options) {
    return std::unexpected(ConnectError(
        Refusal{ErrorClass::Programming, shown + " is already open in this process, so `options` cannot be "
                                                 "applied. Pass them on the first connect."}));
  }
  return make_handle(r, canonical_path, std::move(db), a.busy_timeout);
}

core::DatabaseBuilder builder_for(const ConnectArgs& a) {
  core::DatabaseBuilder b;
  b.path = a.path.value_or("");
  // An open waits for the file's lock as a write waits for the writer.
  b.lock_timeout = std::chrono::duration<double>(a.busy_timeout.value_or(kDefaultBusyTimeout));
  b.passphrase(std::span<const std::uint8_t>(a.key.data(), a.key.size()));
  b.region_keys = a.region_keys;
  if (a.options) a.options->apply(b);
  return b;
}

std::expected<Opened, ConnectError> open_or_share(const ConnectArgs& a) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const bool in_memory = !a.path || a.path->empty() || *a.path == ":memory:";
  if (in_memory) {
    auto db = builder_for(a).create_in_memory();
    if (!db) return std::unexpected(ConnectError(db.error()));
    return make_handle(r, std::nullopt, std::move(*db), a.busy_timeout);
  }
  if (auto canonical_path = canonical(*a.path)) {
    if (auto it = r.entries.find(*canonical_path); it != r.entries.end()) {
      if (auto db = it->second.database.lock()) return share_open(r, a, *canonical_path, it->second, std::move(db));
      r.entries.erase(it);
    }
  }
  bool open_existing = a.create == std::optional<bool>(false);
  if (!a.create) {
    struct stat st {};
    open_existing = ::stat(a.path->c_str(), &st) == 0;
  }
  auto opened = open_existing ? builder_for(a).open() : builder_for(a).create();
  if (!opened) return std::unexpected(ConnectError(opened.error()));
  std::shared_ptr<core::Database> db = std::move(*opened);
  const auto canonical_path = canonical(db->path());
  if (!canonical_path) return make_handle(r, std::nullopt, std::move(db), a.busy_timeout);
  remove_stale(r);
  auto d = key_file_digest_of(*db);
  if (!d) return std::unexpected(ConnectError(d.error()));
  RegistryEntry entry;
  entry.database = db;
  entry.owner_thread = current_thread_id();
  entry.key_file_digest = *d;
  entry.passphrase_digest = passphrase_digest_of(r, std::span<const std::uint8_t>(a.key.data(), a.key.size()));
  r.entries[*canonical_path] = std::move(entry);
  return make_handle(r, canonical_path, std::move(db), a.busy_timeout);
}

PyFailure connect_failure(const ConnectError& error) {
  if (const auto* s = std::get_if<io::StorageError>(&error)) return core_error_to_pyerr(*s);
  if (const auto* q = std::get_if<sql::SqlError>(&error)) return sql_error_to_pyerr(*q);
  const auto& refusal = std::get<Refusal>(error);
  return pyerr_from_class(refusal.cls, refusal.message);
}

}  // namespace

PyResult<PyRef> connect_function(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{
      "connect()", {{"path"}}, {{"key", true}, {"create"}, {"region_keys"}, {"options"}, {"busy_timeout"}}};
  auto bound = bind(signature, call);
  if (!bound) return fail(std::move(bound.error()));
  const BoundArgs& b = *bound;
  ConnectArgs a;
  if (b.present(0)) {
    auto path = noted(to_path(b[0]), "path");
    if (!path) return fail(std::move(path.error()));
    a.path = std::move(*path);
  }
  auto key = noted(to_secret(b[1]), "key");
  if (!key) return fail(std::move(key.error()));
  a.key = std::move(*key);
  if (b.present(2)) {
    auto create = noted(to_bool(b[2]), "create");
    if (!create) return fail(std::move(create.error()));
    a.create = *create;
  }
  if (b[3] != nullptr) {
    auto region_keys = noted(to_bool(b[3]), "region_keys");
    if (!region_keys) return fail(std::move(region_keys.error()));
    a.region_keys = *region_keys;
  }
  std::optional<BorrowFlag::Shared> options_hold;
  if (b.present(4)) {
    PyObject* options = b[4];
    if (!database_options_class().is_instance(options)) {
      return fail(not_an_instance(options, "DatabaseOptions").with_note("while processing 'options'"));
    }
    auto shared = instance_of<DatabaseOptionsValue>(options)->borrow.shared();
    if (!shared) return fail(std::move(shared.error()).with_note("while processing 'options'"));
    options_hold.emplace(std::move(*shared));
    a.options = value_of<DatabaseOptionsValue>(options);
  }
  if (b.present(5)) {
    auto seconds = noted(to_f64(b[5]), "busy_timeout");
    if (!seconds) return fail(std::move(seconds.error()));
    if (!std::isfinite(*seconds) || *seconds < 0.0) {
      return fail(PyFailure::value_error("busy_timeout must be a non-negative finite number of seconds, not " +
                                         number_text(*seconds)));
    }
    a.busy_timeout = *seconds;
  }
  auto opened = without_lock([&] { return open_or_share(a); });
  if (!opened) return fail(connect_failure(opened.error()));
  return make_database(opened->first, std::move(opened->second));
}

namespace {

// The entry of the database's file while it names this very database.
RegistryEntry* entry_of(Registry& r, const core::Database& database) {
  if (database.path().empty()) return nullptr;
  auto path = canonical(database.path());
  if (!path) return nullptr;
  auto it = r.entries.find(*path);
  if (it == r.entries.end()) return nullptr;
  auto live = it->second.database.lock();
  return live.get() == &database ? &it->second : nullptr;
}

}  // namespace

std::shared_ptr<mem::Memory> recorded_memory_engine(const core::Database& database) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  RegistryEntry* entry = entry_of(r, database);
  return entry != nullptr ? entry->memory_engine.lock() : nullptr;
}

std::shared_ptr<mem::Memory> record_memory_engine(const core::Database& database, std::shared_ptr<mem::Memory> engine) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  RegistryEntry* entry = entry_of(r, database);
  if (entry == nullptr) return engine;
  if (auto recorded = entry->memory_engine.lock()) return recorded;
  entry->memory_engine = engine;
  return engine;
}

}  // namespace roz::python
