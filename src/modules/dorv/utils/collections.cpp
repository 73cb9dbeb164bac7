// dorv.utils.collections: an iterator whose length is a count given in
// advance, not the number of elements that really come.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// next(self._iter); empty at its end.
object next_element(handle self) {
    return next_item(self.attr("_iter"_n));
}

}  // namespace

QX_MODULE(collections) {
    class_builder(m, "PresizedIterator")
        .def("__init__", {"self", "expected_count", "to_enumerate"},
             [](handle self, handle expected_count, handle to_enumerate) {
                 self.attr("_expected_count") = expected_count;
                 self.attr("_iter") = iterate(to_enumerate);
                 self.attr("_done") = int_(0);
             })
        .def("__iter__", {"self"}, [](handle self) { return borrow(self); })
        .def_next<next_element>()
        .def("__len__", {"self"}, [](handle self) { return self.attr("_expected_count"); })
        .property("progress", [](handle self) -> object {
            object expected = self.attr("_expected_count");
            if (equal(expected, int_(0))) return int_(100);
            object done = self.attr("_done");
            return done / expected * int_(100);
        })
        .create_in_module();
}
