// Test module for the runtime's vocabulary (qx/names.hpp, attributes.hpp,
// calls.hpp, values.hpp, iteration.hpp): module globals, attribute and item
// access, keyword calls, calls with unpacked arguments, unpacking.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

object read_global(handle name) { return global(name); }

object read_target() { return global("target"_n); }

object class_attribute(handle cls) { return attr(cls, "value"_n); }

// from json import no_such_name / from xml import dom, inside a function
object import_missing_name() { return import_from("json", "no_such_name"); }
object import_submodule() { return import_from("xml", "dom"); }

// sys.modules.get(name)
object loaded(handle name) {
    object module = loaded_module(name);
    return module ? module : none();
}

object call_on_class(handle cls, handle x) { return call_method(cls, "method"_n, x); }

object call_with_keywords(handle fn, handle a, handle b) { return call(fn, a, "b"_kw = b, "c"_kw = int_(3)); }

object method_with_keywords(handle obj, handle a) { return call_method(obj, "method"_n, a, "key"_kw = str("k")); }

// fn(*args, **kwargs) with the host's unpacking.
object call_with_unpacked(handle fn, handle args, handle kwargs) { return call_unpacked(fn, args, kwargs); }

object unpack_two(handle pair) {
    auto [first, second] = unpack<2>(pair);
    return make_tuple(first, second);
}

object read_item(handle mapping, handle key) { return item(mapping, key); }

}  // namespace

QX_MODULE(qx_core) {
    m.set("target", str("first"));
    m.def("read_global", {"name"}, read_global);
    m.def("read_target", {}, read_target);
    m.def("import_missing_name", {}, import_missing_name);
    m.def("import_submodule", {}, import_submodule);
    m.def("loaded", {"name"}, loaded);
    m.def("class_attribute", {"cls"}, class_attribute);
    m.def("call_on_class", {"cls", "x"}, call_on_class);
    m.def("call_with_keywords", {"fn", "a", "b"}, call_with_keywords);
    m.def("method_with_keywords", {"obj", "a"}, method_with_keywords);
    m.def("call_unpacked", {"fn", "args", "kwargs"}, call_with_unpacked);
    m.def("unpack_two", {"pair"}, unpack_two);
    m.def("read_item", {"mapping", "key"}, read_item);
}
