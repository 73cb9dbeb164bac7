// Loading: each extension module is one multi-phase module definition.
//
//     QX_MODULE(lrustore) {          // body of quillorandex.caching.lrustore
//         m.import_module("logging");
//         m.set("logger", module_logger(m));
//         m.def("make_key", {"*args"}, make_key);
//     }
//
// The create step refuses a second interpreter, warns when the running
// interpreter is not the one the module was compiled against, and hands back
// the module object already made in this process; the execute step runs the
// body once. A body that fails drops the half-made module, so that a later
// import starts again.
#pragma once

#include "qx/functions.hpp"

namespace qx {

// The module being initialised, as its body sees it.
class module_ref {
public:
    explicit module_ref(handle module) : module_(module) {}

    std::string name() const;
    handle ptr() const { return module_; }
    object attr(const char* name) const { return module_.attr(name); }
    void set(const char* name, handle value) const;

    // `from dotted_name import name` (`... as alias`): bound in the module's
    // namespace, where Python code and the module's own functions find it.
    object from_import(const char* dotted_name, const char* name, const char* alias = nullptr) const;

    // `import dotted_name` (bound under its first component, as Python does),
    // or `import dotted_name as alias`; returns the module imported.
    object import_module(const char* dotted_name, const char* alias = nullptr) const;

    // def name(params): body
    template <typename F>
    object def(const char* name, param_list params, F&& body, const char* doc = nullptr,
               const std::source_location& where = std::source_location::current()) const {
        object fn = function(name, params, std::forward<F>(body), doc, where);
        set(name, fn);
        return fn;
    }

private:
    handle module_;
};

using module_body = void (*)(module_ref&);

// The dotted name of this shared library's module ("" before it loads).
const std::string& current_module_name();

namespace detail {
PyObject* define_module(module_body body, const char* compiled_version);
}

}  // namespace qx

#define QX_MODULE_BODY_NAME(short_name) qx_module_body_##short_name

// The interpreter version a module is compiled against, "major.minor".
#ifndef QX_COMPILETIME_VERSION
#define QX_COMPILETIME_VERSION PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)
#endif

// Defines the module's init function and opens its body.
#define QX_MODULE(short_name)                                                          \
    static void QX_MODULE_BODY_NAME(short_name)(::qx::module_ref & m);                 \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##short_name() { \
        return ::qx::detail::define_module(&QX_MODULE_BODY_NAME(short_name), QX_COMPILETIME_VERSION);          \
    }                                                                                  \
    static void QX_MODULE_BODY_NAME(short_name)([[maybe_unused]] ::qx::module_ref & m)

// A module that can also be loaded as the program's main module: the same
// definition answers the import under the name "__main__".
#define QX_MAIN_MODULE(short_name)                                                    \
    static void QX_MODULE_BODY_NAME(short_name)(::qx::module_ref & m);                \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit___main__() {   \
        return ::qx::detail::define_module(&QX_MODULE_BODY_NAME(short_name), QX_COMPILETIME_VERSION);         \
    }                                                                                 \
    QX_MODULE(short_name)
