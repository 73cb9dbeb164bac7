// Test module for qx/errors.hpp: raising with the host's types and texts,
// catching ordinary errors as an except block does, raising again, and the
// error being handled with its trace.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qx_errors) {
    m.def("raise_as", {"exc_type", "message"}, [](handle exc_type, std::string message) { raise(exc_type, message); });

    // Calls fn(); on an ordinary error returns ("caught", err) with the error
    // being handled while `on_error(err)` runs; anything else passes through.
    m.def("catch_ordinary", {"fn", "on_error"}, [](object fn, object on_error) -> object {
        try {
            return make_tuple("returned", call(fn));
        } catch (error& e) {
            if (!matches(e, PyExc_Exception)) throw;
            handling scope(e);
            call(on_error, e.value());
            return make_tuple("caught", e.value());
        }
    });

    // Calls fn() and raises its error again, unchanged.
    m.def("reraise", {"fn"}, [](object fn) {
        try {
            call(fn);
        } catch (error&) {
            throw;
        }
    });

    // Calls fn(); on an error answers (exception_of(err), sys.exc_info() while it is handled).
    m.def("caught_with_trace", {"fn"}, [](object fn) -> object {
        try {
            call(fn);
            return none();
        } catch (error& e) {
            object exc = exception_of(e);
            handling scope(e);
            return make_tuple(exc, call_method(import("sys"), "exc_info"_n));
        }
    });
}
