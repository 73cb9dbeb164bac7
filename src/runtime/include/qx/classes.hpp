// Classes, in two kinds.
//
// `class_builder` makes a class the way a `class` statement does: the
// metaclass of its bases prepares the namespace, the members go in in
// declaration order, and the metaclass builds the class. So a class may
// derive from `object`, `dict`, `Exception`, a Django model, a REST view set
// or any class of the application, and each framework sees a class of its
// own making. Instances keep their attributes where Python code looks for
// them.
//
//     object LightweightCache = qx::class_builder(m, "LightweightCache", {BaseCache}, "Uses LRU for pruning")
//         .def("put", {"self", "key", "value"}, [](handle self, handle key, handle value) {...})
//         .property("size", [](handle self) {...})
//         .create();
//
// `native_class<T>` gives a C++ struct of object fields a Python type of its
// own, with the fields as attributes: for the small hot records (list nodes,
// tokens) whose fields native code reads directly.
#pragma once

#include "qx/loading.hpp"

#include <vector>

namespace qx {

class class_builder {
public:
    class_builder(const module_ref& m, const char* name, std::initializer_list<handle> bases = {},
                  const char* doc = nullptr);

    // A method: def name(self, ...)
    template <typename F>
    class_builder& def(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        return member(name, method(name, params, std::forward<F>(body), doc));
    }

    // @classmethod
    template <typename F>
    class_builder& def_classmethod(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        return member(name, builtin("classmethod")(method(name, params, std::forward<F>(body), doc)));
    }

    // @staticmethod
    template <typename F>
    class_builder& def_staticmethod(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        return member(name, builtin("staticmethod")(method(name, params, std::forward<F>(body), doc)));
    }

    // @property (read-only): the getter takes `self`.
    template <typename F>
    class_builder& property(const char* name, F&& getter, const char* doc = nullptr) {
        return member(name, builtin("property")(method(name, {"self"}, std::forward<F>(getter), doc)));
    }

    // A class attribute, or any member made elsewhere (a decorated function).
    class_builder& member(const char* name, handle value);

    // The qualified name members of this class get ("Outer.Name.").
    const std::string& qualname() const { return qualname_; }

    // Builds the class through the metaclass of its bases; `keywords` are the
    // class statement's keyword arguments.
    object create(const dict& keywords = dict());

    // Builds the class and sets it on the module under its name.
    object create_in_module(const dict& keywords = dict());

private:
    template <typename F>
    object method(const char* name, param_list params, F&& body, const char* doc) {
        object fn = function(name, params, std::forward<F>(body), doc);
        set_qualname(fn, qualname_ + "." + name);
        return fn;
    }

    const module_ref& module_;
    std::string name_;
    std::string qualname_;
    tuple bases_;
    std::vector<std::pair<std::string, object>> members_;
};

// The struct behind a native type: a Python object header and object fields.
struct native_object : PyObject {};

namespace detail {
struct native_type_spec;
object make_native_type(native_type_spec& spec);
object alloc_native(handle type);

struct native_type_spec {
    std::string module;
    std::string name;
    std::string doc;
    Py_ssize_t basicsize = 0;
    std::vector<std::pair<std::string, std::function<object&(native_object*)>>> fields;
    std::vector<std::pair<std::string, object>> members;
    PyTypeObject* type = nullptr;
};
}  // namespace detail

template <typename T>
class native_class {
    static_assert(std::is_base_of_v<native_object, T>, "a native class's struct derives from qx::native_object");

public:
    native_class(const module_ref& m, const char* name, const char* doc = nullptr) {
        spec_.module = m.name();
        spec_.name = name;
        spec_.doc = doc != nullptr ? doc : "";
        spec_.basicsize = sizeof(T);
    }

    // The object field `T::*field` as the attribute `name`.
    native_class& field(const char* name, object T::*member) {
        spec_.fields.emplace_back(name, [member](native_object* self) -> object& {
            return static_cast<T*>(self)->*member;
        });
        return *this;
    }

    template <typename F>
    native_class& def(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        object fn = function(name, params, std::forward<F>(body), doc);
        set_qualname(fn, spec_.name + "." + name);
        spec_.members.emplace_back(name, std::move(fn));
        return *this;
    }

    object create(const module_ref& m) {
        object type = detail::make_native_type(spec_);
        m.set(spec_.name.c_str(), type);
        return type;
    }

    // A new instance with every field unset, made without calling __init__.
    static T* allocate(handle type, object& owner) {
        owner = detail::alloc_native(type);
        return static_cast<T*>(owner.ptr());
    }

private:
    // The spec lives as long as the type: its field accessors serve the
    // type's descriptors.
    detail::native_type_spec& spec_ = *new detail::native_type_spec();
};

// The struct behind an instance of a native class.
template <typename T>
T* native_cast(handle obj) {
    return static_cast<T*>(obj.ptr());
}

}  // namespace qx
