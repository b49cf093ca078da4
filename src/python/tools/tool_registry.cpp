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
  return to_string(path->get());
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
               "absolute form now; a path that cannot be resolved raises\nOperationalError. Returns None."),
    ROZ_METHOD("add_file_read", add_file_read,
               "add_file_read($self, allowed)\n--\n\nAdd the built-in tool \"file_read\", which reads files under the "
               "roots\n`allowed`. `allowed` is a sequence (not a str) of paths, each resolved to its\ncanonical "
               "absolute form now; a path that cannot be resolved raises\nOperationalError. Returns None."),
    ROZ_METHOD("add_file_write", add_file_write,
               "add_file_write($self, allowed)\n--\n\nAdd the built-in tool \"file_write\", which writes files under "
               "the roots\n`allowed`. `allowed` is a sequence (not a str) of paths, each resolved to its\ncanonical "
               "absolute form now; a path that cannot be resolved raises\nOperationalError. Returns None."),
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
               "once. Returns None; raises\nOperationalError for an "
               "unresolvable `workdir`, a name that is not a bare\nbasename or a program not found on PATH, and "
               "OverflowError for an\nout-of-range `timeout_ms`. Inside an agent run a call also ends at the\n"
               "run's wall-time cap.\n\n"
               "The command gets this process's environment minus every variable that\nlooks like a credential. A "
               "name is read as words, cut at _, - and . and\nwhere camelCase turns upward, in any case and in the "
               "singular; a\nword may end in a term glued on (DBPASS, accessToken, JSESSIONID).\nBy the name: the "
               "names GH_TOKEN, GITHUB_TOKEN, OPENAI_API_KEY,\nANTHROPIC_API_KEY, AWS_SESSION_TOKEN, "
               "AWS_SECRET_ACCESS_KEY,\nGOOGLE_APPLICATION_CREDENTIALS, KESTRIX_KEY, SSH_AUTH_SOCK, SSHPASS and\n"
               "KEY; a part PASSWORD, PASSWD, PASSPHRASE, PASSFILE, CREDENTIAL, SECRET\n(not SECRETARY), APIKEY, "
               "APITOKEN, AUTHTOKEN, PRIVATEKEY, ACCESSKEY,\nSESSIONID, SESSID or CONNECTIONSTRING, in a word or "
               "spelled by words\n(API_KEY, SESSION_ID); a word PASS, PW, PWD, PAT, AUTH, OAUTH, OAUTH2,\n"
               "BEARER, COOKIE, WEBHOOK, AUTHORIZATION, JWT, DSN or TOKEN, but not an\nordinary word ending so "
               "(BYPASS, COMPASS, ASKPASS, COMPAT), not PASS, PW,\nPWD or PAT as the first of several words "
               "(PW_TEST_HTML_REPORT_OPEN), not\nPASS, PW, PWD, PAT, AUTH or TOKEN before a last word naming a "
               "setting\n(METHOD, TYPE, MODE, SCHEME, PROVIDER, URL, HOST and the like:\nAUTH_METHOD), and not "
               "TOKEN in a name that counts, limits or meters\n(a word MAX, MIN, LIMIT, COUNT, NUM, NUMBER, BUDGET, "
               "PER, RATE, QUOTA or\nTOTAL: MAX_TOKENS, TOKEN_BUDGET, TOKENS_PER_MINUTE); a last word KEY\n"
               "(ENCRYPTION_KEYS), but not after SORT, PRIMARY, FOREIGN, PARTITION,\nCACHE, UNIQUE, INDEX, SHARD, "
               "ROUTING, CLUSTER, HASH, RANGE or PUBLIC,\nnor in a name that counts. By the value: a pair key=value "
               "or\nkey: value (spaces and a quote allowed, so JSON members and header\nlists count) whose key ends "
               "in PASSWORD, PASSWD, PASSPHRASE, SECRET,\nTOKEN, SIGNATURE, APIKEY, ACCOUNTKEY, PRIVATEKEY, "
               "ACCESSKEY,\nAUTHORIZATION or COOKIE, or is PWD, PASS or SIG (--password=x,\n\"private_key\": ..., "
               "Authorization: Bearer x, sig=, X-Amz-Signature=);\na URL whose user-info holds a password, whatever "
               "it holds\n(postgres://u:2024/pw@h/db, postgres://u:12#ab@h/db, mysql://u:12?ab@h/db,\n"
               "redis://u:123 456@h; an @ in the URL's path, after a / in its user part,\nis not user-info) or "
               "is a token (ghp_..., glpat-..., or 32 or more\nletters, digits, - and _ with a digit among them); "
               "or\nuser:password@host without a scheme. The shell's "
               "PWD and OLDPWD, PATH,\nHOME, LANG and the like pass unchanged."),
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
