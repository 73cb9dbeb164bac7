#include "qx/classes.hpp"

#include <unordered_map>

namespace qx {

class_builder::class_builder(const module_ref& m, const char* name, std::initializer_list<handle> bases,
                             const char* doc)
    : module_(m), name_(name), qualname_(name), bases_(bases.size()) {
    std::size_t i = 0;
    for (handle base : bases) bases_[i++] = borrow(base);
    members_.emplace_back("__module__", str(m.name()));
    members_.emplace_back("__qualname__", str(qualname_));
    if (doc != nullptr) members_.emplace_back("__doc__", str(doc));
}

class_builder& class_builder::member(const char* name, handle value) {
    members_.emplace_back(name, borrow(value));
    return *this;
}

object class_builder::create(const dict& keywords) {
    object types = import("types");
    tuple bases = types.attr("resolve_bases")(bases_);
    tuple prepared = types.attr("prepare_class")(str(name_), bases, keywords);
    object metaclass = prepared[0];
    object ns = prepared[1];
    dict class_keywords = prepared[2];
    for (auto& [name, value] : members_) ns[str(name)] = value;
    if (!bases.is(bases_)) ns["__orig_bases__"] = bases_;
    return metaclass(str(name_), bases, ns, **class_keywords);
}

object class_builder::create_in_module(const dict& keywords) {
    object cls = create(keywords);
    module_.set(name_.c_str(), cls);
    return cls;
}

namespace detail {

namespace {

std::unordered_map<PyTypeObject*, native_type_spec*>& specs() {
    static std::unordered_map<PyTypeObject*, native_type_spec*> table;
    return table;
}

native_type_spec* spec_of(PyObject* self) {
    for (PyTypeObject* type = Py_TYPE(self); type != nullptr; type = type->tp_base) {
        auto found = specs().find(type);
        if (found != specs().end()) return found->second;
    }
    return nullptr;
}

int native_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (auto& [name, field] : spec_of(self)->fields) {
        Py_VISIT(field(static_cast<native_object*>(self)).ptr());
    }
    return 0;
}

int native_clear(PyObject* self) {
    for (auto& [name, field] : spec_of(self)->fields) {
        object released = std::move(field(static_cast<native_object*>(self)));
    }
    return 0;
}

void native_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    native_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

using field_fn = std::function<object&(native_object*)>;

PyObject* field_get(PyObject* self, void* closure) {
    auto& field = *static_cast<std::pair<std::string, field_fn>*>(closure);
    object& value = field.second(static_cast<native_object*>(self));
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     field.first.c_str());
        return nullptr;
    }
    return value.inc_ref().ptr();
}

int field_set(PyObject* self, PyObject* value, void* closure) {
    auto& field = *static_cast<std::pair<std::string, field_fn>*>(closure);
    object& slot = field.second(static_cast<native_object*>(self));
    if (value == nullptr && !slot) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     field.first.c_str());
        return -1;
    }
    slot = value != nullptr ? borrow(value) : object();
    return 0;
}

}  // namespace

object make_native_type(native_type_spec& spec) {
    auto* getset = new std::vector<PyGetSetDef>();
    for (auto& field : spec.fields) {
        getset->push_back({field.first.c_str(), field_get, field_set, nullptr, &field});
    }
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    auto* full_name = new std::string(spec.module + "." + spec.name);
    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(native_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(native_clear)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_getset, getset->data()},
    };
    if (!spec.doc.empty()) slots->push_back({Py_tp_doc, const_cast<char*>(spec.doc.c_str())});
    slots->push_back({0, nullptr});

    auto* type_spec = new PyType_Spec{full_name->c_str(), static_cast<int>(spec.basicsize), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots->data()};
    object type = steal(PyType_FromSpec(type_spec));
    spec.type = reinterpret_cast<PyTypeObject*>(type.ptr());
    specs()[spec.type] = &spec;
    for (auto& [name, value] : spec.members) {
        if (PyObject_SetAttrString(type.ptr(), name.c_str(), value.ptr()) < 0) throw error();
    }
    return type;
}

object alloc_native(handle type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    return steal(t->tp_alloc(t, 0));
}

}  // namespace detail

}  // namespace qx
