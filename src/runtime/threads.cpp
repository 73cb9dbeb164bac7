#include "qx/threads.hpp"

#include "qx/unwinding.hpp"

namespace qx {

object daemon_call(handle fn, std::initializer_list<handle> args) {
    constexpr std::size_t most = 8;
    if (args.size() > most) throw std::logic_error("daemon_call takes at most 8 arguments");
    // Plain pointers only: nothing in this frame owns a reference that an
    // unwind at interpreter exit would release.
    PyObject* argv[most];
    std::size_t n = 0;
    for (handle a : args) argv[n++] = a.ptr();
    return steal(unwind_boundary([&] { return PyObject_Vectorcall(fn.ptr(), argv, n, nullptr); }));
}

object daemon_call(handle fn, std::initializer_list<handle> leading, const tuple& args, const dict& kwargs) {
    const auto lead = static_cast<Py_ssize_t>(leading.size());
    const Py_ssize_t rest = PyTuple_GET_SIZE(args.ptr());
    tuple all = steal(PyTuple_New(lead + rest));
    Py_ssize_t i = 0;
    for (handle a : leading) PyTuple_SET_ITEM(all.ptr(), i++, Py_NewRef(a.ptr()));
    for (Py_ssize_t k = 0; k < rest; ++k) PyTuple_SET_ITEM(all.ptr(), i++, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), k)));
    // From here on the frame holds only what an unwind at exit may leave be.
    return steal(unwind_boundary([&] { return PyObject_Call(fn.ptr(), all.ptr(), kwargs.ptr()); }));
}

}  // namespace qx
