// Argument binding and the conversions every function, method and
// constructor shares.
//
// A `Signature` lists positional-or-keyword parameters, then keyword-only
// ones, each required or not, as the text signature shows them. Binding
// fills one slot per parameter (null when not given) in a fixed order:
// positional arguments from the left, keywords in the order given, then the
// required positional and the required keyword-only parameters are checked,
// all missing ones named together. Refusals are TypeErrors whose messages
// start with the callable's display name ("connect()", "Database.execute()",
// "Goal.__new__()").
//
// Conversions run afterwards in parameter order through `convert`, which
// adds the note "while processing '<name>'" to a failure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/entry.h"
#include "python/binding/failure.h"

namespace roz::python {

struct Parameter {
  const char* name;
  bool required = false;
};

struct Signature {
  const char* display;  // e.g. "connect()"
  std::vector<Parameter> positional;
  std::vector<Parameter> keyword_only;
  // The work an allocation failure of the call that the engine left
  // unnamed is told by ("remembering the atoms"); null: "running {display}".
  const char* work = nullptr;

  std::size_t size() const { return positional.size() + keyword_only.size(); }
};

// The point every binding passes once it has named its call, where tests
// make an allocation fail that no engine layer names.
inline constexpr std::string_view kBindFaultSite = "python.bind";

// Bound arguments: borrowed references, null for a parameter not given.
class BoundArgs {
 public:
  explicit BoundArgs(std::size_t n) : slots_(n, nullptr) {}
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  PyObject*& slot(std::size_t i) { return slots_[i]; }
  // Given and not None.
  bool present(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

 private:
  std::vector<PyObject*> slots_;
};

PyResult<BoundArgs> bind(const Signature& signature, const CallArgs& call);
// For constructors: a positional tuple and an optional keyword dictionary.
PyResult<BoundArgs> bind(const Signature& signature, PyObject* args, PyObject* kwargs);

// Runs one conversion and notes the parameter on failure.
template <typename T>
PyResult<T> noted(PyResult<T> result, const char* name) {
  if (result) return result;
  return fail(std::move(result.error()).with_note(std::string("while processing '") + name + "'"));
}

// The qualified name of the object's type, or "<failed to extract type name>".
std::string type_name_of(PyObject* object);
// "'{}' object is not an instance of '{}'", or for None
// "'None' is not an instance of '{}'".
PyFailure not_an_instance(PyObject* object, std::string_view wanted);

// A str (or subclass), as UTF-8 text.
PyResult<std::string> to_string(PyObject* object);
// A str naming a file: refused with ValueError "embedded null character in
// path" when it holds a NUL, which the system would cut the name at.
PyResult<std::string> to_path(PyObject* object);
// Exactly bool, or a NumPy boolean scalar.
PyResult<bool> to_bool(PyObject* object);
// NumPy boolean scalar test (by the type's qualified name).
bool is_numpy_bool(PyObject* object);
// Integers through __index__, with the interpreter's own errors.
PyResult<std::uint64_t> to_u64(PyObject* object);
PyResult<std::int64_t> to_i64(PyObject* object);
// A count (a limit, a number of hits, a cap): an int of 0 or more. A
// negative one is a ValueError naming the argument ("k must not be negative,
// got -1"); one past the count's width, and every other failure, is the
// conversion's own error with the name as a note.
PyResult<std::uint64_t> to_count(PyObject* object, const char* name);
// A count held in 32 bits: past them, OverflowError "out of range integral
// type conversion attempted".
PyResult<std::uint32_t> to_count32(PyObject* object, const char* name);
// A count held as a signed 64-bit value (an age in microseconds): refused
// like to_count when negative, OverflowError past 2^63 - 1.
PyResult<std::int64_t> to_count63(PyObject* object, const char* name);
// Read as a signed 64-bit integer, then range-checked: OverflowError
// "out of range integral type conversion attempted".
PyResult<std::uint32_t> to_u32(PyObject* object);

// A float read directly, anything else through the host's float
// conversion; the f32 form narrows it (beyond the 32-bit range: infinite).
PyResult<double> to_f64(PyObject* object);
PyResult<float> to_f32(PyObject* object);
// ValueError "{name} {rule}, got {repr(value)}": a value of the right type
// that the argument cannot take ("temperature must be finite and not
// negative, got nan").
PyFailure refused_value(PyObject* value, const char* name, const char* rule);
float narrow_to_f32(double value);

// The items of a sequence parameter (new references): a str is refused, a
// non-sequence is refused naming Sequence, errors while iterating end it.
PyResult<std::vector<PyRef>> to_sequence(PyObject* object);
// A sequence of str.
PyResult<std::vector<std::string>> to_string_list(PyObject* object);
// A sequence of numbers, each narrowed to a 32-bit float.
PyResult<std::vector<float>> to_f32_list(PyObject* object);

}  // namespace roz::python
