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

const ajv = new Ajv2020({ strict: false });
const { tools } = await client.listTools();
for (const tool of tools) {
  check(`${tool.name} input schema`, ajv.validateSchema(tool.inputSchema), JSON.stringify(ajv.errors));
  check(`${tool.name} output schema`, tool.outputSchema !== undefined && ajv.validateSchema(tool.outputSchema));
  const result = await client.callTool({ name: tool.name, arguments: {} });
  if (!result.isError) {
    const validate = ajv.compile(tool.outputSchema);
    check(`${tool.name} structured content`, validate(result.structuredContent), JSON.stringify(validate.errors));
  }
}
const templates = await client.listResourceTemplates();
check("resource templates", Array.isArray(templates.resourceTemplates));
const resources = await client.listResources();
check("resources", JSON.stringify(resources.resources) === "[]");
try {
  await client.callTool({ name: "no_such_tool", arguments: {} });
  check("unknown tool refused", false);
} catch (e) {
  check("unknown tool refused", String(e.message).includes("unknown tool: no_such_tool"), e.message);
}
await client.close();

console.log(`${tools.length} tools listed`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
