// The official TypeScript SDK client against the rozaradiz-mcp program over
// stdio: the handshake, ping, the tool list (every schema must compile), a
// call of each tool whose structured result must match its output schema,
// and the resource lists. Prints one summary line; exits 1 on a failure.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv2020 from "ajv/dist/2020.js";

const [python, root, db] = process.argv.slice(2);
let passed = 0;
let failed = 0;
function check(what, ok, detail = "") {
  if (ok) {
    passed += 1;
  } else {
    failed += 1;
    console.error(`FAILED: ${what} ${detail}`);
  }
}

const program = "import sys; from rozaradiz import console; sys.argv[0] = 'rozaradiz-mcp'; console.mcp_main()";
const transport = new StdioClientTransport({
  command: python,
  args: ["-c", program, "--db", db, "--embedder", "mock"],
  env: { ...process.env, KESTRIX_KEY: "s3cret", PYTHONPATH: `${root}/python` },
  stderr: "pipe",
});
const client = new Client({ name: "rozaradiz-sdk-test", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
check("server identity", info?.name === "kestrix-mem" && info?.version === "2.7.0", JSON.stringify(info));
check("capabilities", JSON.stringify(client.getServerCapabilities()) === '{"resources":{},"tools":{}}');
check("ping", JSON.stringify(await client.ping()) === "{}");

// Strict mode, as hosts that validate tool schemas strictly use it: an
// unknown keyword, a keyword without the type it applies to, or a required
// member without its definition refuses the schema.
const ajv = new Ajv2020({ strict: true });
function compiles(schema) {
  try {
    return [ajv.compile(schema), ""];
  } catch (e) {
    return [undefined, String(e.message)];
  }
}
const { tools } = await client.listTools();
const validators = new Map();
for (const tool of tools) {
  const [input, inputError] = compiles(tool.inputSchema);
  check(`${tool.name} input schema compiles strictly`, input !== undefined, inputError);
  const [output, outputError] = tool.outputSchema === undefined ? [undefined, "none"] : compiles(tool.outputSchema);
  check(`${tool.name} output schema compiles strictly`, output !== undefined, outputError);
  if (output !== undefined) validators.set(tool.name, output);
}
check("tool order", tools.map((t) => t.name).join(",") ===
  "mem_recall,mem_fetch,mem_get,mem_edges,mem_profile,mem_summarize,mem_verify,mem_remember,mem_remember_batch," +
  "mem_update,mem_link,mem_unlink,mem_evolve,mem_evict,mem_forget", tools.map((t) => t.name).join(","));

// The server holds tools/call to a token bucket (a burst of 20); a refused
// call is sent again once the server's retryAfterMs has passed.
async function callTool(params) {
  for (;;) {
    try {
      return await client.callTool(params);
    } catch (e) {
      if (e.code !== -31999 || e.data?.retryAfterMs === undefined) throw e;
      await new Promise((resolve) => setTimeout(resolve, e.data.retryAfterMs + 10));
    }
  }
}

// Calls a tool whose call must succeed and whose structured result must
// match its output schema; answers the structured result.
async function call(name, args) {
  const result = await callTool({ name, arguments: args });
  check(`${name} ${JSON.stringify(args)} succeeds`, !result.isError, JSON.stringify(result.content));
  const validate = validators.get(name);
  if (validate !== undefined && !result.isError) {
    check(`${name} structured content`, validate(result.structuredContent), JSON.stringify(validate.errors));
  }
  return result;
}

const first = (await call("mem_remember", { text: "the sky is blue", payload: { topic: "sky" } })).structuredContent;
const second = (await call("mem_remember", { text: "so is the sea", kind: "note", sources: [first.id], evidence: "seen" }))
  .structuredContent;
check("remember ids", first.id === 1 && second.id === 2 && second.inserted === true, JSON.stringify(second));
const keyed = { text: "a keyed note", kind: "log", idempotency_key: "log-1" };
const stored = (await call("mem_remember", keyed)).structuredContent;
const replayed = (await call("mem_remember", keyed)).structuredContent;
check("keyed replay", stored.inserted === true && replayed.id === stored.id && replayed.inserted === false,
  JSON.stringify([stored, replayed]));
const batch = { atoms: [{ text: "one", kind: "log", idempotency_key: "b-1" }, { ...keyed }] };
const batched = (await call("mem_remember_batch", batch)).structuredContent;
check("batch outcomes", JSON.stringify(batched.results.map((r) => r.inserted)) === "[true,false]" &&
  batched.results[1].id === stored.id, JSON.stringify(batched));
const fetched = await call("mem_fetch", { limit: 1 });
check("fetch cursor", fetched.structuredContent.next_after_id === 1, JSON.stringify(fetched.structuredContent));
check("fetch links", fetched.content.some((c) => c.type === "resource_link" && c.uri === "memory://atom/1"));
const got = await call("mem_get", { ids: [9, 2] });
check("get order", got.structuredContent.results.map((r) => r.found).join(",") === "false,true");
await call("mem_summarize", {});
const recalled = await call("mem_recall", { query: "sky", kinds: ["fact", "note"], graph_depth: 1 });
check("recall hits", recalled.structuredContent.hits.length === 2, JSON.stringify(recalled.structuredContent));
const traced = await call("mem_recall", { query: "sea", kinds: ["note"], provenance: true });
check("recall provenance", JSON.stringify(traced.structuredContent.hits.map((h) => h.derived_from)) === "[[1]]",
  JSON.stringify(traced.structuredContent));
await call("mem_update", { id: 1, payload: { topic: "sky", checked: true } });
await call("mem_link", { src: 2, dst: 1, kind: "refines", weight: 0.5 });
const edges = await call("mem_edges", { limit: 1 });
check("edges page", JSON.stringify(edges.structuredContent.next_after) === '{"dst":1,"kind":"derived_from","src":2}' &&
  edges.structuredContent.edges[0].evidence === "seen", JSON.stringify(edges.structuredContent));
const rest = await call("mem_edges", { after: edges.structuredContent.next_after });
check("edges resume", rest.structuredContent.edges.map((e) => e.kind).join(",") === "refines" &&
  rest.structuredContent.next_after === null, JSON.stringify(rest.structuredContent));
const unlinked = await call("mem_unlink", { src: 2, dst: 1, kind: "refines" });
check("unlink removed", unlinked.structuredContent.removed === true);
const refused = await callTool({ name: "mem_link", arguments: { src: 1, dst: 2, kind: "Causes" } });
check("tool refusal", refused.isError === true && refused.content[0].text === "unknown edge kind 'Causes'");

const profiled = await call("mem_profile", { query: "sea", depth: 1 });
check("profile links", profiled.content.filter((c) => c.type === "resource_link").length ===
  profiled.structuredContent.atoms.length, JSON.stringify(profiled.structuredContent));
const verified = await call("mem_verify", { ids: [1, 99] });
check("verify verdicts", verified.structuredContent.attestations.map((a) => a.verdict).join(",") ===
  "authentic,missing", JSON.stringify(verified.structuredContent));
const attested = await call("mem_recall", { query: "sky", attest: true });
check("recall attestations", attested.structuredContent.hits.every((h) => h.attestation.atom === h.id));
await call("mem_evolve", { atom_id: 1, max_distance: 2 });
const evicted = await call("mem_evict", { policy: "expired" });
check("evict count", evicted.structuredContent.removed === 0, JSON.stringify(evicted.structuredContent));
const forgotten = await call("mem_forget", { ids: [second.id] });
check("forget receipt", forgotten.structuredContent.rowsDeleted === 1 &&
  forgotten.structuredContent.cryptographicErasure === true &&
  forgotten.structuredContent.slotsErased[0].atomId === second.id, JSON.stringify(forgotten.structuredContent));
const guarded = await callTool({ name: "mem_forget", arguments: { ids: [1], force: true, confirm_region: "x" } });
check("forget guard", guarded.isError === true &&
  guarded.content[0].text === "force is disabled; restart with --allow-protected-memory-erasure");

// A 9 MiB argument of the wrong type is refused with a short text that
// quotes only its start and gives its length.
const huge = await callTool({ name: "mem_get", arguments: { ids: "x".repeat(9437184) } });
check("huge argument echo", huge.isError === true && huge.content[0].text ===
  `ids must be an array of atom ids, got "${"x".repeat(64)}"... (9437184 bytes)`, huge.content[0].text.slice(0, 200));

// Evidence that no read could return is refused before anything is stored.
const heavy = await callTool({ name: "mem_link",
  arguments: { src: stored.id, dst: 1, kind: "causes", evidence: "e".repeat(6291456) } });
check("oversized evidence refused", heavy.isError === true &&
  heavy.content[0].text.startsWith("the edge is too large to be read back through this server"),
  heavy.content[0].text.slice(0, 200));

// A quote is six bytes of an answer (escaped in structuredContent, again in
// the text): a text of quotes that fits its answer reads back whole, and one
// whose answer would pass the 10 MiB frame is refused before it is stored.
const quotes = '"'.repeat(1700000);
const quoted = (await call("mem_remember", { text: quotes })).structuredContent;
const quotedBack = await call("mem_get", { ids: [quoted.id] });
check("quoted text reads back", quotedBack.structuredContent.results[0].atom?.text === quotes);
const overQuoted = await callTool({ name: "mem_remember", arguments: { text: '"'.repeat(2306867) } });
check("quoted text over the frame refused", overQuoted.isError === true &&
  overQuoted.content[0].text.startsWith("the atom is too large to be read back through this server: its answer from"),
  overQuoted.content[0].text.slice(0, 200));

// A response sent by the client is not answered: an answer would reach the
// SDK as a response to a request it never made.
const strays = [];
client.onerror = (e) => strays.push(String(e.message));
await transport.send({ jsonrpc: "2.0", id: 424242, result: {} });
check("a client's response goes unanswered", JSON.stringify(await client.ping()) === "{}" && strays.length === 0,
  strays.join("; "));

const templates = await client.listResourceTemplates();
check("resource templates", JSON.stringify(templates.resourceTemplates.map((t) => t.uriTemplate)) ===
  '["memory://atom/{id}"]', JSON.stringify(templates));
const read = await client.readResource({ uri: "memory://atom/+1" });
check("resource read", read.contents.length === 1 && JSON.parse(read.contents[0].text).id === 1 &&
  read.contents[0].uri === "memory://atom/+1", JSON.stringify(read));
const resources = await client.listResources();
check("resources", JSON.stringify(resources.resources) === "[]");
try {
  await callTool({ name: "no_such_tool", arguments: {} });
  check("unknown tool refused", false);
} catch (e) {
  check("unknown tool refused", String(e.message).includes("unknown tool: no_such_tool"), e.message);
}
await client.close();

console.log(`${tools.length} tools listed`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
