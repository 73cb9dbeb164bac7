// Test module for qx/classes.hpp: a native record whose fields native code
// reads the way module code does, a class with __slots__ read through
// slot_field, plain classes with methods, a static method and a property, an
// error class with its own initialiser, and a native __next__.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

struct Pair : native_object {
    object first;
    object second;
};

using Pairs = native_class<Pair>;

slot_field x_field;

// Countdown.__next__: self._n - 1 down to 0, then the end.
object countdown_next(handle self) {
    object n = attr(self, "_n"_n);
    if (!truthy(n)) return object();
    object next = n - int_(1);
    set_attr(self, "_n"_n, next);
    return next;
}

}  // namespace

QX_MODULE(qx_classes) {
    native_class<Pair>(m, "Pair", "Two values, the second often the next pair.")
        .field("first", &Pair::first)
        .field("second", &Pair::second)
        .def("__init__", {"self", "first", arg("second") = none()}, [](handle self, handle first, handle second) {
            Pairs::set(self, &Pair::first, first);
            Pairs::set(self, &Pair::second, second);
        })
        .create(m);

    // pair.first and pair.first = value, as module code reads and writes them
    m.def("first_of", {"pair"}, [](handle pair) { return Pairs::get(pair, &Pair::first); });
    m.def("set_first", {"pair", "value"}, [](handle pair, handle value) { Pairs::set(pair, &Pair::first, value); });

    // Whether native code may use the pair's struct and call its methods itself.
    m.def("is_direct", {"pair"}, [](handle pair) { return Pairs::direct(pair) != nullptr; });
    m.def("has_direct_methods", {"pair"}, [](handle pair) { return Pairs::direct_methods(pair) != nullptr; });
    m.def("is_instance", {"obj"}, [](handle obj) { return native_cast<Pair>(obj) != nullptr; });

    // Pair(0, Pair(1, ... Pair(n - 1))), made natively without __init__.
    m.def("chain", {"n"}, [](long n) {
        object head = none();
        for (long i = n - 1; i >= 0; --i) {
            object owner;
            Pair* pair = Pairs::allocate(owner);
            pair->first = int_(i);
            pair->second = std::move(head);
            head = std::move(owner);
        }
        return head;
    });

    object Slotted = class_builder(m, "Slotted", {}, "A class whose attribute x lives in a slot.")
        .member("__slots__", make_tuple("x"))
        .create_in_module();
    x_field = slot_field(Slotted, "x");
    m.def("read_x", {"obj"}, [](handle obj) { return x_field.get(obj); });
    m.def("write_x", {"obj", "value"}, [](handle obj, handle value) { x_field.set(obj, value); });

    class_builder(m, "Widget", {}, "A plain class.")
        .member("KIND", str("widget"))
        .def("__init__", {"self", "size"}, [](handle self, object size) { set_attr(self, "_size"_n, size); })
        .property("size", [](handle self) { return attr(self, "_size"_n); })
        .def_staticmethod("make", {"size"}, [](object size) { return size; })
        .def("closure", {"self"}, [](handle) { return closure("inner", {}, []() {}); })
        .create_in_module();

    class_builder(m, "Failure", {PyExc_Exception}, "An error class with its own initialiser.")
        .def("__init__", {"self", "code", arg("detail") = str("")}, [](handle self, object code, object detail) {
            call_method(PyExc_Exception, "__init__"_n, self, code);
            set_attr(self, "code"_n, code);
            set_attr(self, "detail"_n, detail);
        })
        .create_in_module();

    class_builder(m, "Countdown", {}, "Counts down from n, exclusive.")
        .def("__init__", {"self", "n"}, [](handle self, object n) { set_attr(self, "_n"_n, n); })
        .def("__iter__", {"self"}, [](handle self) { return borrow(self); })
        .def_next<countdown_next>()
        .create_in_module();
}
