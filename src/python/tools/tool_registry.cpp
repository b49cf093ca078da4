#include "python/tools/tool_registry.h"

#include "ai/tools/file_tools.h"
#include "ai/tools/mem_recall_tool.h"
#include "ai/tools/mem_remember_tool.h"
#include "ai/tools/run_command_tool.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/errors/exception_classes.h"
#include "python/memory/memory.h"
#include "python/tools/tool_bridge.h"

namespace roz::python {
namespace {

ai::ToolRegistry& registry_of(PyObject* self) { return value_of<ToolRegistryValue>(self).registry; }

// A str, or an object whose file-system path is a str.
PyResult<std::string> path_argument(PyObject* object) {
  auto path = checked(PyOS_FSPath(object));
  if (!path) return fail(std::move(path.error()));
  if (!PyUnicode_Check(path->get())) return fail(not_an_instance(path->get(), "PyString"));
  return to_path(path->get());
}

PyResult<std::vector<std::string>> path_list(PyObject* object) {
  auto items = to_sequence(object);
  if (!items) return fail(std::move(items.error()));
  std::vector<std::string> paths;
  for (const PyRef& item : *items) {
    auto path = path_argument(item.get());
    if (!path) return fail(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  return paths;
}

PyResult<PyRef> registered(PyObject* self, ai::ToolResult<std::unique_ptr<ai::AgentTool>> tool) {
  if (!tool) return fail(tool_error_to_pyerr(tool.error()));
  registry_of(self).register_tool(std::move(*tool));
  return PyRef::none();
}

// A method's hold on the registry (shared for reading, exclusive for
// changing) and its bound arguments.
template <typename Hold>
struct HeldCall {
  Hold hold;
  BoundArgs a;
};

template <bool Exclusive>
auto held_call(PyObject* self, const CallArgs& call, const Signature& signature) {
  BorrowFlag& flag = instance_of<ToolRegistryValue>(self)->borrow;
  auto hold = [&] {
    if constexpr (Exclusive) {
      return flag.exclusive();
    } else {
      return flag.shared();
    }
  }();
  using Hold = std::remove_cvref_t<decltype(*hold)>;
  using Result = PyResult<HeldCall<Hold>>;
  if (!hold) return Result(std::unexpected(std::move(hold.error())));
  auto a = bind(signature, call);
  if (!a) return Result(std::unexpected(std::move(a.error())));
  return Result(HeldCall<Hold>{std::move(*hold), std::move(*a)});
}

PyResult<PyRef> registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"ToolRegistry.__new__()", {}, {}};
  if (auto a = bind(signature, args, kwargs); !a) return fail(std::move(a.error()));
  return make_instance<ToolRegistryValue>(type);
}

PyResult<PyRef> register_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"ToolRegistry.register()", {{"tool", true}}, {}};
  auto a = held_call<true>(self, call, signature);
  if (!a) return fail(std::move(a.error()));
  auto tool = tool_from_py(a->a[0]);
  if (!tool) return fail(std::move(tool.error()));
  registry_of(self).register_tool(std::move(*tool));
  return PyRef::none();
}

using RootedMaker = ai::ToolResult<std::unique_ptr<ai::AgentTool>> (*)(std::span<const std::string>);

template <RootedMaker Make>
PyResult<PyRef> add_rooted(PyObject* self, const CallArgs& call, const char* display) {
  const Signature signature{display, {{"allowed", true}}, {}};
  auto a = held_call<true>(self, call, signature);
  if (!a) return fail(std::move(a.error()));
  auto allowed = noted(path_list(a->a[0]), "allowed");
  if (!allowed) return fail(std::move(allowed.error()));
  return registered(self, Make(*allowed));
}

PyResult<PyRef> add_list_dir(PyObject* self, const CallArgs& call) {
  return add_rooted<&ai::make_list_dir_tool>(self, call, "ToolRegistry.add_list_dir()");
}
PyResult<PyRef> add_file_read(PyObject* self, const CallArgs& call) {
  return add_rooted<&ai::make_file_read_tool>(self, call, "ToolRegistry.add_file_read()");
}
PyResult<PyRef> add_file_write(PyObject* self, const CallArgs& call) {
  return add_rooted<&ai::make_file_write_tool>(self, call, "ToolRegistry.add_file_write()");
}

template <typename Tool>
PyResult<PyRef> add_memory_tool(PyObject* self, const CallArgs& call, const char* display) {
  const Signature signature{display, {{"memory", true}, {"region", true}}, {}};
  auto a = held_call<true>(self, call, signature);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance(a->a[0])) {
    return fail(std::move(not_an_instance(a->a[0], "Memory")).with_note("while processing 'memory'"));
  }
  auto region = noted(to_string(a->a[1]), "region");
  if (!region) return fail(std::move(region.error()));
  registry_of(self).register_tool(std::make_unique<Tool>(value_of<MemoryValue>(a->a[0]).engine, std::move(*region)));
  return PyRef::none();
}

PyResult<PyRef> add_mem_recall(PyObject* self, const CallArgs& call) {
  return add_memory_tool<ai::MemRecallTool>(self, call, "ToolRegistry.add_mem_recall()");
}
PyResult<PyRef> add_mem_remember(PyObject* self, const CallArgs& call) {
  return add_memory_tool<ai::MemRememberTool>(self, call, "ToolRegistry.add_mem_remember()");
}

PyResult<PyRef> add_run_command(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "ToolRegistry.add_run_command()", {{"allowed", true}, {"workdir", true}, {"timeout_ms", true}}, {}};
  auto a = held_call<true>(self, call, signature);
  if (!a) return fail(std::move(a.error()));
  auto allowed = noted(to_string_list(a->a[0]), "allowed");
  if (!allowed) return fail(std::move(allowed.error()));
  auto workdir = noted(path_argument(a->a[1]), "workdir");
  if (!workdir) return fail(std::move(workdir.error()));
  auto timeout = noted(to_u64(a->a[2]), "timeout_ms");
  if (!timeout) return fail(std::move(timeout.error()));
  return registered(self, ai::make_run_command_tool(*allowed, *workdir, *timeout));
}

PyResult<PyRef> names_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"ToolRegistry.names()", {}, {}};
  if (auto a = held_call<false>(self, call, signature); !a) return fail(std::move(a.error()));
  return py_str_list(registry_of(self).names());
}

PyResult<PyRef> contains_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"ToolRegistry.contains()", {{"name", true}}, {}};
  auto a = held_call<false>(self, call, signature);
  if (!a) return fail(std::move(a.error()));
  auto name = noted(to_string(a->a[0]), "name");
  if (!name) return fail(std::move(name.error()));
  return PyRef::boolean(registry_of(self).contains(*name));
}

PyResult<PyRef> specs_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"ToolRegistry.specs()", {}, {}};
  if (auto a = held_call<false>(self, call, signature); !a) return fail(std::move(a.error()));
  return py_list_of(registry_of(self).descriptors(), [](const ai::ToolDescriptor& descriptor) {
    return tool_def_to_dict(llm::ToolDef{descriptor.name, descriptor.description, descriptor.input_schema});
  });
}

PyResult<PyRef> permissions_dict(const ai::ToolPermissions& permissions) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  PyResult<void> r;
  if (permissions.network) {
    auto network = new_dict();
    if (!network) return network;
    auto domains = py_str_list(permissions.network->allow_domains);
    if (!domains) return domains;
    r = dict_set_object(network->get(), "allow_domains", std::move(*domains));
    if (r) r = dict_set_object(d, "network", std::move(*network));
  } else {
    r = dict_set_none(d, "network");
  }
  if (r && permissions.filesystem) {
    auto filesystem = new_dict();
    if (!filesystem) return filesystem;
    auto read = py_str_list(permissions.filesystem->read);
    if (!read) return read;
    auto write = py_str_list(permissions.filesystem->write);
    if (!write) return write;
    r = dict_set_object(filesystem->get(), "read", std::move(*read));
    if (r) r = dict_set_object(filesystem->get(), "write", std::move(*write));
    if (r) r = dict_set_object(d, "filesystem", std::move(*filesystem));
  } else if (r) {
    r = dict_set_none(d, "filesystem");
  }
  if (r && permissions.exec) {
    auto exec = new_dict();
    if (!exec) return exec;
    auto programs = py_str_list(permissions.exec->programs);
    if (!programs) return programs;
    r = dict_set_object(exec->get(), "programs", std::move(*programs));
    if (r) r = dict_set_text(exec->get(), "working_dir", permissions.exec->working_dir);
    if (r) r = dict_set_int(exec->get(), "timeout_ms", permissions.exec->timeout_ms);
    if (r) r = dict_set_object(d, "exec", std::move(*exec));
  } else if (r) {
    r = dict_set_none(d, "exec");
  }
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> permissions_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"ToolRegistry.permissions()", {{"name", true}}, {}};
  auto a = held_call<false>(self, call, signature);
  if (!a) return fail(std::move(a.error()));
  auto name = noted(to_string(a->a[0]), "name");
  if (!name) return fail(std::move(name.error()));
  auto permissions = registry_of(self).permissions(*name);
  if (!permissions) return PyRef::none();
  return permissions_dict(*permissions);
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;
#define ROZ_METHOD(name, body, doc) {name, method_cast(call_entry<&body>), kMethod, doc}

PyMethodDef methods[] = {
    ROZ_METHOD("register", register_method,
               "register($self, tool)\n--\n\nRegister a Python tool, replacing any tool of the same name. `tool` "
               "has\nthe str attributes `name` and `description`, an optional `input_schema`\n(a JSON-serialisable "
               "schema; {} when absent or None) and a method\n`call(arguments)` returning a str or a JSON-serialisable "
               "value. Returns\nNone; raises what reading `name` or `description` raises, or TypeError."),
    ROZ_METHOD("add_list_dir", add_list_dir,
               "add_list_dir($self, allowed)\n--\n\nAdd the built-in tool \"list_dir\", which lists directories under "
               "the\nroots `allowed`. `allowed` is a sequence (not a str) of paths, each resolved to its\ncanonical "
               "absolute form now; a path that cannot be resolved raises\nOperationalError, one holding a NUL ValueError (\"embedded null character\nin path\"). Returns None."),
    ROZ_METHOD("add_file_read", add_file_read,
               "add_file_read($self, allowed)\n--\n\nAdd the built-in tool \"file_read\", which reads files under the "
               "roots\n`allowed`. `allowed` is a sequence (not a str) of paths, each resolved to its\ncanonical "
               "absolute form now; a path that cannot be resolved raises\nOperationalError, one holding a NUL ValueError (\"embedded null character\nin path\"). Returns None."),
    ROZ_METHOD("add_file_write", add_file_write,
               "add_file_write($self, allowed)\n--\n\nAdd the built-in tool \"file_write\", which writes files under "
               "the roots\n`allowed`. `allowed` is a sequence (not a str) of paths, each resolved to its\ncanonical "
               "absolute form now; a path that cannot be resolved raises\nOperationalError, one holding a NUL ValueError (\"embedded null character\nin path\"). Returns None."),
    ROZ_METHOD("add_mem_recall", add_mem_recall,
               "add_mem_recall($self, memory, region)\n--\n\nAdd the built-in tool \"mem_recall\", which recalls from "
               "region `region`\n(str) of `memory` (a `Memory`; else TypeError). Returns None."),
    ROZ_METHOD("add_mem_remember", add_mem_remember,
               "add_mem_remember($self, memory, region)\n--\n\nAdd the built-in tool \"mem_remember\", which stores "
               "atoms in region\n`region` (str) of `memory` (a `Memory`; else TypeError). Returns None."),
    ROZ_METHOD("add_run_command", add_run_command,
               "add_run_command($self, allowed, workdir, timeout_ms)\n--\n\nAdd the built-in tool \"run_command\", "
               "which runs the programs named in\n`allowed` (a sequence of bare program names, not a str) in the "
               "directory\n`workdir` (a path), each call stopped after `timeout_ms` (int, 0 to\n2**64-1) milliseconds; "
               "0 is not \"no limit\": with 0 every call times out at\nonce. Programs are looked up on PATH now, "
               "once. Returns None; raises\nValueError for a `workdir` holding a NUL (\"embedded null character in\npath\"), "
               "OperationalError for an\nunresolvable `workdir`, a name that is not a bare\nbasename or a program not found on PATH, and "
               "OverflowError for an\nout-of-range `timeout_ms`. Inside an agent run a call also ends at the\n"
               "run's wall-time cap.\n\n"
               "The command gets this process's environment minus what these rules\n"
               "remove:\n"
               "\n"
               "A variable is removed when its name or its value says it holds a credential,\n"
               "and so is the build's output variable (ROZ_BUILD_DIR). A name is read as\n"
               "words: cut at \"_\", \"-\" and \".\", and where camelCase turns upward (a capital\n"
               "alone stays with the word after it: OAuthUrl reads as OAUTH URL); each word\n"
               "in upper case, trailing digits dropped and in the singular (TOKEN2 and\n"
               "TOKENS read as TOKEN), but a time word whole (MS is no plural), and a word\n"
               "of digits alone dropped (ENCRYPTION_KEY_1 reads as ENCRYPTION KEY). A word\n"
               "may end in a term glued to the word before it (DBPASS, accessToken,\n"
               "JSESSIONID), and the words so read may spell a term together (SESSION_ID2).\n"
               "\n"
               "Not removed by the name (the value may still remove it; only the whole names\n"
               "below go first): PWD, OLDPWD and XDG_SESSION_ID, and a name of several words\n"
               "whose last word is a setting: a time (TIMEOUT, TTL, EXPIRE, EXPIRY,\n"
               "EXPIRATION, LIFETIME, DELTA, INTERVAL, DURATION, SECOND, SEC, MINUTE, HOUR,\n"
               "DAY, MS), a length (LENGTH, LEN), NAME, DOMAIN, a directory (DIR,\n"
               "DIRECTORY), HEADER, POLICY, or PUBLIC KEY (ACCESS_TOKEN_EXPIRE_MINUTES,\n"
               "SECRET_NAME, JWT_PUBLIC_KEY); not a path or a file (MY_SECRET_PATH,\n"
               "TOKEN_FILE are removed).\n"
               "\n"
               "Removed by the name:\n"
               "- the names GH_TOKEN, GITHUB_TOKEN, OPENAI_API_KEY, ANTHROPIC_API_KEY,\n"
               "  AWS_SESSION_TOKEN, AWS_SECRET_ACCESS_KEY, GOOGLE_APPLICATION_CREDENTIALS,\n"
               "  KESTRIX_KEY, SSH_AUTH_SOCK, SSHPASS and KEY;\n"
               "- a name holding PASSWORD, PASSWD, PASSPHRASE, PASSFILE, PASSCODE,\n"
               "  CREDENTIAL, SECRET (not SECRETARY), APIKEY, APITOKEN, AUTHTOKEN,\n"
               "  PRIVATEKEY, ACCESSKEY, SESSIONID, SESSID, CONNECTIONSTRING, MNEMONIC,\n"
               "  SEEDPHRASE or TOTPSEED, in one word or spelled by words (API_KEY,\n"
               "  SESSION_ID, SEED_PHRASE);\n"
               "- a word PASS, PW, PWD, PAT, AUTH, OAUTH, OAUTH2, BEARER, COOKIE, WEBHOOK,\n"
               "  AUTHORIZATION, JWT, DSN, TOKEN or CRED, or one ending so (DB_PASS2,\n"
               "  DB_CREDS), but not an ordinary word (BYPASS, COMPASS, ENCOMPASS, OVERPASS,\n"
               "  UNDERPASS, SURPASS, TRESPASS, ASKPASS, COMPAT, EXPAT, SACRED), not PASS,\n"
               "  PW, PWD or PAT as the first of several words (PW_TEST_HTML_REPORT_OPEN),\n"
               "  not PASS, PW, PWD, PAT, AUTH or TOKEN before a last word METHOD, TYPE,\n"
               "  MODE, SCHEME, MECHANISM, PROVIDER, PLUGIN, BACKEND, STRATEGY, ENABLED,\n"
               "  DISABLED, REQUIRED, URL, URI, ENDPOINT, HOST or PORT (AUTH_METHOD), and\n"
               "  not TOKEN in a name that counts: a word MAX, MIN, LIMIT, COUNT, NUM,\n"
               "  NUMBER, BUDGET, PER, RATE, QUOTA or TOTAL, or TOKENS after OUTPUT, INPUT,\n"
               "  CONTEXT, PROMPT or COMPLETION (MAX_TOKENS, TOKEN_BUDGET, OUTPUT_TOKENS);\n"
               "- a last word KEY, alone or glued to a word (ROZ_KEY, MASTERKEY,\n"
               "  TS_AUTHKEY), but not after SORT, PRIMARY, FOREIGN, PARTITION, CACHE,\n"
               "  UNIQUE, INDEX, SHARD, ROUTING, CLUSTER, HASH, RANGE or PUBLIC (SORT_KEY,\n"
               "  PUBLICKEY), not an ordinary word (MONKEY, DONKEY, TURKEY, HOCKEY, JOCKEY,\n"
               "  WHISKEY, HOTKEY, TURNKEY, LACKEY, LESSKEY), nor in a name that counts\n"
               "  (MAX_KEYS).\n"
               "\n"
               "Removed by the value:\n"
               "- a pair key=value or key: value (spaces and a quote allowed, so JSON\n"
               "  members and header lists count), or an option --key value, whose key, read\n"
               "  as words like a name (token2=, api_tokens=, cookies=), holds PASSWORD,\n"
               "  PASSWD, PASSPHRASE, SECRET, CREDENTIAL, APIKEY, PRIVATEKEY, ACCESSKEY,\n"
               "  SESSIONID or SESSID, ends in TOKEN (not in a key that counts, as in a\n"
               "  name: max_tokens=), SIGNATURE, ACCOUNTKEY, AUTHORIZATION or COOKIE, has the\n"
               "  last word PWD, PASS or SIG, or has a last word KEY read as in a name, not\n"
               "  PUBLIC KEY (secret_key=, master_key=, ?key=, --password x, \"private_key\":\n"
               "  ..., Authorization: Bearer x, sig=, X-Amz-Signature=);\n"
               "- a token starting a word: ghp_, gho_, ghu_, ghs_, ghr_, github_pat_,\n"
               "  glpat-, sk-proj- or xoxb- and 8 or more letters, digits, - or _; AKIA and\n"
               "  16 capitals or digits; a JWT (eyJ..., three base64url parts); Bearer and 8\n"
               "  or more characters; or a PEM private key block;\n"
               "- a URL whose user-info holds a password, whatever it holds\n"
               "  (postgres://u:2024/pw@h/db, redis://u:123 456@h), or is a token (a prefix\n"
               "  above, or 32 or more letters, digits, - and _ with a digit among them).\n"
               "  The user-info ends at the last @ before the path; an @ after a / in the\n"
               "  user part is in the path (https://host/@alice is kept). A URL with a port\n"
               "  and a later @ (https://host:443/@alice) is removed: it cannot be told from\n"
               "  postgres://u:2024/pw@h/db, whose password begins with digits;\n"
               "- user:password@host without a scheme, the host a name (\"_\" allowed) or an\n"
               "  IPv6 literal ([::1]), the user beginning an item of the value (items are\n"
               "  cut at white space, \",\" and \";\") and the password holding anything,\n"
               "  separators too (u:pa ss@h); but not a user of digits alone, which is a\n"
               "  time (12:30@noon), nor when the item holding the \":\" reads as host:port\n"
               "  (db:22,deploy@web).\n"
               "\n"
               "PATH, HOME and LANG pass whatever they hold (their values are not read), and\n"
               "everything else passes unchanged."),
    ROZ_METHOD("names", names_method, "names($self)\n--\n\nThe names of the registered tools, as a list of str."),
    ROZ_METHOD("contains", contains_method,
               "contains($self, name)\n--\n\nTrue when a tool named `name` (str, compared exactly) is registered."),
    ROZ_METHOD("specs", specs_method,
               "specs($self)\n--\n\nThe specifications of the registered tools, as a list of dicts with\n`name`, "
               "`description` and `input_schema`."),
    ROZ_METHOD("permissions", permissions_method,
               "permissions($self, name)\n--\n\nThe permissions the tool `name` (str) declares, as a dict with the "
               "keys\n\"network\", \"filesystem\" and \"exec\" (each None when not declared), or None\nwhen no tool of "
               "that name is registered."),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROZ_METHOD

PyClass the_class({
    .qualified_name = "builtins.ToolRegistry",
    .doc = "ToolRegistry()\n--\n\nTools to hand an `Agent`; the agent takes ownership, leaving this empty,\n"
           "and a later Agent given this registry raises ValueError.",
    .basicsize = sizeof(Instance<ToolRegistryValue>),
    .dealloc = dealloc_entry<&release_instance<ToolRegistryValue>>,
    .constructor = new_entry<&registry_new>,
    .methods = methods,
});

}  // namespace

PyClass& tool_registry_class() { return the_class; }

PyFailure tool_error_to_pyerr(const ai::ToolError& error) {
  const ErrorClass cls = error.kind() == ai::ToolError::Kind::Failed ? ErrorClass::Operational : ErrorClass::Programming;
  return pyerr_from_class(cls, error.message());
}

}  // namespace roz::python
