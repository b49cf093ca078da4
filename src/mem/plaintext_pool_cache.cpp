#include "mem/plaintext_pool_cache.h"

#include <algorithm>
#include <limits>

#include "mem/id_pages.h"
#include "mem/recall_query.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"
#include "mem/streamed_read.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;

constexpr std::string_view kEdgesTable = "memory_edges";
constexpr std::size_t kRebuildPage = 512;
// Changed `supersedes` edges read one by one; more, and they are read all.
constexpr std::size_t kEdgeRereads = 64;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

bool is_supersedes_key(std::span<const Value> key) {
  return key.size() == 3 && key[0].kind() == sql::ValueKind::Integer && key[1].kind() == sql::ValueKind::Integer &&
         key[2].kind() == sql::ValueKind::Text && key[2].as_text() == "supersedes";
}

std::string cache_key(std::int64_t region_id) { return format_text("kestrix-mem:plaintext-pool:v1:{}", region_id); }

}  // namespace

std::shared_ptr<PlaintextPoolCache> PlaintextPoolCache::of(core::Database& database, const RegionHandle& handle) {
  return database.shared_state().get_or_create<PlaintextPoolCache>(cache_key(handle.region_id),
                                                                   [] { return std::make_shared<PlaintextPoolCache>(); });
}

void PlaintextPoolCache::drop(core::Database& database, std::int64_t region_id) {
  database.shared_state().lock().erase(cache_key(region_id));
}

PlaintextPoolCache::~PlaintextPoolCache() { clear(); }

void PlaintextPoolCache::clear() {
  atoms_.clear();
  supersedes_into_.clear();
  token_ids_.clear();
  for (std::string& text : token_texts_) wipe_string(text);
  token_texts_.clear();
  token_refs_.clear();
  free_tokens_.clear();
  bytes_ = 0;
  built_ = false;
}

void PlaintextPoolCache::forget() {
  std::lock_guard lock(mu_);
  clear();
}

std::optional<std::uint64_t> PlaintextPoolCache::generation() const {
  std::lock_guard lock(mu_);
  return built_ ? std::optional<std::uint64_t>(generation_) : std::nullopt;
}

std::uint64_t PlaintextPoolCache::rebuilds() const {
  std::lock_guard lock(mu_);
  return rebuilds_;
}

std::size_t PlaintextPoolCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t PlaintextPoolCache::words() const {
  std::lock_guard lock(mu_);
  return token_ids_.size();
}

bool PlaintextPoolCache::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void PlaintextPoolCache::limit_bytes(std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  max_bytes_ = max_bytes;
}

std::size_t PlaintextPoolCache::word_bytes(std::string_view word) {
  // The text and its deque slot, the map node and its bucket, the count.
  return sizeof(std::string) + word.size() + 64;
}

std::size_t PlaintextPoolCache::atom_bytes(const Atom& atom) {
  // The map node and its bookkeeping beside the atom's own arrays.
  return sizeof(Atom) + 48 + atom.vector.capacity() * sizeof(float) +
         atom.tokens.capacity() * sizeof(std::pair<std::uint32_t, std::uint32_t>);
}

std::uint32_t PlaintextPoolCache::token_of(std::string_view token) {
  if (const auto found = token_ids_.find(token); found != token_ids_.end()) return found->second;
  std::uint32_t id = 0;
  if (free_tokens_.empty()) {
    id = static_cast<std::uint32_t>(token_texts_.size());
    token_texts_.emplace_back(token);
    token_refs_.push_back(0);
  } else {
    id = free_tokens_.back();
    free_tokens_.pop_back();
    token_texts_[id].assign(token);
  }
  token_ids_.emplace(token_texts_[id], id);
  bytes_ += word_bytes(token);
  return id;
}

void PlaintextPoolCache::release_tokens(const Atom& atom) {
  for (const auto& [t, count] : atom.tokens) {
    if (--token_refs_[t] != 0) continue;
    std::string& text = token_texts_[t];
    token_ids_.erase(std::string_view(text));
    bytes_ -= word_bytes(text);
    wipe_string(text);
    std::string().swap(text);
    free_tokens_.push_back(t);
  }
}

void PlaintextPoolCache::drop_atom(std::int64_t id) {
  const auto found = atoms_.find(id);
  if (found == atoms_.end()) return;
  bytes_ -= atom_bytes(found->second);
  release_tokens(found->second);
  atoms_.erase(found);
}

Status PlaintextPoolCache::take_row(const RegionHandle& handle, const sql::Row& row) {
  auto id = decode_stored_integer(row.at(0));
  if (!id) return std::unexpected(std::move(id.error()));
  drop_atom(*id);
  auto region = decode_stored_integer(row.at(1));
  if (!region) return std::unexpected(std::move(region.error()));
  if (*region != handle.region_id) return {};
  Atom atom;
  auto importance = decode_stored_f32(row.at(2));
  if (!importance) return std::unexpected(std::move(importance.error()));
  atom.importance = *importance;
  auto created = decode_stored_timestamp(row.at(3));
  if (!created) return std::unexpected(std::move(created.error()));
  atom.created_at = *created;
  auto expires = decode_nullable_timestamp(row.at(4));
  if (!expires) return std::unexpected(std::move(expires.error()));
  atom.expires_at = *expires;
  if (row.at(5).kind() != sql::ValueKind::Vector) {
    return std::unexpected(MemoryError::invalid("stored embedding has unexpected type: " + value_debug(row.at(5))));
  }
  const std::span<const float> vector = row.at(5).as_vector();
  atom.vector.assign(vector.begin(), vector.end());
  if (!row.at(6).is_null()) {
    auto text = decode_stored_text_ref(row.at(6));
    if (!text) return std::unexpected(MemoryError::invalid("stored text has unexpected type: " + value_debug(row.at(6))));
    std::vector<std::string> tokens = keyword_tokens(*text);
    atom.length = tokens.size();
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens.size());
    for (std::string& token : tokens) {
      ids.push_back(token_of(token));
      wipe_string(token);
    }
    std::sort(ids.begin(), ids.end());
    for (const std::uint32_t t : ids) {
      if (!atom.tokens.empty() && atom.tokens.back().first == t) {
        ++atom.tokens.back().second;
      } else {
        atom.tokens.emplace_back(t, 1);
      }
    }
    atom.tokens.shrink_to_fit();
    for (const auto& [t, count] : atom.tokens) ++token_refs_[t];
  }
  bytes_ += atom_bytes(atom);
  atoms_.emplace(*id, std::move(atom));
  if (bytes_ > max_bytes_) refused_ = true;
  return {};
}

Status PlaintextPoolCache::rebuild(sql::Connection& connection, const RegionHandle& handle,
                                   const buffer::SharedCancelToken& token) {
  clear();
  ++rebuilds_;
  // From the next commit on, the record names what it changes.
  for (const std::string_view table : {std::string_view(handle.atom_table), kEdgesTable}) {
    if (auto watched = connection.watch_row_changes(table); !watched) {
      return std::unexpected(MemoryError::from_sql(std::move(watched.error())));
    }
  }
  const StreamedRead streamed;
  const std::string statement =
      format_text("SELECT id, region_id, score, created_at, expires_at, embedding, text_content FROM {} WHERE id > $1 "
                  "ORDER BY id LIMIT {}",
                  handle.atom_table, kRebuildPage);
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  while (true) {
    if (buffer::is_cancelled(token)) return interrupted();
    const Value parameters[] = {Value::integer(after)};
    auto rows = run_query(connection, statement, parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& row : rows->rows) {
      if (auto taken = take_row(handle, row); !taken) return taken;
      if (refused_) return {};
    }
    if (rows->rows.size() < kRebuildPage) break;
    auto last = decode_stored_integer(rows->rows.back().at(0));
    if (!last) return std::unexpected(std::move(last.error()));
    after = *last;
  }
  return read_all_edges(connection, token);
}

Status PlaintextPoolCache::read_all_edges(sql::Connection& connection, const buffer::SharedCancelToken& token) {
  supersedes_into_.clear();
  const StreamedRead streamed;
  auto edges = run_query(connection, "SELECT dst_id, src_id FROM memory_edges WHERE kind = 'supersedes'");
  if (!edges) return std::unexpected(std::move(edges.error()));
  for (const sql::Row& row : edges->rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto dst = decode_stored_integer(row.at(0));
    if (!dst) return std::unexpected(std::move(dst.error()));
    auto src = decode_stored_integer(row.at(1));
    if (!src) return std::unexpected(std::move(src.error()));
    supersedes_into_[*dst].push_back(*src);
  }
  return {};
}

Status PlaintextPoolCache::reread_atoms(sql::Connection& connection, const RegionHandle& handle,
                                        std::vector<std::int64_t> ids, const buffer::SharedCancelToken& token) {
  const StreamedRead streamed;
  for (std::size_t first = 0; first < ids.size(); first += kIdPage) {
    if (buffer::is_cancelled(token)) return interrupted();
    const std::size_t n = std::min(kIdPage, ids.size() - first);
    const std::size_t size = id_page_size(n);
    const std::span<const std::int64_t> page = std::span(ids).subspan(first, n);
    // What the snapshot no longer holds goes; what it holds is read again.
    for (const std::int64_t id : page) drop_atom(id);
    auto rows = run_query(connection,
                          format_text("SELECT id, region_id, score, created_at, expires_at, embedding, text_content "
                                      "FROM {} WHERE id IN ({})",
                                      handle.atom_table, id_placeholders(1, size)),
                          id_page_parameters(page, size));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& row : rows->rows) {
      if (auto taken = take_row(handle, row); !taken) return taken;
      if (refused_) return {};
    }
  }
  return {};
}

Status PlaintextPoolCache::reread_edges(sql::Connection& connection, std::span<const std::vector<Value>> keys,
                                        const buffer::SharedCancelToken& token) {
  std::vector<std::pair<std::int64_t, std::int64_t>> changed;  // (source, superseded)
  for (const std::vector<Value>& key : keys) {
    if (is_supersedes_key(key)) changed.emplace_back(key[0].as_integer(), key[1].as_integer());
  }
  if (changed.size() > kEdgeRereads) return read_all_edges(connection, token);
  for (const auto& [src, dst] : changed) {
    if (buffer::is_cancelled(token)) return interrupted();
    const Value parameters[] = {Value::integer(src), Value::integer(dst)};
    auto rows = run_query(connection,
                          "SELECT src_id FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'supersedes'",
                          parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::int64_t>& sources = supersedes_into_[dst];
    std::erase(sources, src);
    if (!rows->rows.empty()) sources.push_back(src);
    if (sources.empty()) supersedes_into_.erase(dst);
  }
  return {};
}

Result<bool> PlaintextPoolCache::may_retry(sql::Connection& connection, const RegionHandle& handle,
                                          const sql::Connection::RowChanges& changed) {
  if (changed.generation <= refused_seen_) return false;
  // Where the record cannot tell, the region may have changed whole.
  refused_changes_ += changed.keys ? changed.keys->size() : refused_count_;
  refused_seen_ = changed.generation;
  // Counting costs a pass over the region's rows: only after changes
  // enough to matter, so the count's cost stays a share of theirs.
  if (refused_changes_ < std::max(kIdPage, refused_count_ / 8)) return false;
  refused_changes_ = 0;
  const Value parameters[] = {Value::integer(handle.region_id)};
  auto rows = run_query(connection, format_text("SELECT COUNT(*) FROM {} WHERE region_id = $1", handle.atom_table),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.size() != 1) return false;
  auto count = decode_stored_integer(rows->rows.front().at(0));
  if (!count) return std::unexpected(std::move(count.error()));
  refused_count_ = static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
  return refused_count_ * refused_atom_bytes_ <= max_bytes_ / 4 * 3;
}

Result<std::optional<PlaintextPoolCache::Reader>> PlaintextPoolCache::current(sql::Connection& connection,
                                                                              const RegionHandle& handle,
                                                                              const buffer::SharedCancelToken& token) {
  using Served = std::optional<Reader>;
  std::unique_lock lock(mu_);
  auto atoms = connection.changed_rows(handle.atom_table, refused_ ? refused_seen_ : generation_);
  if (!atoms) return std::unexpected(MemoryError::from_sql(std::move(atoms.error())));
  const std::uint64_t snapshot = atoms->generation;
  if (refused_) {
    auto retry = may_retry(connection, handle, *atoms);
    if (!retry) return std::unexpected(std::move(retry.error()));
    if (!*retry) return Served();
    refused_ = false;
  }
  if (built_ && table_ != handle.atom_table) clear();
  if (built_ && snapshot < generation_) return Served();
  const auto brought = [&]() -> Status {
    if (built_ && snapshot == generation_) return {};
    if (built_) {
      auto edges = connection.changed_rows(kEdgesTable, generation_);
      if (!edges) return std::unexpected(MemoryError::from_sql(std::move(edges.error())));
      // Reading a few rows again beats reading the region, up to a point.
      const bool told = atoms->keys && edges->keys && atoms->keys->size() <= std::max(4 * kIdPage, atoms_.size() / 4);
      if (told) {
        std::vector<std::int64_t> ids;
        ids.reserve(atoms->keys->size());
        for (const std::vector<Value>& key : *atoms->keys) {
          if (key.size() == 1 && key[0].kind() == sql::ValueKind::Integer) ids.push_back(key[0].as_integer());
        }
        if (ids.size() == atoms->keys->size()) {
          if (auto read = reread_atoms(connection, handle, std::move(ids), token); !read) return read;
          return reread_edges(connection, *edges->keys, token);
        }
      }
    }
    return rebuild(connection, handle, token);
  }();
  if (!brought) {
    clear();
    return std::unexpected(brought.error());
  }
  if (refused_) {
    refused_atom_bytes_ = atoms_.empty() ? bytes_ : bytes_ / atoms_.size();
    refused_count_ = atoms_.size();
    refused_seen_ = snapshot;
    refused_changes_ = 0;
    clear();
    return Served();
  }
  built_ = true;
  table_ = handle.atom_table;
  generation_ = snapshot;
  return Served(Reader(std::move(lock), *this));
}

const PlaintextPoolCache::Atom* PlaintextPoolCache::Reader::find(std::int64_t id) const {
  const auto found = cache_->atoms_.find(id);
  return found == cache_->atoms_.end() ? nullptr : &found->second;
}

bool PlaintextPoolCache::Reader::superseded(std::int64_t id, std::int64_t now) const {
  const auto found = cache_->supersedes_into_.find(id);
  if (found == cache_->supersedes_into_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](std::int64_t src) {
    const Atom* source = find(src);
    return source != nullptr && (!source->expires_at || *source->expires_at > now);
  });
}

std::vector<std::optional<std::uint32_t>> PlaintextPoolCache::Reader::term_tokens(const QueryTerms& terms) const {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(terms.terms().size());
  for (const std::string& term : terms.terms()) {
    const auto found = cache_->token_ids_.find(term);
    out.push_back(found == cache_->token_ids_.end() ? std::nullopt : std::optional<std::uint32_t>(found->second));
  }
  return out;
}

KeywordCounts PlaintextPoolCache::Reader::counts(const Atom& atom,
                                                 std::span<const std::optional<std::uint32_t>> term_tokens) const {
  KeywordCounts out;
  out.length = atom.length;
  for (std::size_t p = 0; p < term_tokens.size(); ++p) {
    if (!term_tokens[p]) continue;
    const auto at = std::lower_bound(atom.tokens.begin(), atom.tokens.end(), *term_tokens[p],
                                     [](const auto& entry, std::uint32_t t) { return entry.first < t; });
    if (at != atom.tokens.end() && at->first == *term_tokens[p]) {
      out.terms.push_back({static_cast<std::uint32_t>(p), at->second});
    }
  }
  return out;
}

}  // namespace roz::mem
