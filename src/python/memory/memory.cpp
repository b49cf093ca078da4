#include "python/memory/memory.h"
#include "python/sql/database.h"

namespace roz::python {
namespace {

#define ROZ_CALL(name, body, doc) {name, method_cast(call_entry<&body>), METH_FASTCALL | METH_KEYWORDS, doc}
#define ROZ_NOARGS(name, body, doc) {name, method_cast(object_entry<&body>), METH_NOARGS, doc}

// The atom dict's keys, told by every method that takes atoms.
#define ROZ_ATOM_KEYS                                                          \
  "An atom is a dict with the keys:\n"                                          \
  "  kind (str, required)    what the atom is, e.g. \"fact\"; not blank, at\n"  \
  "                          most 512 bytes as UTF-8\n"                         \
  "  text (str, required)    its text, embedded by the region's embedder\n"     \
  "  payload                 any JSON-serialisable value (default None)\n"      \
  "  importance (float)      any finite value, default 0.0\n"                   \
  "  confidence (float)      from 0 to 1, default 1.0\n"                        \
  "  created_at (int)        microseconds since the epoch (default: now)\n"     \
  "  expires_at (int)        microseconds since the epoch (default: never);\n"  \
  "                          any value, even one before `created_at`: once\n"  \
  "                          it has passed, fetch and recall skip the atom\n"   \
  "  immutable (bool)        kept by `forget` unless forced (default False)\n"  \
  "  embedding (sequence)    floats of the region's dimension, used instead\n"  \
  "                          of embedding `text`\n"                             \
  "Other keys are ignored. A missing `kind` or `text` raises ValueError, and\n" \
  "so does a blank `kind` (\"kind must not be empty\") or a longer one (\"kind\n" \
  "must be at most 512 bytes\"); a value of the wrong type TypeError, a\n"      \
  "non-finite importance, a confidence outside 0 to 1 or an embedding of the\n" \
  "wrong dimension or with a component past the ANN index's bound\n"          \
  "(sqrt(3.4e38 / (8 * dim))) DataError, a lone surrogate in a string\n"       \
  "ValueError: UnicodeEncodeError in `text` or `kind`, in `payload` one\n"      \
  "naming where it is (\"found in payload $.a[1]\"). Nothing is stored when\n" \
  "an atom is refused."

// The refusals every method on a region shares.
#define ROZ_REGION_RAISES                                                       \
  "  ProgrammingError: the region does not exist (\"region '...' not found\"),\n" \
  "    or is not attached in this engine (after the file was opened again:\n"  \
  "    call `attach_existing_region` first).\n"                                 \
  "  TypeError: an argument of the wrong type.\n"
// A write waits for another thread's writer for as long as it takes: only
// the database's cancel token ends the wait (no busy timeout applies).
#define ROZ_WRITE_RAISES                                                          \
  "  OperationalError: the embedder failed (\"embedding backend error: ...\"),\n"   \
  "    the write was cancelled (\"the operation was cancelled\"), or the file\n"   \
  "    failed. A write waits without a limit while another thread writes (an\n"   \
  "    SQL transaction, a backup, another write): only a token installed with\n"  \
  "    `Database.set_cancel` ends that wait.\n"                                   \
  "  ProgrammingError: this thread holds the writer itself, in a transaction\n"   \
  "    it began (\"a write transaction is already active\").\n"
#define ROZ_EMBEDDER_RAISES                                                     \
  "  AttributeError, TypeError, ValueError: `embedder` lacks `dim`, `metric`,\n" \
  "    `model_id` or `embed_with_cancel`, or one of them is out of range.\n"

PyMethodDef methods[] = {
    ROZ_CALL("create_region", memory_create_region,
             "create_region($self, name, embedder)\n--\n\nCreate a plaintext region bound to `embedder`.\n"
             "\n"
             "`name` (str): the region, in any letter case; `embedder`: an object with\n"
             "`dim`, `metric`, `model_id` and `embed_with_cancel(texts, cancel_token)`.\n"
             "The region stays attached to this engine. Returns its id (int); a region\n"
             "of that name made alike is attached again and keeps its id.\n"
             "\n"
             "Raises:\n"
             "  ValueError: a `name` that is empty or only white space (\"name must not\n"
             "    be empty\").\n"
             "  DataError: the region exists with another dimension, metric or\n"
             "    encryption (\"region '...' already attached with encrypted=...\"), or\n"
             "    a table that is not an atom table holds the name its atoms' table\n"
             "    takes (\"table '...' is not a memory atom table (...); rename or drop\n"
             "    it to create this region\"): nothing is created.\n"
             ROZ_EMBEDDER_RAISES
             "  OperationalError: the region could not be written."),
    ROZ_CALL("create_encrypted_region", memory_create_encrypted_region,
             "create_encrypted_region($self, name, embedder)\n--\n\nCreate an encrypted region (per-atom sealing + "
             "crypto-erasure). Requires the\ndatabase to have been opened with `region_keys=True`.\n"
             "\n"
             "Arguments and result as for `create_region`.\n"
             "\n"
             "Raises:\n"
             "  ValueError: a blank `name`, as for `create_region`.\n"
             "  ProgrammingError: the database was opened without `region_keys=True`.\n"
             "  DataError: the region exists with another dimension, metric or\n"
             "    encryption, or its atoms' table name is held by a table that is\n"
             "    not an atom table (as for `create_region`).\n"
             ROZ_EMBEDDER_RAISES
             "  OperationalError: the region or its keys could not be written."),
    ROZ_CALL("attach_existing_region", memory_attach_existing_region,
             "attach_existing_region($self, name, embedder)\n--\n\nAttach an existing region bound to `embedder`.\n"
             "\n"
             "A region made in an earlier open of the file must be attached before any\n"
             "other call on it. `name` (str); `embedder` as for `create_region`, of the\n"
             "region's dimension. Returns the region's id (int).\n"
             "\n"
             "Raises:\n"
             "  ProgrammingError: no region of that name (\"region '...' not found\n"
             "    (call create_region first)\").\n"
             "  DataError: the embedder's dimension or metric is not the region's\n"
             "    (\"region '...' exists with dim 8, embedder has dim 4\").\n"
             ROZ_EMBEDDER_RAISES
             "  EncryptionError, IntegrityError: an encrypted region's keys are gone or\n"
             "    fail their check."),
    ROZ_CALL("region", memory_region,
             "region($self, name)\n--\n\nOne operational region identity, including its live key-state check.\n"
             "\n"
             "Returns a `RegionIdentity` (`name`, `dim`, `metric`, `encrypted`,\n"
             "`model_id`), or None when there is no region `name` (str). No attachment\n"
             "is needed.\n"
             "\n"
             "Raises:\n"
             "  TypeError: `name` is not a str.\n"
             "  EncryptionError, IntegrityError: an encrypted region's key state is not\n"
             "    live or fails its check.\n"
             "  OperationalError: the region records could not be read."),
    ROZ_NOARGS("regions", memory_regions,
               "regions($self)\n--\n\nIdentities for operational regions whose persisted key state is live.\n\nNo "
               "embedder or attachment is needed, but encrypted rows still authenticate\ntheir region-key binding. "
               "Use `Database.memory_maintenance().regions()` to\ninventory rows whose content key may already be "
               "unavailable.\n"
               "\n"
               "Returns a list of `RegionIdentity`.\n"
               "\n"
               "Raises:\n"
               "  EncryptionError, IntegrityError: an encrypted region's binding fails\n"
               "    its check.\n"
               "  OperationalError: the region records could not be read."),
    ROZ_CALL("drop_region", memory_drop_region,
             "drop_region($self, name)\n--\n\n"
             "Drop the region `name` (str) with its atoms, edges and idempotency keys;\n"
             "in an encrypted region every key is destroyed first. Returns None, also\n"
             "for an absent region; raises OperationalError while another operation\n"
             "uses the region, or when the file cannot be written, and TypeError when\n"
             "`name` is not a str."),
    ROZ_CALL("reclassify_region", memory_reclassify_region,
             "reclassify_region($self, name, model_id)\n--\n\nCorrect persisted model provenance without changing "
             "vectors. Use only when\nthe vectors are already correct and `model_id` is wrong.\n"
             "\n"
             "`name` (str): the region; `model_id` (str): the model that made its\n"
             "vectors. Returns None.\n"
             "\n"
             "Raises:\n"
             "  ProgrammingError: no region of that name.\n"
             "  DataError: `model_id` is not a usable model id.\n"
             "  TypeError: an argument is not a str.\n"
             "  OperationalError: the region could not be written."),
    ROZ_CALL("reembed_region", memory_reembed_region,
             "reembed_region($self, name, embedder)\n--\n\nRecompute a region's vectors with a different model, from "
             "the stored text.\n\nFor a store whose vectors are wrong, which is the opposite fault to\n"
             "`reclassify_region`. Atom ids are preserved, so edges, idempotency\nrecords, TTLs, confidence, scores "
             "and access counts all survive; only the\nvectors change, and the `SimilarTo` web is rebuilt over them."
             "\n\nRefuses rather than converting a region holding atoms that carry a vector\nbut no text, since no "
             "new vector can be computed for those.\n"
             "\n"
             "`name` (str); `embedder` as for `create_region`; the region then takes\n"
             "its dimension. Returns a `ReembedReport` (`atoms_migrated`, `model_id`,\n"
             "`ann_rebuilt`, the `SimilarTo` edges rewoven and cleared).\n"
             "\n"
             "The work is done in pages of 256 atoms, each kept when it is done. A\n"
             "call that fails or is cancelled before its first page is done leaves\n"
             "the region as it was. One that stops later keeps the pages it did: the\n"
             "region holds atoms on the new vectors and atoms still on the old, and\n"
             "every other call on it (`count`, `remember`, `recall`, ...) raises\n"
             "DataError \"region '...' stopped during re-embedding to '...'; resume\n"
             "reembed_region before using it\" until `reembed_region` is called again\n"
             "with an embedder of the same model, dimension and metric, which resumes\n"
             "after the last page done (its `atoms_migrated` counts only its own\n"
             "pages).\n"
             "\n"
             "Raises:\n"
             "  ProgrammingError: no region of that name.\n"
             "  DataError: an atom carries a vector but no text; the region is\n"
             "    part-way through a re-embed to another model.\n"
             ROZ_EMBEDDER_RAISES
             ROZ_WRITE_RAISES),
    ROZ_CALL("remember", memory_remember,
             "remember($self, region, atom)\n--\n\n"
             "Remember the atom dict `atom` in region `region` (str); returns its id (int).\n"
             "\n" ROZ_ATOM_KEYS "\n"
             "\n"
             "Raises (beyond those of the atom's keys):\n" ROZ_REGION_RAISES ROZ_WRITE_RAISES),
    ROZ_CALL("remember_batch", memory_remember_batch,
             "remember_batch($self, region, atoms)\n--\n\nRemember a list of atom dicts in one transaction. Returns "
             "their ids."
             "\n\n"
             "`atoms` is a list of atom dicts, as for `remember`; one refused atom\n"
             "refuses the batch, and none of it is stored.\n"
             "\n" ROZ_ATOM_KEYS "\n"
             "\n"
             "Raises (beyond those of the atoms' keys):\n" ROZ_REGION_RAISES ROZ_WRITE_RAISES),
    ROZ_CALL("remember_if_absent_keyed", memory_remember_if_absent_keyed,
             "remember_if_absent_keyed($self, region, atom, key)\n--\n\nRemember one atom under a non-replacing "
             "idempotency key. An identical\nretry returns the original id with `inserted = false`; changed reuse "
             "of\na live key fails without modifying the stored atom."
             "\n\n"
             "`region` (str); `atom`: an atom dict, as for `remember`; `key` (str): the\n"
             "idempotency key. Returns a `RememberOutcome` (`id`, `inserted`).\n"
             "\n" ROZ_ATOM_KEYS "\n"
             "\n"
             "Raises (beyond those of the atom's keys):\n"
             "  DataError: `key` is bound to an atom made from another request\n"
             "    (\"idempotency key is already bound to atom {id} with a different\n"
             "    request\").\n" ROZ_REGION_RAISES ROZ_WRITE_RAISES),
    ROZ_CALL("remember_if_absent_keyed_batch", memory_remember_if_absent_keyed_batch,
             "remember_if_absent_keyed_batch($self, region, entries)\n--\n\nStore `(atom, key)` pairs atomically "
             "without replacing any live key.\nOutcomes preserve input order and distinguish inserts from exact "
             "replays."
             "\n\n"
             "`entries` is a list of `(atom, key)` pairs, `key` a str. Returns a list\n"
             "of `RememberOutcome`.\n"
             "\n" ROZ_ATOM_KEYS "\n"
             "\n"
             "Raises: as `remember_if_absent_keyed` (DataError, ProgrammingError,\nOperationalError, ...), for the whole batch."),
    ROZ_CALL("remember_replacing_keyed", memory_remember_replacing_keyed,
             "remember_replacing_keyed($self, region, atom, key)\n--\n\nRemember one atom as the sole occupant of "
             "`key`, superseding whatever atom\nthat key named before. Insert, rebind and the old row's delete "
             "commit\ntogether, so concurrent writers to one key serialize instead of each\ninserting. Returns the "
             "atom's id; an identical retry returns the stored\none untouched. Keys are scoped to `(region, kind)`."
             "\n\n"
             "`region` (str); `atom`: an atom dict, as for `remember`; `key` (str): the\n"
             "idempotency key. Returns the id (int).\n"
             "\n" ROZ_ATOM_KEYS "\n"
             "\n"
             "Raises (beyond those of the atom's keys):\n" ROZ_REGION_RAISES ROZ_WRITE_RAISES),
    ROZ_CALL("remember_replacing_keyed_batch", memory_remember_replacing_keyed_batch,
             "remember_replacing_keyed_batch($self, region, entries)\n--\n\n`remember_replacing_keyed` over "
             "`(atom, key)` pairs in one transaction,\nwhich keeps bulk ingest at one fsync for the batch rather "
             "than one per\natom. Returns their ids, in order. Keys must be distinct within a batch."
             "\n\n"
             "`entries` is a list of `(atom, key)` pairs, `key` a str.\n"
             "\n" ROZ_ATOM_KEYS "\n"
             "\n"
             "Raises (beyond those of the atoms' keys):\n"
             "  DataError: a key appears twice in the batch (\"idempotency key \\\"...\\\"\n"
             "    appears twice in one batch\").\n" ROZ_REGION_RAISES ROZ_WRITE_RAISES),
    ROZ_CALL("update_atom_payload", memory_update_atom_payload,
             "update_atom_payload($self, region, atom_id, payload)\n--\n\nReplace an atom's JSON payload; returns "
             "false for an exact no-op.\n"
             "\n"
             "`region` (str); `atom_id` (int); `payload`: any JSON-serialisable value.\n"
             "Returns True when the payload changed.\n"
             "\n"
             "Raises:\n"
             "  DataError: the atom is not live, or is immutable (\"atom {id} is not\n"
             "    live and mutable in region ...\").\n"
             "  ValueError: a string of `payload` holds a lone surrogate; the message\n"
             "    says where (\"found in payload $.a[1]\").\n"
             ROZ_REGION_RAISES
             "  OperationalError: the write was cancelled or the file failed."),
    ROZ_CALL("link", memory_link,
             "link($self, region, src, dst, kind, weight=1.0)\n--\n\nLink two atoms with a typed edge "
             "(causes/contradicts/refines/precedes/\nsupersedes/derived_from/depends_on/similar_to)."
             "\n\n"
             "`region` (str); `src`, `dst` (int): atom ids of that region; `kind`\n"
             "(str): one of the eight kinds; `weight` (float). Linking again replaces\n"
             "the edge's weight. Returns None.\n"
             "\n"
             "Raises ProgrammingError when the region does not exist or is not\n"
             "attached; ValueError for an unknown kind; DataError for a weight that is\n"
             "not finite or an atom that is not live in the region; IntegrityError when\n"
             "`src` equals `dst`, whatever the kind, or a `supersedes` or `depends_on`\n"
             "edge would close a longer cycle of its kind (\"link {src}->{dst} would\n"
             "create a cycle\"); OperationalError when the file cannot be written."),
    ROZ_CALL("unlink", memory_unlink,
             "unlink($self, region, src, dst, kind)\n--\n\nRemove one exact typed edge. Returns false when it does not "
             "exist.\n"
             "\n"
             "Arguments as for `link`; returns True when the edge was removed.\n"
             "\n"
             "Raises:\n"
             "  ValueError: an unknown edge kind.\n"
             ROZ_REGION_RAISES
             "  OperationalError: the file could not be written."),
    ROZ_CALL("evolve", memory_evolve,
             "evolve($self, region, atom_id, neighbors, max_distance)\n--\n\nRecompute an atom's `similar_to` links "
             "by ANN search; returns\n`{links_added, importance}`.\n"
             "\n"
             "`atom_id` (int); `neighbors` (int): how many nearest atoms to consider;\n"
             "`max_distance` (float): the farthest a linked one may be.\n"
             "\n"
             "Raises:\n"
             "  ValueError: a negative `neighbors` (\"neighbors must not be negative,\n"
             "    got -1\").\n"
             "  DataError: the atom is not live in the region, or `max_distance` is\n"
             "    negative or not finite.\n"
             ROZ_REGION_RAISES
             "  OperationalError: the write was cancelled or the file failed."),
    ROZ_CALL("fetch", memory_fetch,
             "fetch($self, region, kind, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\n"
             "Non-semantic fetch of a `kind`, optionally narrowed by a JSONB `payload_filter`.\n\nAlways "
             "id-ascending; `newest` takes the last `limit` rows, `after_id` pages.\n"
             "\n"
             "`kind` (str); `payload_filter`: a JSON value the payload must contain\n"
             "(`@>`); `limit` (int, 0 or more); `newest` (bool); `after_id` (int): only\n"
             "atoms after it. Returns a list of `AtomHit` (with no relevance) of the\n"
             "live, unexpired atoms.\n"
             "\n"
             "Raises:\n"
             "  ValueError: a negative `limit` (\"limit must not be negative, got -1\"), or\n"
             "    a `kind` that is empty or only white space (\"kind must not be empty\").\n"
             "  DataError: a `payload_filter` holding U+0000 in a plaintext region\n"
             "    (\"payload_filter cannot hold U+0000: found in $.a\").\n"
             ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("fetch_one", memory_fetch_one,
             "fetch_one($self, region, atom_id)\n--\n\n"
             "The atom `atom_id` (int) of region `region` (str) as an `AtomHit`, or\n"
             "None when it does not exist.\n"
             "\n"
             "Raises:\n" ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("fetch_by_ids", memory_fetch_by_ids,
             "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order; missing atoms are "
             "returned as `None`.\n"
             "\n"
             "`ids` (a sequence of int). Returns a list, one `AtomHit` or None per id.\n"
             "\n"
             "Raises:\n"
             "  DataError: an id appears twice (\"atom ids must be unique; duplicate id\n"
             "    {id}\").\n"
             ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("fetch_last", memory_fetch_last,
             "fetch_last($self, region, kind)\n--\n\nThe most recently created atom of `kind`, if any.\n"
             "\n"
             "`kind` (str). Returns an `AtomHit`, or None.\n"
             "\n"
             "Raises:\n"
             "  ValueError: a `kind` that is empty or only white space (\"kind must not\n"
             "    be empty\").\n" ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("fetch_edges", memory_fetch_edges,
             "fetch_edges($self, region, *, src=None, dst=None, kind=None, limit=1000)\n--\n\nRead at most `limit` "
             "live region-local edges, optionally filtered by\n`src`/`dst`/`kind`; each is `{src, dst, kind, weight, "
             "evidence}`.\n"
             "\n"
             "`src`, `dst` (int); `kind` (str, one of the eight edge kinds); `limit`\n"
             "(int, 0 or more). Returns a list of dicts.\n"
             "\n"
             "Raises:\n"
             "  ValueError: an unknown edge kind, or a negative `limit`.\n"
             ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("count", memory_count,
             "count($self, region, kind)\n--\n\n"
             "The number (int) of live, unexpired atoms of `kind` (str) in region\n"
             "`region` (str).\n"
             "\n"
             "Raises:\n"
             "  ValueError: a `kind` that is empty or only white space (\"kind must not\n"
             "    be empty\").\n"
             ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("summarize", memory_summarize,
             "summarize($self, region, since_micros, *, after_kind=None, limit=256)\n--\n\nOne bounded "
             "kind-summary page since `since_micros`.\n"
             "\n"
             "`since_micros` (int): microseconds since the epoch; `after_kind` (str):\n"
             "the page starts after this kind; `limit` (int, 0 or more): kinds per\n"
             "page. Returns `{total, kinds, next_after_kind}`, each of `kinds` a dict\n"
             "`{kind, count, earliest, latest, avg_importance, avg_confidence}`, and\n"
             "`next_after_kind` the `after_kind` of the next page (None at the end).\n"
             "\n"
             "Raises:\n"
             "  ValueError: a negative `limit`.\n"
             ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("recall", memory_recall,
             "recall($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)\n--\n\nHybrid "
             "recall by `text` and/or a precomputed `embedding`."
             "\n\n"
             "`text` (str) is embedded by the region's embedder and also scored by its\n"
             "keywords; `embedding` (a sequence of floats of the region's dimension)\n"
             "is used as it is, instead of embedding `text`. `k` (int): how many atoms\n"
             "at most; `kinds` (list of str): only atoms of these kinds (None or an\n"
             "empty list: every kind, no filter); `options` (a\n"
             "`RecallOptions`): fusion weights, time window, payload filter, graph\n"
             "expansion, reranker. Returns a list of `AtomHit`, most relevant first\n"
             "(`id`, `kind`, `text`, `payload`, `relevance`, ...).\n"
             "\n"
             "Raises ProgrammingError when the region does not exist or is not\n"
             "attached; ValueError when neither `text` nor `embedding` is given,\n"
             "`embedding` holds a value that is not finite or `k` is negative;\n"
             "DataError when `embedding` has the wrong dimension or a component past\n"
             "the ANN index's bound, or an option is out of range; OperationalError\n"
             "when the embedder fails (\"embedding backend error: ...\") or the recall\n"
             "is cancelled."),
    ROZ_CALL("recall_mmr", memory_recall_mmr,
             "recall_mmr($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, kinds=None, "
             "options=None)\n--\n\nRecall `fetch_k` candidates from a cosine region and keep the `k` chosen by "
             "maximal\nmarginal relevance.\n"
             "\n"
             "`lambda_mult` (float, 0 to 1): 1 ranks by relevance alone, 0 by\n"
             "diversity alone; the other arguments as for `recall`. Returns a list of\n"
             "`AtomHit` in the order chosen.\n"
             "\n"
             "Raises: as `recall`, and DataError when the region's metric is not\n"
             "cosine (\"MMR recall currently requires a cosine region\") or\n"
             "`lambda_mult` is outside 0 to 1."),
    ROZ_CALL("preflight_mmr", memory_preflight_mmr,
             "preflight_mmr($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)\n--\n\nCheck the MMR limits and the "
             "attached region without embedding or reading atoms.\n"
             "\n"
             "Returns None when `recall_mmr` with these arguments would pass its\n"
             "checks.\n"
             "\n"
             "Raises: the refusals of `recall_mmr` that come before any reading\n"
             "(ProgrammingError, ValueError, DataError, TypeError)."),
    ROZ_CALL("profile", memory_profile,
             "profile($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, edge_limit=500)"
             "\n--\n\nRecall atoms and return their induced region-local edge subgraph.\n"
             "\n"
             "Arguments as for `recall`; `edge_limit` (int, 0 or more): edges at most.\n"
             "Returns `{atoms, edges, edges_truncated}`: the recalled `AtomHit`s, the\n"
             "edges between them (dicts as `fetch_edges` gives them), and whether\n"
             "`edge_limit` cut them.\n"
             "\n"
             "Raises: as `recall`; ValueError for a negative `edge_limit`, DataError\n"
             "for one out of range."),
    ROZ_CALL("evict", memory_evict,
             "evict($self, region, policy)\n--\n\nEvict atoms by policy; returns the number removed."
             "\n\n"
             "`policy` (an `EvictionPolicy`): stale, lru, expired, low_importance,\n"
             "purge_region or predicate_match, with its threshold. Returns the number\n"
             "of atoms removed (int).\n"
             "\n"
             "Raises TypeError when `policy` is not an `EvictionPolicy`;\n"
             "ProgrammingError when the region does not exist or is not attached;\n"
             "DataError for a threshold out of range (a stale age that is not\n"
             "positive, an LRU keep fraction outside (0, 1]); OperationalError when\n"
             "the work is cancelled or the file cannot be written."),
    ROZ_CALL("forget", memory_forget,
             "forget($self, region, ids, force=False, cascade_dependents=False)\n--\n\nForget atoms, optionally "
             "including their transitive provenance dependents.\n\nEncrypted regions use cryptographic erasure and "
             "return its receipt."
             "\n\n"
             "`ids` (list of int): the atoms; ids that are not live are skipped, and\n"
             "so are immutable atoms unless `force` (bool) is true.\n"
             "`cascade_dependents` (bool): also forget every atom `derived_from` them,\n"
             "transitively. Returns an `ErasureReceipt` (`erased_count`,\n"
             "`rows_deleted`, `cryptographic_erasure`, the erased key slots).\n"
             "\n"
             "In an encrypted region the atoms' keys are erased first, then their\n"
             "rows are deleted. When the keys cannot be erased, nothing is deleted.\n"
             "When the keys were erased but the rows could not be deleted, the error\n"
             "names those atoms: they can no longer be read (`verify` says\n"
             "\"key_erased\", fetches and counts leave them out), and their rows stay\n"
             "until the same ids are forgotten again, which deletes them and returns\n"
             "the receipt (the next opening of the database deletes them too).\n"
             "\n"
             "Raises TypeError when `ids` is not a list of int; ProgrammingError when\n"
             "the region does not exist or is not attached; OperationalError when the\n"
             "keys cannot be erased or the file cannot be written, or the work is\n"
             "cancelled before any key is erased (a cancel after that does not stop\n"
             "it); after the keys were erased, the error of what failed (MemoryError\n"
             "when memory ran out) with the atoms named."),
    ROZ_CALL("verify", memory_verify,
             "verify($self, region, ids)\n--\n\nAttest the integrity/origin of atoms (encrypted regions).\n"
             "\n"
             "`ids` (a sequence of int). Returns a list of `AtomAttestation`, one per\n"
             "id: `verdict` \"authentic\", \"missing\" (forgotten or never there),\n"
             "\"plaintext_unattested\" (a plaintext region) or a tampering verdict. A\n"
             "tampered atom is a verdict, not an exception.\n"
             "\n"
             "Raises:\n" ROZ_REGION_RAISES
             "  OperationalError: the read was cancelled or the file failed."),
    ROZ_CALL("persist_ann_index", memory_persist_ann_index,
             "persist_ann_index($self, region)\n--\n\nFreeze the region's ANN index into a persisted segment so a "
             "later cold reopen loads it\ninstead of rebuilding it by a full scan. Returns the segment manifest dict.\n"
             "\n"
             "Raises:\n" ROZ_REGION_RAISES
             "  OperationalError: the segment could not be written, or the work was\n"
             "    cancelled."),
    ROZ_CALL("ann_cache_status", memory_ann_cache_status,
             "ann_cache_status($self, region, *, wait=True)\n--\n\nHow this region's recall is served: `None` when "
             "no current index serves it\n(recall then scans the region exactly), else the source dict. First waits "
             "for\nthis region's index build or load that recalls asked for, which run in the\nbackground; "
             "`wait=False` answers at once with the index as it serves now.\nPlaintext regions of one "
             "dimension and metric share one atom table and so\none ANN index: the wait is for that shared "
             "index, built over the atoms of\nall of them. An encrypted region's index is its own. A "
             "plaintext region whose\nindex could not be built gives `{\"source\": \"refused\", \"refusal\": "
             "str}`.\n"
             "\n"
             "Raises:\n" ROZ_REGION_RAISES),
    ROZ_CALL("set_reranker", memory_set_reranker,
             "set_reranker($self, reranker, *, strategy=\"rrf\", rrf_k=20.0)\n--\n\nAttach a reranker applied in "
             "recall before truncation.\n"
             "\n"
             "`reranker`: an object with `model_id` and a scoring method (such as\n"
             "`MockReranker`); `strategy` (str): \"rrf\" fuses its ranks with the\n"
             "recall's by reciprocal rank fusion, \"replace\" orders by its scores\n"
             "alone; `rrf_k` (float, above 0): the rank constant of the fusion.\n"
             "Returns None.\n"
             "\n"
             "Raises:\n"
             "  AttributeError, TypeError: `reranker` lacks what a reranker has, or an\n"
             "    argument has the wrong type.\n"
             "  ValueError: an unknown `strategy` (\"unknown rerank strategy ...\n"
             "    (replace|rrf)\"), or an `rrf_k` that is not finite and above 0."),
    ROZ_NOARGS("clear_reranker", memory_clear_reranker,
               "clear_reranker($self)\n--\n\nEmpty the reranker slot: later recalls use linear fusion only.\n"
               "\n"
               "Returns None; it takes no arguments and raises no error, not even\nTypeError."),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROZ_CALL
#undef ROZ_NOARGS
#undef ROZ_ATOM_KEYS
#undef ROZ_REGION_RAISES
#undef ROZ_WRITE_RAISES
#undef ROZ_EMBEDDER_RAISES

PyClass the_class({
    .qualified_name = "builtins.Memory",
    .doc = "The memory engine over a `Database`. Obtain via `db.memory()`.\n\nShares the engine's database reference "
           "and remains usable after the originating\nPython `Database` handle closes.\n\nIt also keeps the database "
           "file open and locked until the last `Memory`\n(and every object made from it) is released: "
           "until then another process\nopening the file finds it locked.",
    .basicsize = sizeof(Instance<MemoryValue>),
    .dealloc = dealloc_entry<&release_instance<MemoryValue>>,
    .methods = methods,
});

}  // namespace

PyClass& memory_class() { return the_class; }

PyResult<PyRef> make_memory(std::shared_ptr<mem::Memory> engine) {
  return make_instance<MemoryValue>(the_class.type(), MemoryValue{std::move(engine)});
}

PyResult<MemoryCall> memory_call(PyObject* self) {
  auto hold = instance_of<MemoryValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  const std::shared_ptr<mem::Memory>& engine = value_of<MemoryValue>(self).engine;
  if (auto here = check_opener_process(*engine->database()); !here) return fail(std::move(here.error()));
  return MemoryCall{std::move(*hold), engine};
}

PyResult<std::string> string_argument(PyObject* object, const char* name) { return noted(to_string(object), name); }

PyResult<RegionCall> region_call(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  auto region = string_argument((*a)[0], "region");
  if (!region) return fail(std::move(region.error()));
  return RegionCall{std::move(*a), std::move(*held), std::move(*region)};
}

}  // namespace roz::python
