#include "sync/session.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "sql/encoding/key_encoding.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_script.h"
#include "sql/types/display.h"
#include "sync/apply.h"
#include "sync/text_format.h"
#include "txn/named_tables.h"

namespace roz::sync {
namespace {

using io::StorageError;
constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(page::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(page::PageType::Leaf);

bool reserved(std::span<const std::uint8_t> name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }
bool all_zero(const Hash& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

// Tells the peer, ignoring a failure to do so.
void tell(SyncTransport& transport, std::string text) { (void)transport.send(msg::Error{std::move(text)}); }

std::unexpected<SyncError> fail_told(SyncTransport& transport, SyncError error, std::string text) {
  tell(transport, std::move(text));
  return std::unexpected(std::move(error));
}
std::unexpected<SyncError> database_error(SyncTransport& transport, StorageError error) {
  // The peer adds its own prefix to a rule's text.
  std::string text = error.is<StorageError::Sync>() ? error.get_if<StorageError::Sync>()->text : error.message();
  return fail_told(transport, SyncError::Database{std::move(error)}, std::move(text));
}
std::unexpected<SyncError> rule_error(SyncTransport& transport, std::string text) {
  return fail_told(transport, SyncError::rule(text), text);
}
// A failure of the listener's own that ends the push; a cancel of its
// command (its shell's Ctrl-C) is said as the applier says it.
std::unexpected<SyncError> listener_error(SyncTransport& transport, StorageError error) {
  if (error.is<StorageError::Interrupted>()) return rule_error(transport, cancelled_refusal());
  return database_error(transport, std::move(error));
}

std::unexpected<SyncError> unexpected(std::string expected, const SyncMessage& got) {
  return std::unexpected<SyncError>(SyncError::UnexpectedMessage{std::move(expected), message_name(got)});
}

// The user's tables: the catalog's definitions travel with them but are
// not among them.
SyncSummaries pairs(const SessionReport& report) {
  SyncSummaries out;
  for (const auto& s : report.tables) {
    std::string name = txn::name_text(s.name);
    if (name != kSchemaTable) out.tables.emplace_back(std::move(name), s.applied);
  }
  out.memory_tables_skipped = report.memory_tables_skipped;
  return out;
}

std::string text_of(const ByteString& name) { return std::string(name.begin(), name.end()); }

bool has_memory_tables(const LocalTables& local) {
  return std::any_of(local.tables.begin(), local.tables.end(),
                     [&](const auto& t) { return local.sql.role(text_of(t->name())) == TableRole::Memory; });
}

// What the initiator sends of a table of its own, by role.
bool sent(TableRole role) { return role == TableRole::Schema || role == TableRole::Sql || role == TableRole::NotSql; }

// Of `_schema`, the entries of the tables this push syncs: the others are
// not the listener's business, and a push drops nothing.
PatchStream::Keep synced_definition(const SqlTables& tables) {
  return [&tables](std::span<const std::uint8_t> key, std::uint8_t value_type) {
    return value_type != 2 && tables.role(std::string(key.begin(), key.end())) == TableRole::Sql;
  };
}

// A row's key by its table's definition: "id = 7" or "(a, b) = (1, 'x')".
std::optional<std::string> sql_key_text(const ByteString& definition, std::span<const std::uint8_t> key) {
  auto schema = sql::decode_table_schema(definition);
  if (!schema) return std::nullopt;
  auto values = sql::decode_key_values(key, schema->key_positions().size());
  if (!values) return std::nullopt;
  std::string names, shown;
  for (std::size_t i = 0; i < values->size(); ++i) {
    const sql::Value& v = (*values)[i];
    names += (i ? ", " : "") + sql::quote_identifier(schema->columns()[schema->key_positions()[i]].name);
    shown += (i ? ", " : "") + (v.kind() == sql::ValueKind::Text ? sql::quote_text(sql::format_value(v))
                                                                 : sql::format_value(v));
  }
  return values->size() == 1 ? names + " = " + shown : "(" + names + ") = (" + shown + ")";
}

// A row's key as a user names it; a catalog entry by its table's name, the
// key of a table without a SQL definition in hex.
std::string key_text(const SqlTables& tables, const std::string& table, std::span<const std::uint8_t> key) {
  if (table == kSchemaTable) return sql::quote_text(txn::name_text(key));
  if (const auto it = tables.definitions.find(table); it != tables.definitions.end())
    if (auto text = sql_key_text(it->second, key)) return *text;
  std::string hex = "x'";
  for (std::uint8_t b : key) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex + "'";
}

// How a failed send or receive says the peer went away: "closed the
// connection" or the transport's own "sent nothing for 30 s"; none for
// every other failure.
std::optional<std::string> went_away(const SyncError& error) {
  const auto* t = error.get_if<SyncError::TransportIo>();
  if (t == nullptr) return std::nullopt;
  if (peer_closed(t->error)) return "closed the connection";
  if (t->error.kind() == io::IoErrorKind::WouldBlock && t->error.os_code() == 0) return t->error.message();
  return std::nullopt;
}

// The session's channel to its peer. A peer that goes away is named with
// what became of the push: before the pusher's Done the listener has
// committed nothing (it commits the whole push at Done), so the push is
// rolled back; after it, only the listener's Done reply confirms the push,
// and without it the push may or may not have been applied.
//
// A listener's progress beat sends and watches through it from its own
// thread while the session's thread works and leaves the channel alone.
class Channel final : public SyncTransport {
 public:
  enum class Peer { Listener, Pusher };
  Channel(SyncTransport& inner, Peer peer, std::chrono::milliseconds older_pusher_window = kOlderPusherWindow)
      : inner_(inner), peer_(peer), older_pusher_window_(older_pusher_window) {}

  SyncResult<void> send(const SyncMessage& m) override {
    auto sent = inner_.send(m);
    if (!sent) return std::unexpected(failed(sent.error()));
    if (peer_ == Peer::Listener && std::holds_alternative<msg::Done>(m)) done_sent_ = true;
    if (std::holds_alternative<msg::Progress>(m) && ++progress_sent_ == 1) {
      first_progress_at_ = std::chrono::steady_clock::now();
    }
    return sent;
  }
  SyncResult<SyncMessage> recv() override {
    auto m = inner_.recv();
    if (!m) return std::unexpected(failed(m.error()));
    return m;
  }
  SyncResult<void> close() override { return inner_.close(); }
  std::optional<SyncError> hung_up() override {
    auto gone = inner_.hung_up();
    if (!gone) return std::nullopt;
    return failed(std::move(*gone));
  }

  // The error of the peer going away, once it went.
  const std::optional<SyncError>& gone() const { return gone_; }

 private:
  SyncError failed(SyncError error) {
    const char* peer = peer_ == Peer::Listener ? "listener" : "pusher";
    if (done_sent_) {
      const auto why = went_away(error);
      gone_ = SyncError::rule(fmt("the {} did not confirm the push ({}); it may not have been applied", peer,
                                  why ? "it " + *why : error.message()));
    } else if (const auto why = went_away(error)) {
      // A pusher older than Progress refuses the first one as an unknown
      // message and leaves without a word, at once; a pusher that leaves
      // later went for a reason of its own.
      const bool after_first_progress =
          peer_ == Peer::Pusher && progress_sent_ == 1 && *why == "closed the connection" &&
          std::chrono::steady_clock::now() - first_progress_at_ <= older_pusher_window_;
      gone_ = SyncError::rule(fmt("the {} {} during the push{}; the push was rolled back", peer, *why,
                                  after_first_progress ? ", right after the listener's first progress message (a "
                                                         "pusher older than the listener ends the push there)"
                                                       : ""));
    } else {
      return error;
    }
    return *gone_;
  }

  SyncTransport& inner_;
  Peer peer_;
  bool done_sent_ = false;  // by the pusher: the listener's verdict is awaited
  std::size_t progress_sent_ = 0;  // by the listener
  std::chrono::milliseconds older_pusher_window_;
  std::chrono::steady_clock::time_point first_progress_at_;
  std::optional<SyncError> gone_;
};

// The next message but the listener's Progress, which only says it is
// still at work on the answer awaited.
SyncResult<SyncMessage> answer(SyncTransport& transport) {
  for (;;) {
    auto m = transport.recv();
    if (!m || !std::holds_alternative<msg::Progress>(*m)) return m;
  }
}

}  // namespace

std::optional<std::string> validate_table_list(const std::vector<TableInfo>& tables) {
  std::unordered_set<std::string> names;
  std::unordered_set<std::uint32_t> roots;
  for (const TableInfo& t : tables) {
    if (t.name.empty() || t.name.size() > kMaxNameLength) return fmt("invalid advertised table name length {}", t.name.size());
    const std::string text = txn::name_text(t.name);
    if (!names.insert(std::string(t.name.begin(), t.name.end())).second)
      return fmt("table '{}' was advertised more than once", text);
    if (t.root_page == kNoPage) return fmt("table '{}' advertised an invalid root page", text);
    if (!roots.insert(t.root_page).second) return fmt("root page {} was advertised for more than one table", t.root_page);
  }
  return std::nullopt;
}

StorageResult<LocalTables> local_tables(core::Database& database) {
  auto snapshot = std::make_shared<txn::ReadTxn>(database.begin_read());
  LocalTables out;
  out.generation = snapshot->generation();
  out.snapshot = snapshot;
  auto sql_tables = read_sql_tables(*snapshot);
  if (!sql_tables) {
    if (const StorageError* e = sql_tables.error().storage_error()) return std::unexpected(*e);
    return std::unexpected<io::StorageError>(StorageError::Sync{"catalog: " + sql_tables.error().message()});
  }
  out.sql = std::move(*sql_tables);
  const io::CommitSlot& slot = snapshot->snapshot();
  const bool merkle = slot.merkle_scheme == io::MerkleScheme::Merkle;
  std::vector<ByteString> names;
  if (slot.catalog_root != io::kInvalidPageId) {
    std::vector<std::uint32_t> stack{slot.catalog_root};
    std::unordered_set<std::uint32_t> visited;
    std::unordered_set<std::string> seen;
    txn::NameCollisionCollector collisions;
    while (!stack.empty()) {
      if (buffer::is_cancelled(snapshot->cancel_token())) return std::unexpected<io::StorageError>(StorageError::Interrupted{});
      const std::uint32_t id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{});
      auto page = snapshot->read_page_checked(id);
      if (!page) return std::unexpected(page.error());
      const std::uint16_t type = page->page_type_raw();
      if (type == kBranch) {
        auto cells = page::branch_node::decode_checked(*page);
        if (!cells) return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{});
        for (const auto& c : *cells) stack.push_back(c.child);
        stack.push_back(page->right_child());
      } else if (type == kLeaf) {
        auto cells = page::leaf_node::decode_checked(*page);
        if (!cells) return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{});
        for (const auto& c : *cells) {
          if (c.value_type == page::ValueType::Tombstone) continue;
          if (c.value_type != page::ValueType::Inline || c.value.size() != txn::TableDescriptor::kEncodedSize)
            return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{});
          if (!seen.insert(std::string(c.key.begin(), c.key.end())).second)
            return std::unexpected<io::StorageError>(StorageError::DatabaseCorrupted{});
          collisions.add(c.key);
          names.emplace_back(c.key.begin(), c.key.end());
        }
      } else {
        return std::unexpected<io::StorageError>(StorageError::InvalidPageType{type, id});
      }
    }
    auto pairs = collisions.take_pairs();
    if (!pairs.empty()) {
      const auto& [hash, names_pair] = *pairs.begin();
      return std::unexpected<io::StorageError>(StorageError::NamedTableHashCollision{names_pair.second, names_pair.first, hash});
    }
  }
  for (ByteString& name : names) {
    // The table's descriptor as the snapshot sees it: the commit slot's
    // entry wins over a lagging catalog value.
    auto descriptor = snapshot->table(name);
    if (!descriptor) return std::unexpected(descriptor.error());
    Hash hash{};
    if (merkle) {
      auto root = snapshot->read_page_checked(descriptor->root);
      if (!root) return std::unexpected(root.error());
      std::memcpy(hash.data(), root->bytes().data() + page::kPageHashOffset, page::kPageHashSize);
    }
    out.tables.push_back(std::make_unique<SyncTableSnapshot>(std::move(name), snapshot, descriptor->root, hash, merkle));
  }
  return out;
}

SyncResult<msg::PatchAck> send_patch(SyncTransport& transport, ByteString patch) {
  if (auto s = transport.send(msg::PatchData{std::move(patch)}); !s) return std::unexpected(s.error());
  auto reply = answer(transport);
  if (!reply) return std::unexpected(reply.error());
  if (auto* ack = std::get_if<msg::PatchAck>(&*reply)) return *ack;
  if (auto* e = std::get_if<msg::Error>(&*reply)) return std::unexpected<SyncError>(SyncError::Remote{e->text});
  return unexpected("PatchAck", *reply);
}

// After Done: the listener's verdict on the whole push, which only its
// Done reply confirms.
SyncResult<void> await_verdict(SyncTransport& transport) {
  auto reply = answer(transport);
  if (!reply) return std::unexpected(reply.error());
  if (std::holds_alternative<msg::Done>(*reply)) return {};
  if (auto* e = std::get_if<msg::Error>(&*reply)) return std::unexpected<SyncError>(SyncError::Remote{e->text});
  return unexpected("Done", *reply);
}

SyncResult<SessionReport> run_initiator(core::Database& database, SyncTransport& peer, std::uint64_t node_id,
                                        PatchLimits limits) {
  Channel transport(peer, Channel::Peer::Listener);
  if (auto s = transport.send(msg::TableListRequest{false}); !s) return std::unexpected(s.error());
  auto reply = transport.recv();
  if (!reply) return std::unexpected(reply.error());
  if (auto* e = std::get_if<msg::Error>(&*reply)) return std::unexpected<SyncError>(SyncError::Remote{e->text});
  auto* list = std::get_if<msg::TableListResponse>(&*reply);
  if (!list) return unexpected("TableListResponse", *reply);
  if (auto broken = validate_table_list(list->tables)) return rule_error(transport, *broken);
  auto local = local_tables(database);
  if (!local) return database_error(transport, local.error());

  std::map<ByteString, const TableInfo*> remote;
  for (const TableInfo& t : list->tables) remote.emplace(t.name, &t);
  std::map<ByteString, SyncTableSnapshot*> mine;
  for (const auto& t : local->tables) mine.emplace(t->name(), t.get());

  // `_schema` first, so that the listener knows every table before its
  // rows; then the SQL tables, parents first; then the rest by name.
  std::vector<ByteString> names;
  std::set<ByteString> placed;
  auto place = [&](ByteString name) {
    if (placed.insert(name).second) names.push_back(std::move(name));
  };
  const ByteString schema_name(kSchemaTable.begin(), kSchemaTable.end());
  if (mine.contains(schema_name) || remote.contains(schema_name)) place(schema_name);
  std::map<std::string, ByteString, std::less<>> sql_tables;
  for (const auto& [name, _] : mine) {
    const std::string text = text_of(name);
    if (local->sql.role(text) == TableRole::Sql) sql_tables.emplace(text, local->sql.definitions.at(text));
  }
  auto order = parents_first(sql_tables);
  if (!order) return rule_error(transport, "catalog: " + order.error().message());
  for (const std::string& name : *order) place(ByteString(name.begin(), name.end()));
  std::vector<ByteString> rest;
  for (const auto& [name, _] : remote) rest.push_back(name);
  for (const auto& [name, _] : mine) rest.push_back(name);
  std::sort(rest.begin(), rest.end());
  for (ByteString& name : rest) place(std::move(name));

  SessionReport report;
  report.memory_tables_skipped = has_memory_tables(*local);
  for (const ByteString& name : names) {
    const auto r = remote.find(name);
    const auto l = mine.find(name);
    const bool has_remote = r != remote.end();
    SyncTableSnapshot* table = l != mine.end() ? l->second : nullptr;
    const TableRole role = local->sql.role(text_of(name));
    if (table ? !sent(role) : local->sql.name_role(text_of(name)) != TableRole::Sql) continue;
    if (has_remote && table && !all_zero(table->root_hash()) && table->root_hash() == r->second->root_hash) continue;
    msg::TableSyncBegin begin{name, table ? table->root_page() : kNoPage, table ? table->root_hash() : Hash{}};
    if (auto s = transport.send(begin); !s) return std::unexpected(s.error());
    if (table) {
      TableSyncSummary summary{name};
      std::optional<SyncError> refused;  // how a patch's exchange ended, when it failed
      PatchStream out(
          txn::name_text(name), node_id, limits,
          [&](ByteString patch) -> StorageResult<void> {
            auto ack = send_patch(transport, std::move(patch));
            if (!ack) {
              refused = ack.error();
              return std::unexpected<StorageError>(StorageError::Sync{ack.error().message()});
            }
            summary.applied += ack->applied, summary.skipped += ack->skipped, summary.unchanged += ack->unchanged;
            return {};
          },
          [&](std::span<const std::uint8_t> key) { return key_text(local->sql, text_of(name), key); },
          role == TableRole::Schema ? synced_definition(local->sql) : PatchStream::Keep{});
      // A table the listener lacks goes whole, and at least as an empty
      // patch, which makes the table there.
      auto streamed = has_remote ? diff_table(*table, transport, r->second->root_page, r->second->root_hash, out)
                                 : collect_subtree(*table, table->root_page(), out);
      if (streamed) streamed = out.finish(!has_remote);
      if (!streamed) {
        if (refused) return std::unexpected(*refused);
        if (transport.gone()) return std::unexpected(*transport.gone());
        return database_error(transport, streamed.error());
      }
      if (out.patches_sent() > 0) report.tables.push_back(std::move(summary));
    }
    if (auto s = transport.send(msg::TableSyncEnd{name}); !s) return std::unexpected(s.error());
  }
  if (auto s = transport.send(msg::Done{}); !s) return std::unexpected(s.error());
  auto verdict = await_verdict(transport);
  (void)transport.close();
  if (!verdict) return std::unexpected(verdict.error());
  return report;
}

namespace {

// The responder's state between requests.
class Responder {
 public:
  Responder(sql::Connection& connection, SyncTransport& transport, ResponderOptions options)
      : conn_(connection), db_(connection.database()),
        t_(transport, Channel::Peer::Pusher, options.older_pusher_window), options_(std::move(options)) {}

  SyncResult<SessionReport> run() {
    try {
      return converse();
    } catch (const std::bad_alloc&) {
      applier_.reset();  // which rolls the push back
      return rule_error(t_, out_of_memory_refusal());
    }
  }

 private:
  // Runs the work under a progress beat; then its outcome, and the
  // pusher's going away if it went meanwhile (which stopped the work
  // unless it was to finish).
  template <typename Work>
  auto at_work(ProgressBeat::IfPusherGoes if_gone, Work work) {
    ProgressBeat beat(t_, db_, options_.progress_interval, if_gone);
    auto outcome = work();
    return std::pair{std::move(outcome), beat.stop()};
  }

  SyncResult<SessionReport> converse() {
    auto first = t_.recv();
    if (!first) return std::unexpected(first.error());
    if (std::holds_alternative<msg::Done>(*first)) return finish();
    if (auto* e = std::get_if<msg::Error>(&*first)) return std::unexpected<SyncError>(SyncError::Remote{e->text});
    auto* request = std::get_if<msg::TableListRequest>(&*first);
    if (!request) return unexpected("TableListRequest", *first);
    if (request->crdt_aware)
      return fail_told(t_, SyncError::HandshakeFailed{"peer uses a different CRDT mode"}, "peers use different CRDT modes");
    auto local = local_tables(db_);
    if (!local) return listener_error(t_, local.error());
    report_.memory_tables_skipped = has_memory_tables(*local);
    msg::TableListResponse response;
    for (auto& t : local->tables) {
      const TableRole role = local->sql.role(text_of(t->name()));
      if (role != TableRole::Schema && role != TableRole::OtherCatalog && role != TableRole::Sql) continue;
      response.tables.push_back(t->info());
      advertised_.emplace(t->name(), std::move(t));
    }
    std::sort(response.tables.begin(), response.tables.end(),
              [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    if (auto broken = validate_table_list(response.tables)) return rule_error(t_, *broken);
    applier_ = std::make_unique<SqlApplier>(conn_, local->snapshot, std::move(local->sql), options_.hooks);
    if (auto s = t_.send(response); !s) return std::unexpected(s.error());
    for (;;) {
      auto m = t_.recv();
      if (!m) return std::unexpected(m.error());
      if (std::holds_alternative<msg::Done>(*m)) {
        if (active_) return std::unexpected<SyncError>(SyncError::UnexpectedMessage{"TableSyncEnd", "Done"});
        // The push has come whole: it is committed even if the pusher goes
        // now and misses the reply.
        auto [committed, gone] = at_work(ProgressBeat::IfPusherGoes::Finish, [&] { return applier_->commit(); });
        if (!committed) return gone ? std::unexpected(*gone) : rule_error(t_, committed.error().text);
        (void)t_.send(msg::Done{});
        return finish();
      }
      if (auto* e = std::get_if<msg::Error>(&*m)) return std::unexpected<SyncError>(SyncError::Remote{e->text});
      auto step = serve(*m);
      if (!step) return std::unexpected(step.error());
    }
  }

  SyncResult<SessionReport> finish() {
    if (auto c = t_.close(); !c) return std::unexpected(c.error());
    return std::move(report_);
  }

  SyncResult<void> refuse(std::string text) { return t_.send(msg::Error{std::move(text)}); }

  // The advertised snapshot of the active table, or the refusal's text.
  std::expected<SyncTableSnapshot*, std::string> active_table(const char* outside, const std::vector<std::uint32_t>& pages,
                                                              const char* one_page) {
    if (!active_) return std::unexpected(std::string(outside));
    const auto it = advertised_.find(*active_);
    if (it == advertised_.end()) return std::unexpected(fmt("table '{}' was not advertised", txn::name_text(*active_)));
    if (pages.size() != 1 || pages[0] == kNoPage) return std::unexpected(std::string(one_page));
    return it->second.get();
  }

  SyncResult<void> serve(const SyncMessage& m) {
    if (const auto* begin = std::get_if<msg::TableSyncBegin>(&m)) {
      if (active_) return refuse("nested table sync scope");
      if (begin->name.empty() || begin->name.size() > kMaxNameLength)
        return refuse(fmt("invalid table sync name length {}", begin->name.size()));
      if (reserved(begin->name)) return refuse("reserved tables cannot be synchronized directly");
      if (begin->root_page == kNoPage && !advertised_.contains(begin->name))
        return refuse("table was advertised by neither peer");
      active_ = begin->name;
      summarised_ = false;
      return {};
    }
    if (const auto* end = std::get_if<msg::TableSyncEnd>(&m)) {
      if (!active_ || *active_ != end->name) return refuse("table sync end does not match the active table");
      active_.reset();
      return {};
    }
    if (const auto* request = std::get_if<msg::DigestRequest>(&m)) {
      auto table = active_table("digest request outside a table sync", request->pages,
                                "digest request must contain exactly one page");
      if (!table) return refuse(table.error());
      auto digest = (*table)->page_digest(request->pages[0]);
      if (!digest && digest.error().is<StorageError::Interrupted>()) return listener_error(t_, digest.error());
      if (!digest) return refuse(digest.error().message());
      return t_.send(msg::DigestResponse{{std::move(*digest)}});
    }
    if (std::holds_alternative<msg::EntriesRequest>(m)) return refuse("entries requests are not served by a sync listener");
    if (const auto* data = std::get_if<msg::PatchData>(&m)) return apply(*data);
    return refuse("unexpected message in table sync");
  }

  SyncResult<void> apply(const msg::PatchData& data) {
    if (!active_) return refuse("patch outside a table sync");
    auto patch = PatchView::decode(data.patch);
    if (!patch) return fail_told(t_, SyncError::Patch{patch.error()}, patch.error().message());
    if (patch->crdt())
      return fail_told(t_, SyncError::HandshakeFailed{"patch uses a different CRDT mode"},
                       "patch CRDT mode differs from the negotiated session");
    auto [outcome, gone] =
        at_work(ProgressBeat::IfPusherGoes::Stop, [&] { return applier_->apply(text_of(*active_), *patch); });
    // The push is rolled back as the responder goes: the applier with it.
    if (gone) return std::unexpected(*gone);
    if (!outcome) return rule_error(t_, outcome.error().text);
    // A table's entries may come in several patches: one summary a table.
    if (!summarised_) report_.tables.push_back(TableSyncSummary{*active_});
    summarised_ = true;
    TableSyncSummary& summary = report_.tables.back();
    summary.applied += outcome->applied, summary.skipped += outcome->skipped, summary.unchanged += outcome->unchanged;
    return t_.send(msg::PatchAck{outcome->applied, outcome->skipped, outcome->unchanged});
  }

  sql::Connection& conn_;
  core::Database& db_;
  Channel t_;
  ResponderOptions options_;
  std::map<ByteString, std::unique_ptr<SyncTableSnapshot>> advertised_;
  std::unique_ptr<SqlApplier> applier_;
  std::optional<ByteString> active_;
  bool summarised_ = false;  // the active table has its summary
  SessionReport report_;
};

}  // namespace

SyncResult<SessionReport> run_responder(sql::Connection& connection, SyncTransport& transport,
                                        ResponderOptions options) {
  return Responder(connection, transport, std::move(options)).run();
}

StorageResult<SyncSummaries> serve_sync(sql::Connection& connection, Socket socket, Psk key,
                                        std::chrono::milliseconds handshake_limit) {
  const HandshakeDeadline deadline = HandshakeDeadline::from_now(handshake_limit);
  if (auto p = prepare_socket(socket, kSyncTimeoutSeconds); !p) return std::unexpected<io::StorageError>(StorageError::io(p.error()));
  auto transport = responder_handshake(std::move(socket), key, deadline);
  if (!transport) return std::unexpected(transport.error().into_storage_error());
  // Made before the table list is taken, whose generation a first id would
  // move on; after the handshake, so that the pusher hears why it failed.
  // Its first request is read first: a connection closed with a request
  // unread is reset, and the refusal lost with it.
  if (auto id = connection.database().node_id(); !id) {
    (void)(*transport)->recv();
    return std::unexpected(listener_error(**transport, id.error()).error().into_storage_error());
  }
  auto report = run_responder(connection, **transport);
  if (!report) return std::unexpected(report.error().into_storage_error());
  return pairs(*report);
}

StorageResult<SyncSummaries> push_sync(core::Database& database, std::string_view address, Psk key) {
  auto id = database.node_id();
  if (!id) return std::unexpected(id.error());
  auto socket = connect_numeric(address, kSyncTimeoutSeconds);
  if (!socket) return std::unexpected<io::StorageError>(StorageError::io(socket.error()));
  if (auto p = prepare_socket(*socket, kSyncTimeoutSeconds); !p) return std::unexpected<io::StorageError>(StorageError::io(p.error()));
  auto transport = initiator_handshake(std::move(*socket), key);
  if (!transport) return std::unexpected(transport.error().into_storage_error());
  auto report = run_initiator(database, **transport, *id);
  if (!report) return std::unexpected(report.error().into_storage_error());
  return pairs(*report);
}

}  // namespace roz::sync
