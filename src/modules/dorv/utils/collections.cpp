// dorv.utils.collections: an iterator whose length is a count given in
// advance, not the number of elements that really come.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

void init(handle self, handle expected_count, handle to_enumerate) {
    set_attr(self, "_expected_count"_n, expected_count);
    set_attr(self, "_iter"_n, iterate(to_enumerate));
    set_attr(self, "_done"_n, int_(0));
}

// next(self._iter); empty at its end.
object next_element(handle self) { return next_item(attr(self, "_iter"_n)); }

object length(handle self) { return attr(self, "_expected_count"_n); }

object progress(handle self) {
    object expected = attr(self, "_expected_count"_n);
    if (equal(expected, int_(0))) return int_(100);
    object done = attr(self, "_done"_n);
    return done / expected * int_(100);
}

}  // namespace

QX_MODULE(collections) {
    class_builder(m, "PresizedIterator")
        .def("__init__", {"self", "expected_count", "to_enumerate"}, init)
        .def("__iter__", {"self"}, [](handle self) { return borrow(self); })
        .def_next<next_element>()
        .def("__len__", {"self"}, length)
        .property("progress", progress)
        .create_in_module();
}
