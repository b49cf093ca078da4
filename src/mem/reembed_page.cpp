#include "mem/reembed_page.h"

#include <deque>
#include <limits>
#include <map>

#include "crypto/seal.h"
#include "crypto/subkeys.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/recall_query.h"
#include "mem/reembed_mark.h"
#include "mem/remember.h"
#include "mem/schema.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_atom_keys.h"
#include "mem/sealed_segment.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

void wipe_vectors(std::vector<std::vector<float>>& vectors) {
  for (std::vector<float>& v : vectors) platform::secure_wipe(v.data(), v.size() * sizeof(float));
  vectors.clear();
}

// The wrapped keys of the listed atoms whose key is still live.
Result<std::map<std::int64_t, crypto::WrappedKey>> load_page_keys(core::Database& database,
                                                                  sql::Connection& connection,
                                                                  std::string_view atom_table, std::int64_t region_id,
                                                                  const std::vector<std::int64_t>& ids) {
  const Value parameters[] = {Value::integer(region_id)};
  auto rows = run_query(connection,
                        format_text("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                                    atom_table, id_list(ids, ",")),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto records = read_atom_key_records(database, rows->rows, 1, 2);
  if (!records) return std::unexpected(std::move(records.error()));
  std::map<std::int64_t, crypto::WrappedKey> keys;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    if (!(*records)[i]) continue;
    auto id = decode_stored_integer(rows->rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    keys.emplace(*id, *(*records)[i]);
  }
  return keys;
}

Status scan_plaintext_rows(const sql::QueryResult& rows, ReembedPage& page, const buffer::SharedCancelToken& token) {
  for (const sql::Row& row : rows.rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    page.last_scanned = *id;
    const Value& text = row.at(1);
    if (text.kind() == sql::ValueKind::Text && !text.as_text().empty()) {
      ReembedItem item;
      item.text = std::string(text.as_text());
      item.id = *id;
      page.items.push_back(std::move(item));
    } else {
      ++page.textless;
    }
  }
  return {};
}

Status scan_sealed_rows(core::Database& database, const sql::QueryResult& rows, const platform::SecretKey& wrap_key,
                        ReembedPage& page, const buffer::SharedCancelToken& token) {
  auto records = read_atom_key_records(database, rows.rows, 2, 3);
  if (!records) return std::unexpected(std::move(records.error()));
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const sql::Row& row = rows.rows[i];
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    page.last_scanned = *id;
    if (!(*records)[i]) continue;  // erased key
    if (row.at(1).kind() != sql::ValueKind::Blob) {
      return std::unexpected(MemoryError::invalid("expected blob, got " + value_debug(row.at(1))));
    }
    auto opened = open_sealed_atom(wrap_key, *(*records)[i], static_cast<std::uint64_t>(*id), row.at(1).as_bytes());
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto kind = decode_stored_text(row.at(4));
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto immutable = decode_stored_integer(row.at(5));
    if (!immutable) return std::unexpected(std::move(immutable.error()));
    ReembedItem item;
    item.fields_kind = std::move(*kind);
    item.fields_immutable = *immutable != 0;
    if (auto bound = check_seal_binding(wrap_key, *(*records)[i], static_cast<std::uint64_t>(*id),
                                        {item.fields_kind, item.fields_immutable}, row.at(1).as_bytes());
        !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    item.text = std::move(opened->text);
    item.id = *id;
    std::string payload;
    payload.reserve(128);
    // Opened payloads are as written: stored back in their stored form.
    write_stored_payload(opened->payload, false, payload);
    wipe_json(opened->payload);
    item.payload = std::move(payload);
    if (buffer::is_cancelled(token)) return interrupted();
    if (item.text.empty()) {
      ++page.textless;
      continue;
    }
    page.items.push_back(std::move(item));
  }
  return {};
}

// The region as read at the start, its key and the held mark must all
// still stand after the embedder ran unlocked.
Status recheck_region(ReembedJob& job) {
  auto row = find_region_row(*job.connection, job.region_name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return failure(MemoryError::RegionNotFound{job.region_name});
  const RegionRow& now = **row;
  if (now.dim != job.row.dim || now.encrypted != job.row.encrypted || now.id != job.row.id ||
      now.metric != job.row.metric || now.model_id != job.row.model_id || now.rsk_slot != job.row.rsk_slot ||
      now.rsk_gen != job.row.rsk_gen) {
    return std::unexpected(MemoryError::invalid(format_text(
        "region '{}' changed while its re-embedder was running; retry reembed_region", job.region_name)));
  }
  if (now.encrypted) {
    if (auto key = job.memory->check_region_key(job.region_name, now); !key) {
      return std::unexpected(std::move(key.error()));
    }
  }
  auto mark = load_reembed_mark(*job.connection, job.row.id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (!*mark || **mark != job.held_mark) {
    return std::unexpected(MemoryError::invalid(format_text(
        "region '{}' advanced while its re-embedder was running; retry reembed_region", job.region_name)));
  }
  return {};
}

// The atom's row in the target table, with the new vector or blob as the
// fourth column and the eleven selected values unchanged, then gone from
// the source table.
Status move_row(ReembedJob& job, std::string_view middle_columns, const Value& id, Value fresh,
                const sql::Row& selected) {
  const sql::Row& r = selected;
  const Value parameters[] = {id,      r.at(0), r.at(1), std::move(fresh), r.at(2), r.at(3), r.at(4),
                              r.at(5), r.at(6), r.at(7), r.at(8),           r.at(9), r.at(10)};
  if (auto inserted = run_statement(
          *job.connection,
          format_text("INSERT INTO {} (id, region_id, kind, {}, score, confidence, access_count, immutable, "
                      "created_at, accessed_at, expires_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)",
                      job.target_table, middle_columns),
          parameters);
      !inserted) {
    return inserted;
  }
  const Value key[] = {id};
  return run_statement(*job.connection, format_text("DELETE FROM {} WHERE id = $1", job.source_table), key);
}

Status write_plaintext_item(ReembedJob& job, const ReembedItem& item, std::span<const float> vector) {
  sql::Connection& c = *job.connection;
  const Value id = Value::integer(item.id);
  if (!job.migrate) {
    const Value parameters[] = {Value::vector(vector), id};
    return run_statement(c, format_text("UPDATE {} SET embedding = $1 WHERE id = $2", job.source_table), parameters);
  }
  const Value key[] = {id};
  auto rows = run_query(c,
                        format_text("SELECT region_id, kind, payload, text_content, score, confidence, access_count, "
                                    "immutable, created_at, accessed_at, expires_at FROM {} WHERE id = $1",
                                    job.source_table),
                        key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return {};
  const sql::Row& r = rows->rows.front();
  return move_row(job, "embedding, payload, text_content", id, Value::vector(vector), r);
}

Status write_sealed_item(ReembedJob& job, const ReembedItem& item, std::span<const float> vector,
                         const std::map<std::int64_t, crypto::WrappedKey>& keys) {
  sql::Connection& c = *job.connection;
  const Value id = Value::integer(item.id);
  std::optional<sql::Row> selected;
  if (job.migrate) {
    const Value key[] = {id};
    auto rows = run_query(c,
                          format_text("SELECT region_id, kind, key_slot, key_gen, score, confidence, access_count, "
                                      "immutable, created_at, accessed_at, expires_at FROM {} WHERE id = $1",
                                      job.source_table),
                          key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) return {};
    selected = std::move(rows->rows.front());
  }
  auto wrapped = keys.find(item.id);
  if (wrapped == keys.end()) return {};  // erased since the scan
  if (!item.payload) {
    return std::unexpected(MemoryError::invalid(format_text("sealed atom {} is missing its opened payload", item.id)));
  }
  auto sealed = reseal_atom(*job.atom_wrap_key, wrapped->second, static_cast<std::uint64_t>(item.id),
                            {item.fields_kind, item.fields_immutable}, vector, item.text, *item.payload);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!job.migrate) {
    const Value parameters[] = {Value::blob(*sealed), id};
    return run_statement(c, format_text("UPDATE {} SET sealed = $1 WHERE id = $2", job.source_table), parameters);
  }
  return move_row(job, "sealed, key_slot, key_gen", id, Value::blob(*sealed), *selected);
}

// Inside BEGIN: every item, then the advanced mark. The caller commits or
// rolls back.
Status write_page(ReembedJob& job, const ReembedPage& page, const std::vector<std::vector<float>>& vectors,
                  const ReembedMark& next) {
  std::map<std::int64_t, crypto::WrappedKey> keys;
  if (job.row.encrypted) {
    std::vector<std::int64_t> ids;
    for (const ReembedItem& item : page.items) ids.push_back(item.id);
    auto loaded = load_page_keys(*job.memory->database(), *job.connection, job.source_table, job.row.id, ids);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    keys = std::move(*loaded);
  }
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (buffer::is_cancelled(job.token)) return interrupted();
    auto written = job.row.encrypted ? write_sealed_item(job, page.items[i], vectors[i], keys)
                                     : write_plaintext_item(job, page.items[i], vectors[i]);
    if (!written) return written;
  }
  if (buffer::is_cancelled(job.token)) return interrupted();
  if (auto marked = write_reembed_mark(*job.connection, job.row.id, next); !marked) return marked;
  if (buffer::is_cancelled(job.token)) return interrupted();
  return {};
}

// The pins outlive the call: the page's keys must stay until its
// transaction is done.
Result<std::vector<std::vector<float>>> embed_page(ReembedJob& job, const ReembedPage& page,
                                                   std::optional<core::AtomPinSet>& pins) {
  std::vector<std::string> texts;
  texts.reserve(page.items.size());
  for (const ReembedItem& item : page.items) texts.push_back(item.text);
  if (job.row.encrypted) {
    std::vector<std::uint64_t> ids;
    for (const ReembedItem& item : page.items) ids.push_back(static_cast<std::uint64_t>(item.id));
    pins.emplace(job.memory->database()->key_stores().pin_atoms(ids));
  }
  job.span->reset();
  job.turn->reset();
  EmbedResult answer = job.embedder->embed_with_cancel(texts, job.token);
  for (std::string& text : texts) wipe_string(text);
  auto fail = [&](MemoryError error) -> Result<std::vector<std::vector<float>>> {
    if (answer) wipe_vectors(*answer);
    return std::unexpected(std::move(error));
  };
  auto turn = take_write_turn(*job.memory->database(), job.token);
  if (!turn) return fail(std::move(turn.error()));
  job.turn->emplace(std::move(*turn));
  job.span->emplace(*job.memory->database());
  // A tripped token would fail the re-check's statements as SQL errors.
  if (buffer::is_cancelled(job.token)) return fail(MemoryError::interrupted());
  if (auto still = recheck_region(job); !still) return fail(std::move(still.error()));
  if (!answer) {
    if (answer.error().is_interrupted()) return fail(MemoryError::interrupted());
    return fail(MemoryError::EmbeddingBackend{*answer.error().message});
  }
  if (buffer::is_cancelled(job.token)) return fail(MemoryError::interrupted());
  if (answer->size() != page.items.size()) {
    return fail(MemoryError::invalid(
        format_text("embedder returned {} vectors for {} atoms", answer->size(), page.items.size())));
  }
  for (const std::vector<float>& v : *answer) {
    if (auto valid = validate_embedding(job.region_name, job.target_dim, v, "re-embedded"); !valid) {
      return fail(std::move(valid.error()));
    }
  }
  return std::move(*answer);
}

}  // namespace

ReembedItem::~ReembedItem() {
  wipe_string(text);
  if (payload) wipe_string(*payload);
}

Result<ReembedPage> scan_reembed_page(Memory& memory, sql::Connection& connection, std::string_view atom_table,
                                      std::int64_t region_id, const platform::SecretKey* atom_wrap_key,
                                      std::int64_t after, const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  const Value parameters[] = {Value::integer(region_id), Value::integer(after)};
  const std::string columns = atom_wrap_key ? "id, sealed, key_slot, key_gen, kind, immutable" : "id, text_content";
  auto rows = run_query(connection,
                        format_text("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}", columns,
                                    atom_table, kReembedPage),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ReembedPage page;
  page.items.reserve(kReembedPage);
  page.any_row = !rows->rows.empty();
  page.last_scanned = after;
  auto scanned = atom_wrap_key ? scan_sealed_rows(*memory.database(), *rows, *atom_wrap_key, page, token)
                               : scan_plaintext_rows(*rows, page, token);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return page;
}

Result<std::uint64_t> count_textless_atoms(Memory& memory, sql::Connection& connection, std::string_view atom_table,
                                           std::int64_t region_id, const platform::SecretKey* atom_wrap_key,
                                           const buffer::SharedCancelToken& token) {
  std::uint64_t textless = 0;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto page = scan_reembed_page(memory, connection, atom_table, region_id, atom_wrap_key, cursor, token);
    if (!page) return std::unexpected(std::move(page.error()));
    textless += page->textless;
    if (!page->any_row) return textless;
    cursor = page->last_scanned;
  }
}

Status reembed_vectors(ReembedJob& job) {
  auto failed = [&](MemoryError error) -> Status {
    job.span->reset();
    job.turn->reset();
    return std::unexpected(std::move(error));
  };
  const platform::SecretKey* wrap_key = job.row.encrypted ? job.atom_wrap_key.get() : nullptr;
  std::int64_t cursor = job.start_after;
  for (;;) {
    if (buffer::is_cancelled(job.token)) return failed(MemoryError::interrupted());
    auto page = scan_reembed_page(*job.memory, *job.connection, job.source_table, job.row.id, wrap_key, cursor,
                                  job.token);
    if (!page) return failed(std::move(page.error()));
    if (!page->any_row) {
      if (buffer::is_cancelled(job.token)) return failed(MemoryError::interrupted());
      if (job.row.encrypted) {
        if (auto retired = retire_sealed_segment(*job.memory->database(), *job.connection, job.row.id,
                                                 job.source_table, **job.span);
            !retired) {
          return failed(std::move(retired.error()));
        }
      }
      return {};
    }
    if (page->items.empty()) {
      cursor = page->last_scanned;
      continue;
    }
    if (buffer::is_cancelled(job.token)) return failed(MemoryError::interrupted());
    for (const ReembedItem& item : page->items) {
      if (item.id < 0) return failed(MemoryError::invalid(format_text("atom id {} cannot name an atom key", item.id)));
    }
    std::optional<core::AtomPinSet> pins;
    auto vectors = embed_page(job, *page, pins);
    if (!vectors) return failed(std::move(vectors.error()));
    const ReembedMark next{job.target_model, std::string(metric_name(job.target_metric)), job.target_dim,
                           page->items.back().id, false};
    // Every engine's cache states of the other regions in both tables
    // stay current past the page; the region's own are emptied.
    std::deque<SealedWrite> page_writes;
    if (job.row.encrypted) {
      for (const std::string* table : {&job.source_table, &job.target_table}) {
        if (job.migrate || table == &job.source_table) {
          page_writes.emplace_back(*job.memory->database(), *table, job.row.id).cleared();
        }
      }
    }
    const auto end_page = [&](bool done) {
      for (SealedWrite& write : page_writes) {
        done ? write.end() : write.failed();
        write.defer_into(**job.span);
      }
    };
    if (auto begun = run_statement(*job.connection, "BEGIN"); !begun) {
      wipe_vectors(*vectors);
      end_page(false);
      return failed(std::move(begun.error()));
    }
    const sql::RollbackOnFault unwinding(*job.connection);
    // The target table comes with the page that first moves atoms into it.
    auto written = [&]() -> Status {
      if (job.migrate) {
        if (auto made = ensure_atom_table(*job.connection, job.target_dim, job.target_metric, job.row.encrypted);
            !made) {
          return made;
        }
      }
      return write_page(job, *page, *vectors, next);
    }();
    if (!written) {
      (void)run_statement(*job.connection, "ROLLBACK");
      wipe_vectors(*vectors);
      end_page(false);
      return failed(std::move(written.error()));
    }
    wipe_vectors(*vectors);
    if (auto committed = run_statement(*job.connection, "COMMIT"); !committed) {
      end_page(false);
      return failed(std::move(committed.error()));
    }
    end_page(true);
    *job.atoms_migrated += page->items.size();
    job.held_mark = next;
    if (buffer::is_cancelled(job.token)) return failed(MemoryError::interrupted());
    cursor = page->last_scanned;
  }
}

}  // namespace roz::mem
