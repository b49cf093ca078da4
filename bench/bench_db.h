// Databases for the benchmark programs: a file-backed transaction manager
// under fixed keys, created fresh at a path or opened again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "crypto/page_cipher.h"
#include "io/mmap_io.h"
#include "platform/file.h"
#include "txn/manager.h"

namespace roz::bench {

// The directory of a benchmark's files: `leaf` under ROZ_BENCH_DIR, else
// under $TMPDIR, else under /tmp; created when missing.
inline std::string bench_directory(const char* leaf) {
  const char* base = std::getenv("ROZ_BENCH_DIR");
  if (base == nullptr) base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/" + leaf;
  std::filesystem::create_directories(dir);
  return dir;
}

// Removes every file of `dir` whose name starts with `stem`: a database's
// file and its side files, before a fresh one is made there.
inline void remove_files_of(const std::string& dir, const std::string& stem) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(stem)) std::filesystem::remove_all(entry.path());
  }
}

// A count from the environment, else the fallback.
// A field of /proc/self/status in KiB; -1 when it is absent.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Wall-clock seconds of one run.
inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] inline void fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

struct Keys {
  std::array<std::uint8_t, 32> data_key{};
  std::array<std::uint8_t, 32> mac_key{};
  Keys() {
    for (std::size_t i = 0; i < 32; ++i) {
      data_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      mac_key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
  }
};

inline std::unique_ptr<io::MmapIo> open_io(const char* program, const std::string& path, bool fresh) {
  platform::OpenOptions options;
  options.write = true;
  options.create = fresh;
  options.truncate = fresh;
  auto fd = platform::open_file(path, options);
  if (!fd) fail(program, "open " + path);
  auto io = io::MmapIo::open(std::move(*fd));
  if (!io) fail(program, io.error().message());
  return std::move(*io);
}

inline std::shared_ptr<txn::TxnManager> create_manager(const char* program, const std::string& path,
                                                       txn::SyncMode mode, std::size_t cache_pages) {
  const Keys k;
  const auto check = crypto::keys::key_check_value(k.mac_key, k.data_key);
  auto m = txn::TxnManager::create(open_io(program, path, true), k.data_key, k.mac_key, 1, 99, check, cache_pages,
                                   mode);
  if (!m) fail(program, m.error().message());
  return *m;
}

// The same database opened again, as a later process would.
inline std::shared_ptr<txn::TxnManager> open_manager(const char* program, const std::string& path,
                                                     txn::SyncMode mode, std::size_t cache_pages) {
  const Keys k;
  auto m = txn::TxnManager::open(open_io(program, path, false), k.data_key, k.mac_key, 1, cache_pages, mode, false);
  if (!m) fail(program, m.error().message());
  return *m;
}

}  // namespace roz::bench
