#include "qx/classes.hpp"

#include <structmember.h>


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
    object cls = metaclass(str(name_), bases, ns, **class_keywords);
    if (!slot_setters_.empty()) {
        if (!PyType_Check(cls.ptr())) throw std::logic_error("native slots need the class to be a type");
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        for (auto set_slot : slot_setters_) set_slot(type);
        PyType_Modified(type);
    }
    return cls;
}

object class_builder::create_in_module(const dict& keywords) {
    object cls = create(keywords);
    module_.set(name_.c_str(), cls);
    return cls;
}

slot_field::slot_field(handle cls, const char* name) : name_(name) {
    PyObject* descriptor = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), interned(name).ptr());
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        raise(PyExc_TypeError, std::string("no __slots__ member named ") + name);
    }
    offset_ = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member->offset;
}

handle slot_field::get(handle obj) const {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset_);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(obj.ptr())->tp_name, name_);
        throw error();
    }
    return value;
}

void slot_field::set(handle obj, handle value) const {
    PyObject** place = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset_);
    Py_XINCREF(value.ptr());
    Py_XSETREF(*place, value.ptr());
}

namespace detail {

PyObject* missing_field(PyObject* self, const char* name) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name, name);
    return nullptr;
}

object make_native_type(native_type_parts& parts) {
    auto* full_name = new std::string(parts.module + "." + parts.name);
    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(parts.traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(parts.clear)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_getset, parts.getset.data()},
    };
    if (!parts.doc.empty()) slots->push_back({Py_tp_doc, const_cast<char*>(parts.doc.c_str())});
    slots->push_back({0, nullptr});

    auto* type_spec = new PyType_Spec{full_name->c_str(), static_cast<int>(parts.basicsize), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots->data()};
    object type = steal(PyType_FromSpec(type_spec));
    for (auto& [name, value] : parts.members) {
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
