// SharedStateRegistry: per-database objects that several connections and
// engines over one open database must share (caches, deferred work lists,
// commit bookkeeping), found by a namespaced string key such as
// "kestrix-sql:internal:...:v1".
//
// The registry owns one reference to each object; users get their own.
// Every lookup names the type it expects: an entry of another type counts as
// absent (and is replaced by the next insert under its key), so no stored
// object is ever used as the wrong type. Guarded by one mutex; the objects
// guard themselves. Work that must see several entries consistently holds a
// `Locked` view for its duration.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace roz::core {

class SharedStateRegistry {
  struct Entry {
    std::shared_ptr<const void> object;
    std::type_index type;
  };
  using Map = std::map<std::string, Entry, std::less<>>;

 public:
  // The registry with its mutex held, for as long as the view lives.
  class Locked {
   public:
    // The object under `key` when it has type T, else null.
    template <typename T>
    std::shared_ptr<T> find(std::string_view key) const {
      auto it = entries_->find(key);
      if (it == entries_->end() || it->second.type != std::type_index(typeid(T))) return nullptr;
      return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(it->second.object));
    }
    // Stores `object` under `key`, releasing what was there.
    template <typename T>
    void put(std::string_view key, std::shared_ptr<T> object) {
      Entry entry{std::move(object), std::type_index(typeid(T))};
      if (auto it = entries_->find(key); it != entries_->end()) {
        it->second = std::move(entry);
      } else {
        entries_->emplace(std::string(key), std::move(entry));
      }
    }
    bool erase(std::string_view key) {
      auto it = entries_->find(key);
      if (it == entries_->end()) return false;
      entries_->erase(it);
      return true;
    }
    // Removes every entry whose key begins with `prefix`, whatever its type.
    std::size_t erase_prefix(std::string_view prefix) {
      std::size_t removed = 0;
      auto it = entries_->lower_bound(prefix);
      while (it != entries_->end() && std::string_view(it->first).starts_with(prefix)) {
        it = entries_->erase(it);
        ++removed;
      }
      return removed;
    }
    // Calls `visit(key, object)` for each entry of type T under `prefix`, in
    // key order, until it returns false.
    template <typename T, typename F>
    void for_each_prefix(std::string_view prefix, F&& visit) const {
      for (auto it = entries_->lower_bound(prefix);
           it != entries_->end() && std::string_view(it->first).starts_with(prefix); ++it) {
        if (it->second.type != std::type_index(typeid(T))) continue;
        if (!visit(std::string_view(it->first), *static_cast<const T*>(it->second.object.get()))) return;
      }
    }
    // The number of references to the object under `key` (the registry's
    // own included); 0 when the key is absent.
    long use_count(std::string_view key) const {
      auto it = entries_->find(key);
      return it == entries_->end() ? 0 : it->second.object.use_count();
    }

   private:
    friend class SharedStateRegistry;
    Locked(std::unique_lock<std::mutex> lock, Map* entries) : lock_(std::move(lock)), entries_(entries) {}
    std::unique_lock<std::mutex> lock_;
    Map* entries_;
  };

  Locked lock() { return Locked(std::unique_lock(mu_), &entries_); }
  // The view when the mutex is free now; nothing when another thread holds it.
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), &entries_);
  }

  // The object of type T under `key`, created by `make` when there is none
  // (an entry of another type is replaced).
  template <typename T>
  std::shared_ptr<T> get_or_create(std::string_view key, const std::function<std::shared_ptr<T>()>& make) {
    Locked view = lock();
    if (auto found = view.find<T>(key)) return found;
    std::shared_ptr<T> made = make();
    view.put(key, made);
    return made;
  }

  // The object of type T under `key`, or null.
  template <typename T>
  std::shared_ptr<T> find(std::string_view key) {
    return lock().find<T>(key);
  }

 private:
  std::mutex mu_;
  Map entries_;
};

}  // namespace roz::core
