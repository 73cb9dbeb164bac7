// Names: interned texts spelled `"x"_n`, the module globals they name, the
// builtins and imports.
#pragma once

#include "qx/compat.hpp"
#include "qx/objects.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

// A text interned for the life of the process, for the runtime's names known
// only at run time. Module code names things with `"x"_n`.
handle interned(const char* text);

// A compile-time text, the parameter of the literals `"x"_n` and `"x"_kw`.
template <std::size_t N>
struct fixed_string {
    char text[N];
    constexpr fixed_string(const char (&literal)[N]) {  // NOLINT: implicit for the literal operator
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
};

namespace detail {
PyObject* intern_or_throw(const char* text);

// Runs one statement (`Py_file_input`) or expression (`Py_eval_input`) of
// Python source in `globals`, for failures whose texts and attributes must be
// the interpreter's own (the NameError of a missing global, the ImportError
// of a `from` import). An error leaves without a trace entry for the source
// itself, as if the caller's own line had raised it.
object run_as_host(const std::string& source, handle globals, int start);

// Where a name spelled in the source last found the module global of that
// name: valid while the module's namespace keeps the version it had then.
struct global_slot {
    uint64_t version = 0;
    PyObject* value = nullptr;  // borrowed: the namespace holds it while its version stands
};

struct literal_name_state {
    PyObject* name;
    global_slot slot;
};
}  // namespace detail

// A name spelled in the source: the interned text, and its own place to
// remember the module global of that name (see `global`).
class literal_name : public handle {
public:
    explicit literal_name(detail::literal_name_state& state) : handle(state.name), slot_(&state.slot) {}
    detail::global_slot& slot() const { return *slot_; }

private:
    detail::global_slot* slot_;
};

namespace detail {
template <fixed_string S>
literal_name interned_name() {
    static literal_name_state state{intern_or_throw(S.text), {}};
    return literal_name(state);
}

// The namespace of this shared library's module while its body runs and
// after (null before, and after a body that failed).
extern PyDictObject* module_namespace;
object global_slow(const literal_name& name);
}  // namespace detail

// Names for hot paths: `"get"_n` is the interned text "get", made once per
// spelling, so attribute and key lookups build no string per call.
namespace literals {
template <fixed_string S>
literal_name operator""_n() {
    return detail::interned_name<S>();
}
}  // namespace literals
using namespace literals;

// A module global, read when it is used, as Python code reads one: the
// module's namespace, then the builtins; NameError otherwise. The module is
// the one this shared library defines.
object global(handle name);

// The same for a name spelled in the source: what the interpreter's own
// LOAD_GLOBAL specialisation does. Every change of any dict gives it a new
// version, unique in the process, so a name whose last read saw the
// namespace's current version reads the same value again.
inline object global(const literal_name& name) {
    PyDictObject* globals = detail::module_namespace;
    const detail::global_slot& slot = name.slot();
    if (globals != nullptr && slot.version == compat::dict_version(globals)) return borrow(slot.value);
    return detail::global_slow(name);
}

// `builtins.<name>`
object builtin(const char* name);

// `import a.b` inside a function (the module is not bound anywhere):
// `import("a.b"_n)`. A module body imports through
// `module_ref::import_module`. The text form is the runtime's own, for
// names it knows only at run time.
object import(handle dotted_name);
object import(const char* dotted_name);

// sys.modules.get("a.b"): the module when some code has imported it, else
// an empty object; nothing is imported.
object loaded_module(handle dotted_name);

// `from module import name` inside a function; a module body uses
// `module_ref::from_import`. A name the module lacks is looked for again by
// the interpreter's own `from ... import` statement, so that its submodule
// fallback and its ImportError (text, `name`, `path`) are the host's.
object import_from(const char* dotted_name, const char* name);

}  // namespace qx
