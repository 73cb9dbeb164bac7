// A test-only module for the runtime's classes: a native record whose fields
// native code reads the way module code does, and a class with __slots__
// read through slot_field.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

struct Pair : native_object {
    object first;
    object second;
};

using Pairs = native_class<Pair>;

slot_field x_field;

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
        .member("__slots__", py::make_tuple("x"))
        .create_in_module();
    x_field = slot_field(Slotted, "x");
    m.def("read_x", {"obj"}, [](handle obj) { return x_field.get(obj); });
    m.def("write_x", {"obj", "value"}, [](handle obj, handle value) { x_field.set(obj, value); });
}
