#include "mem/atom_key_reconciliation.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mem/region_key_reconciliation.h"
#include "mem/region_row.h"
#include "mem/schema.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

using sql::Value;

using SlotOwner = std::pair<std::uint32_t, std::uint64_t>;

std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

enum class RegionState : std::uint8_t { Live, Erased, Unproved };

struct RegionStatus {
  bool encrypted = false;
  RegionState state = RegionState::Unproved;
  // Why the region's key cannot be proved live or erased.
  std::optional<MemoryError> refusal;
};

// The encrypted atom tables some region names: a table of such a name that
// no region names is the user's, and none of its rows is an orphan.
Result<std::vector<std::string>> encrypted_atom_tables(sql::Connection& connection) {
  auto names = atom_tables_in_use(connection);
  if (!names) return std::unexpected(std::move(names.error()));
  std::erase_if(*names, [](const std::string& name) { return !parse_encrypted_atom_table_name(name); });
  return std::move(*names);
}

// The tables of an encrypted atom table's name that no region names.
Result<std::vector<std::string>> unnamed_atom_tables(sql::Connection& connection,
                                                     const std::vector<std::string>& named) {
  auto names = connection.tables();
  if (!names) return std::unexpected(MemoryError::from_sql(std::move(names.error())));
  std::erase_if(*names, [&](const std::string& name) {
    return !parse_encrypted_atom_table_name(name) || std::ranges::find(named, name) != named.end();
  });
  return std::move(*names);
}

// Whether the table has an INTEGER column of that name (ASCII case aside)
// and, asked, has it as its whole primary key.
bool integer_column(const sql::TableSchema& table, std::string_view name, bool primary_key = false) {
  const auto at = table.find_column(name);
  if (!at || table.columns()[*at].data_type != sql::DataType(sql::ValueKind::Integer)) return false;
  return !primary_key || (table.primary_key().size() == 1 && table.primary_key()[0] == *at);
}

Result<bool> any_row(sql::Connection& connection, const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    auto rows = run_query(connection, format_text("SELECT id FROM {} LIMIT 1", table));
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->rows.empty()) return true;
  }
  return false;
}

// Every region row with whether its key is provably live or erased. An
// encrypted row needs the region key store; a missing store is refused.
Result<std::map<std::int64_t, RegionStatus>> region_statuses(core::Database& database, sql::Connection& connection) {
  auto rows = run_query(
      connection,
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RegionRow> encrypted;
  std::map<std::int64_t, RegionStatus> out;
  for (const sql::Row& values : rows->rows) {
    auto row = decode_region_row(values);
    if (!row) return std::unexpected(std::move(row.error()));
    out[row->id].encrypted = row->encrypted;
    if (row->encrypted) encrypted.push_back(std::move(*row));
  }
  if (encrypted.empty()) return out;

  core::KeyStores& stores = database.key_stores();
  auto present = side_file_exists(database, stores.region_store_path());
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    return refuse("encrypted regions exist but the region key store is missing; refusing to open without it");
  }
  std::vector<std::uint32_t> slots;
  for (const RegionRow& row : encrypted) {
    if (row.rsk_slot && row.rsk_gen) slots.push_back(*row.rsk_slot);
  }
  auto records = stores.region_slot_records(slots);
  if (!records) return std::unexpected(MemoryError::from_storage(std::move(records.error())));
  std::size_t next = 0;
  for (const RegionRow& row : encrypted) {
    RegionStatus& status = out[row.id];
    if (!row.rsk_slot || !row.rsk_gen) {
      status.refusal = MemoryError::invalid(
          format_text("encrypted region {} has no region key slot; refusing to delete its atoms", row.id));
      continue;
    }
    const core::RegionKeyLookup& record = (*records)[next++];
    if (record && record->gen > *row.rsk_gen) {
      status.state = RegionState::Erased;
    } else if (record && record->state == core::SlotState::Live && record->id == static_cast<std::uint64_t>(row.id) &&
               record->gen == *row.rsk_gen) {
      status.state = RegionState::Live;
    } else {
      status.refusal = key_slot_refusal(
          database, KeyStoreOf::Regions, *row.rsk_slot,
          format_text("region {}'s row names its live key there at generation {}", row.id, *row.rsk_gen));
    }
  }
  return out;
}

// The rows are read a page at a time, in id order: the pass holds one page
// of them whatever the tables hold.
constexpr std::size_t kRowPage = 4096;

// What the valid rows claim, in a few bytes an atom: a valid row's slot
// holds its own atom's live key, so one bit a slot says which slots rows
// claim, and the slot's record whose.
struct Classified {
  std::vector<bool> referenced;  // by atom key slot
  // Ids of valid rows, sorted once every table is read (an id can be valid
  // in two tables while a re-embedding copies it).
  std::vector<std::int64_t> kept_ids;
  std::set<std::int64_t> regions_with_orphans;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> orphans;

  bool claims(const SlotOwner& owner, const std::vector<core::SlotSummary>& slots) const {
    return owner.first < referenced.size() && referenced[owner.first] && slots[owner.first].id == owner.second;
  }
  bool keeps(std::int64_t id) const { return std::ranges::binary_search(kept_ids, id); }
};

// Sorts every encrypted atom row into valid or orphan; refuses on a row
// whose fate cannot be proved.
Result<Classified> classify_rows(core::Database& database, sql::Connection& connection,
                                 const std::vector<std::string>& tables,
                                 const std::map<std::int64_t, RegionStatus>& regions,
                                 const std::map<std::int64_t, std::vector<std::string>>& region_tables,
                                 const std::vector<core::SlotSummary>& slots) {
  Classified out;
  out.referenced.assign(slots.size(), false);
  for (const std::string& table : tables) {
    const std::string statement = format_text(
        "SELECT id, key_slot, region_id, key_gen FROM {} WHERE id > $1 ORDER BY id LIMIT {}", table, kRowPage);
    std::vector<std::int64_t> orphans;
    std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
    for (bool more = true; more;) {
      const sql::Value parameters[] = {sql::Value::integer(cursor)};
      auto rows = run_query(connection, statement, parameters);
      if (!rows) return std::unexpected(std::move(rows.error()));
      more = rows->rows.size() == kRowPage;
      for (const sql::Row& row : rows->rows) {
        auto id = decode_stored_integer(row.at(0));
        if (!id) return std::unexpected(std::move(id.error()));
        cursor = *id;
        auto region_id = decode_stored_integer(row.at(2));
        if (!region_id) return std::unexpected(std::move(region_id.error()));
        auto key = decode_atom_key_ref(*id, row.at(1), row.at(3));
        if (!key) return std::unexpected(std::move(key.error()));

        bool orphan = false;
        const auto region = regions.find(*region_id);
        if (region == regions.end()) {
          orphan = true;
        } else if (!region->second.encrypted) {
          return refuse(format_text("atom {} in {} belongs to plaintext region {}; refusing to delete it", *id, table,
                                    *region_id));
        } else if (region->second.state == RegionState::Unproved) {
          return std::unexpected(*region->second.refusal);
        } else if (region->second.state == RegionState::Erased) {
          orphan = true;
        } else {
          const auto used = region_tables.find(*region_id);
          orphan = used == region_tables.end() || std::ranges::find(used->second, table) == used->second.end();
        }
        if (!orphan) {
          const bool beyond = key->key_slot >= slots.size();
          const core::SlotSummary* slot = beyond ? nullptr : &slots[key->key_slot];
          if (slot != nullptr && slot->gen > key->key_gen) {
            orphan = true;
          } else if (slot == nullptr || slot->state != core::SlotState::Live || slot->id != key->atom_id ||
                     slot->gen != key->key_gen) {
            return std::unexpected(
                key_slot_refusal(database, KeyStoreOf::Atoms, key->key_slot,
                                 format_text("atom {}'s row in {} names its live key there at generation {}", *id,
                                             table, key->key_gen)));
          }
        }
        if (orphan) {
          orphans.push_back(*id);
          out.regions_with_orphans.insert(*region_id);
        } else {
          out.referenced[key->key_slot] = true;
          out.kept_ids.push_back(*id);
        }
      }
    }
    if (!orphans.empty()) out.orphans.emplace_back(table, std::move(orphans));
  }
  std::ranges::sort(out.kept_ids);
  return out;
}

// A table of an encrypted atom table's name that no region names is the
// user's, or the engine's own whose region row was changed to name another
// shape: its rows are neither judged nor deleted, but a row that names a
// live key exactly (its slot holds that atom's key at that generation)
// keeps it, so that a region row damaged or changed by hand does not cost
// its atoms their keys. A table without INTEGER id, key_slot and key_gen,
// id its primary key, holds no atom and is not read; a row whose cells are
// not integers claims nothing.
Status claim_keys_of_unnamed_tables(sql::Connection& connection, const std::vector<std::string>& tables,
                                    const std::vector<core::SlotSummary>& slots, Classified& rows) {
  for (const std::string& table : tables) {
    auto schema = connection.table_schema(table);
    if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
    if (!*schema || !integer_column(**schema, "id", true) || !integer_column(**schema, "key_slot") ||
        !integer_column(**schema, "key_gen")) {
      continue;
    }
    const std::string statement =
        format_text("SELECT id, key_slot, key_gen FROM {} WHERE id > $1 ORDER BY id LIMIT {}", table, kRowPage);
    std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
    for (bool more = true; more;) {
      const sql::Value parameters[] = {sql::Value::integer(cursor)};
      auto page = run_query(connection, statement, parameters);
      if (!page) return std::unexpected(std::move(page.error()));
      more = page->rows.size() == kRowPage;
      for (const sql::Row& row : page->rows) {
        if (row.at(0).kind() != sql::ValueKind::Integer) continue;
        cursor = row.at(0).as_integer();
        if (row.at(1).kind() != sql::ValueKind::Integer || row.at(2).kind() != sql::ValueKind::Integer) continue;
        const std::int64_t id = cursor;
        const std::int64_t slot = row.at(1).as_integer();
        const std::int64_t gen = row.at(2).as_integer();
        if (id < 0 || slot < 0 || gen < 0 || static_cast<std::uint64_t>(slot) >= slots.size()) continue;
        const core::SlotSummary& held = slots[static_cast<std::size_t>(slot)];
        if (held.state != core::SlotState::Live || held.id != static_cast<std::uint64_t>(id) ||
            held.gen != static_cast<std::uint64_t>(gen)) {
          continue;
        }
        rows.referenced[static_cast<std::size_t>(slot)] = true;
        rows.kept_ids.push_back(id);
      }
    }
  }
  std::ranges::sort(rows.kept_ids);
  return {};
}

// A signed decimal with an optional sign and nothing else.
std::optional<std::int64_t> parse_region_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Segments {
  std::set<std::int64_t> regions;
  std::vector<std::pair<std::int64_t, std::string>> tables;
};

Result<Segments> find_segments(core::Database& database, sql::Connection& connection) {
  Segments out;
  auto keys = run_query(connection, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'");
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const sql::Row& row : keys->rows) {
    auto key = decode_stored_text_ref(row.at(0));
    if (!key) return std::unexpected(std::move(key.error()));
    const std::size_t colon = key->find(':');
    if (colon == std::string_view::npos) continue;
    if (auto region = parse_region_number(key->substr(colon + 1))) out.regions.insert(*region);
  }
  auto names = database.table_names();
  if (!names) return std::unexpected(MemoryError::from_storage(std::move(names.error())));
  for (const std::vector<std::uint8_t>& bytes : *names) {
    const std::string name(bytes.begin(), bytes.end());
    if (auto parsed = parse_sealed_segment_table_name(name)) {
      out.regions.insert(parsed->first);
      out.tables.emplace_back(parsed->first, name);
    }
  }
  return out;
}

struct SegmentFate {
  std::set<SlotOwner> kept_slots;
  std::map<std::int64_t, std::string> kept_tables;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> stale;
};

Result<SegmentFate> decide_segments(core::Database& database, sql::Connection& connection, const Segments& segments,
                                    const std::map<std::int64_t, RegionStatus>& regions,
                                    const std::map<std::int64_t, std::vector<std::string>>& region_tables,
                                    const std::vector<std::string>& tables, const Classified& rows,
                                    const std::vector<core::SlotSummary>& slots) {
  SegmentFate out;
  for (const std::int64_t region : segments.regions) {
    std::optional<std::string> expected;
    const auto status = regions.find(region);
    const auto used = region_tables.find(region);
    if (status != regions.end() && status->second.state == RegionState::Live && used != region_tables.end() &&
        std::ranges::find(tables, used->second.front()) != tables.end()) {
      expected = sealed_segment_table_name(region, used->second.front());
    }
    auto binding = read_sealed_segment_binding(connection, region);
    if (!binding && !binding.error().is<MemoryError::Invalid>()) return std::unexpected(std::move(binding.error()));
    bool kept = false;
    if (expected && binding && *binding) {
      const SealedSegmentBinding& b = **binding;
      const SlotOwner owner{b.slot, static_cast<std::uint64_t>(b.id)};
      kept = !rows.claims(owner, slots) && !out.kept_slots.contains(owner) &&
             !rows.regions_with_orphans.contains(region) && b.slot < slots.size() &&
             slots[b.slot].state == core::SlotState::Live && slots[b.slot].id == owner.second &&
             slots[b.slot].gen == static_cast<std::uint64_t>(b.gen);
      if (kept) {
        auto state = sealed_segment_table_state(database, *expected);
        if (!state) return std::unexpected(MemoryError::from_storage(std::move(state.error())));
        kept = *state == SegmentTableState::Complete;
      }
      if (kept) {
        out.kept_slots.insert(owner);
        out.kept_tables[region] = *expected;
      }
    }
    if (!kept) out.stale.emplace_back(region, std::move(expected));
  }
  return out;
}

Status remove_stale_segments(core::Database& database, sql::Connection& connection, const Segments& segments,
                             const SegmentFate& fate) {
  for (const auto& [region, expected] : fate.stale) {
    for (const auto& [owner, name] : segments.tables) {
      if (owner != region) continue;
      if (auto dropped = drop_named_table_if_exists(database, name); !dropped) return dropped;
    }
    if (expected) {
      if (auto dropped = drop_named_table_if_exists(database, *expected); !dropped) return dropped;
    }
    // Tables first: a binding that outlives its table is found again.
    if (auto deleted = delete_sealed_segment_binding(connection, region); !deleted) return deleted;
  }
  for (const auto& [region, name] : segments.tables) {
    const auto kept = fate.kept_tables.find(region);
    if (kept == fate.kept_tables.end() || kept->second == name) continue;
    if (auto dropped = drop_named_table_if_exists(database, name); !dropped) return dropped;
  }
  return {};
}

// One transaction per table; an id still valid in another table (an atom a
// re-embedding has copied) keeps what is keyed by it.
Status delete_orphan_rows(sql::Connection& connection, const Classified& rows) {
  for (const auto& [table, ids] : rows.orphans) {
    std::vector<std::int64_t> free_ids;
    for (const std::int64_t id : ids) {
      if (!rows.keeps(id)) free_ids.push_back(id);
    }
    const std::string all = id_list(ids, ", ");
    const std::string free = id_list(free_ids, ", ");
    auto deleted = in_transaction(connection, [&]() -> Status {
      if (!free_ids.empty()) {
        const std::string keyed[] = {
            format_text("DELETE FROM memory_idempotency WHERE atom_id IN ({})", free),
            format_text("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", free),
            format_text("DELETE FROM memory_similarity_edges WHERE src_id IN ({}) OR dst_id IN ({})", free, free),
            format_text("DELETE FROM memory_edges WHERE src_id IN ({}) OR dst_id IN ({})", free, free),
        };
        for (const std::string& statement : keyed) {
          if (auto done = run_statement(connection, statement); !done) return done;
        }
      }
      return run_statement(connection, format_text("DELETE FROM {} WHERE id IN ({})", table, all));
    });
    if (!deleted) return deleted;
  }
  return {};
}

}  // namespace

Status reconcile_atom_key_slots(const std::shared_ptr<core::Database>& database) {
  auto turn = take_write_turn(*database, database->cancel_token());
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*database);
  std::unique_lock writes(database->memory_write_lock());
  core::KeyStores& stores = database->key_stores();
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto tables = encrypted_atom_tables(*connection);
  if (!tables) return std::unexpected(std::move(tables.error()));

  auto present = side_file_exists(*database, stores.atom_store_path());
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    auto sealed = any_row(*connection, *tables);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (!*sealed) return {};
    return refuse("encrypted atoms exist but the atom key store is missing; refusing to open without it");
  }
  auto slots = stores.heal_atom_store();
  if (!slots) return std::unexpected(MemoryError::from_storage(std::move(slots.error())));

  // Nothing below changes anything until every row is classified.
  auto regions = region_statuses(*database, *connection);
  if (!regions) return std::unexpected(std::move(regions.error()));
  auto region_tables = read_region_tables(*connection);
  if (!region_tables) return std::unexpected(std::move(region_tables.error()));
  auto rows = classify_rows(*database, *connection, *tables, *regions, *region_tables, *slots);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto unnamed = unnamed_atom_tables(*connection, *tables);
  if (!unnamed) return std::unexpected(std::move(unnamed.error()));
  if (auto claimed = claim_keys_of_unnamed_tables(*connection, *unnamed, *slots, *rows); !claimed) return claimed;
  auto segments = find_segments(*database, *connection);
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto fate = decide_segments(*database, *connection, *segments, *regions, *region_tables, *tables, *rows, *slots);
  if (!fate) return std::unexpected(std::move(fate.error()));

  std::vector<core::AtomBinding> unclaimed;
  for (std::uint32_t slot = 0; slot < slots->size(); ++slot) {
    const core::SlotSummary& record = (*slots)[slot];
    if (record.state != core::SlotState::Live) continue;
    const SlotOwner owner{slot, record.id};
    if (rows->claims(owner, *slots) || fate->kept_slots.contains(owner)) continue;
    unclaimed.push_back({record.id, slot, record.gen});
  }
  if (!unclaimed.empty()) {
    if (auto erased = stores.tombstone_atom_keys(span.key_context(), unclaimed); !erased) {
      return std::unexpected(MemoryError::from_storage(std::move(erased.error())));
    }
  }
  if (auto removed = remove_stale_segments(*database, *connection, *segments, *fate); !removed) return removed;
  return delete_orphan_rows(*connection, *rows);
}

}  // namespace roz::mem
