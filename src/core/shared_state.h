// SharedStateRegistry: per-database objects that several connections and
// engines over one open database must share (caches, deferred work lists),
// found by a namespaced string key such as "kestrix-sql:internal:...:v1".
//
// The registry owns one reference to each object; users get their own.
// Each key holds one object of one type for the life of the database; the
// first user of a key creates it, and asking for it as another type is a
// programming error. Guarded by one mutex; the objects guard themselves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/fatal.h"

namespace roz::core {

class SharedStateRegistry {
 public:
  // The object under `key`, created by `make` when there is none yet.
  template <typename T>
  std::shared_ptr<T> get_or_create(std::string_view key, const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      std::shared_ptr<T> made = make();
      entries_.emplace(std::string(key), Entry{made, std::type_index(typeid(T))});
      return made;
    }
    platform::check(it->second.type == std::type_index(typeid(T)),
                    "SharedStateRegistry::get_or_create: key should keep one type");
    return std::static_pointer_cast<T>(it->second.object);
  }

  // The object under `key`, or null.
  template <typename T>
  std::shared_ptr<T> find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    platform::check(it->second.type == std::type_index(typeid(T)),
                    "SharedStateRegistry::find: key should keep one type");
    return std::static_pointer_cast<T>(it->second.object);
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index type;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace roz::core
