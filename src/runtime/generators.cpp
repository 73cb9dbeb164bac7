#include "qx/generators.hpp"

#include "qx/attributes.hpp"
#include "qx/calls.hpp"
#include "qx/compat.hpp"
#include "qx/functions.hpp"
#include "qx/loading.hpp"
#include "qx/names.hpp"
#include "qx/values.hpp"

#include <frameobject.h>
#include <structmember.h>

namespace qx {

namespace {

struct generator_object;

// The one reference that ties `gi_frame` to its sequence, kept on the
// frame's value stack (where `f_locals` does not look): `frame.clear()`
// releases it, and its release closes the sequence, as clearing a
// generator's frame closes the generator. It points back without owning;
// the sequence unhooks it before letting its frame go.
struct frame_link {
    PyObject_HEAD
    generator_object* gen;
};

struct generator_object {
    PyObject_HEAD
    generator::handle_type frame;  // null once finished
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    PyObject* function;  // the native generator function that made it, or null
    PyObject* code;      // gi_code, made on first request
    PyObject* frame_object;  // gi_frame, made on first request
    frame_link* link;        // on frame_object's value stack, or null
    bool started;
    bool running;
};

generator_object* as_gen(PyObject* self) { return reinterpret_cast<generator_object*>(self); }

void mark_frame(generator_object* gen, bool executing) { compat::set_frame_executing(gen->frame_object, executing); }

// Lets gi_frame go; its link no longer reaches the sequence.
void drop_frame(generator_object* gen) {
    if (gen->link != nullptr) {
        gen->link->gen = nullptr;
        gen->link = nullptr;
    }
    Py_CLEAR(gen->frame_object);
}

void finish(generator_object* gen) {
    if (gen->frame) {
        generator::handle_type frame = gen->frame;
        gen->frame = {};
        frame.destroy();
    }
}

std::exception_ptr as_exception_ptr(const error& err) { return std::make_exception_ptr(err); }

void restore_thrown(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (error& err) {
        restore(err);
    } catch (...) {
        set_error_from_current_exception();
    }
}

// Raises the failure that ended the body, as a generator function would.
PyObject* raise_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (error& err) {
        if (matches(err, PyExc_StopIteration)) {
            restore(err);
            compat::raise_from_cause(PyExc_RuntimeError, "generator raised StopIteration");
        } else {
            restore(err);
        }
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// An error that leaves the body gets the generator function's traceback
// entry, as one leaving a Python generator's frame gets the frame's.
PyObject* failed_in_body(generator_object* gen, PyObject* result) {
    detail::add_trace_entry(gen->function);
    return result;
}

// One step of the body. Returns the yielded value; nullptr with an error set
// when the body raised; nullptr without an error when it ran to its end.
//
// `thrown` is null for a plain pull: the hot path touches no exception_ptr
// (whose copies and releases are calls into the C++ runtime).
PyObject* resume(generator_object* gen, PyObject* sent, std::exception_ptr* thrown) {
    if (gen->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (!gen->frame) {
        // Thrown into an ended sequence, an error is raised as it is (a
        // StopIteration too: it never passed through the body).
        if (thrown) restore_thrown(*thrown);
        return nullptr;
    }
    if (!gen->started) {
        if (thrown) {
            finish(gen);
            return failed_in_body(gen, raise_failure(*thrown));
        }
        if (sent != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
        gen->started = true;
    }
    generator::promise_type& promise = gen->frame.promise();
    // A plain pull leaves the last None in place (the body takes the sent
    // value by copy), sparing a reference count round trip per element.
    if (promise.sent.ptr() != sent) promise.sent = borrow(sent);
    if (thrown) promise.thrown_in = std::move(*thrown);
    gen->running = true;
    if (gen->frame_object != nullptr) mark_frame(gen, true);
    // Closures made in the body are nested in the generator function, as
    // those of a Python generator's body are (when this module notes the
    // running function), and its `held` locals register with the sequence.
    // The thread's state is found once: the empty asm hides from the
    // compiler that `now` is the thread-local's address, which it would
    // otherwise look up again (a call) after the body.
    detail::running_state* now = &detail::running_now;
    asm("" : "+r"(now));
    const bool noted = detail::notes_running;
    PyObject* outer_function = noted ? std::exchange(now->function, gen->function) : nullptr;
    PyObject* observed = nullptr;
    if (detail::observed()) [[unlikely]] {
        observed = detail::resumed(gen->function);
        if (observed == nullptr) {
            if (noted) now->function = outer_function;
            gen->running = false;
            if (gen->frame_object != nullptr) mark_frame(gen, false);
            return nullptr;
        }
    }
    detail::body_slots* outer_body = std::exchange(now->body, &promise.owned);
    gen->frame.resume();
    now->body = outer_body;
    if (observed != nullptr) detail::suspended(observed, gen->frame.done() ? nullptr : promise.yielded);
    if (noted) now->function = outer_function;
    gen->running = false;
    if (gen->frame_object != nullptr) mark_frame(gen, false);
    if (gen->frame.done()) {
        if (!promise.failure) {
            finish(gen);
            return nullptr;
        }
        std::exception_ptr failure = std::move(promise.failure);
        finish(gen);
        return failed_in_body(gen, raise_failure(failure));
    }
    return std::exchange(promise.yielded, nullptr);
}

PyObject* gen_iternext(PyObject* self) { return resume(as_gen(self), Py_None, nullptr); }

PyObject* gen_send(PyObject* self, PyObject* value) {
    PyObject* result = resume(as_gen(self), value, nullptr);
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

// throw(type[, value[, traceback]]), with the interpreter's own argument
// checks and normalisation: the error that making the exception raises (an
// `__init__` that fails, a `__new__` that answers something else) is the
// one thrown in, as for a Python generator.
PyObject* gen_throw(PyObject* self, PyObject* args) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &trace)) return nullptr;
    if (trace == Py_None) trace = nullptr;
    if (trace != nullptr && !PyTraceBack_Check(trace)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(trace);
    if (PyExceptionClass_Check(type)) {
        PyErr_NormalizeException(&type, &value, &trace);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            Py_DECREF(type);
            Py_DECREF(value);
            Py_XDECREF(trace);
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        Py_XDECREF(value);
        value = type;
        type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        if (trace == nullptr) trace = PyException_GetTraceback(value);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return nullptr;
    }
    PyErr_Restore(type, value, trace);
    return guarded([&]() -> PyObject* {
        std::exception_ptr thrown_ptr = as_exception_ptr(error());
        PyObject* result = resume(as_gen(self), Py_None, &thrown_ptr);
        if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return result;
    });
}

PyObject* gen_close(PyObject* self, PyObject*) {
    generator_object* gen = as_gen(self);
    if (!gen->started || !gen->frame) {
        if (gen->running) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        }
        finish(gen);
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    error exit_request;
    std::exception_ptr exit_ptr = as_exception_ptr(exit_request);
    PyObject* result = resume(gen, Py_None, &exit_ptr);
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Closes the sequence where no caller can hear of an error (finalisation, a
// cleared frame): an error that escapes the body is written as unraisable,
// and a pending error is left as it was.
void close_unraisably(PyObject* self) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* result = gen_close(self, nullptr);
    if (result == nullptr) {
        PyErr_WriteUnraisable(self);
    } else {
        Py_DECREF(result);
    }
    PyErr_Restore(type, value, trace);
}

void gen_finalize(PyObject* self) {
    generator_object* gen = as_gen(self);
    if (!gen->started || !gen->frame) return;
    close_unraisably(self);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    generator_object* gen = as_gen(self);
    Py_VISIT(gen->name);
    Py_VISIT(gen->qualname);
    Py_VISIT(gen->function);
    Py_VISIT(gen->code);
    Py_VISIT(gen->frame_object);
    Py_VISIT(Py_TYPE(self));
    if (gen->frame) {
        for (const object* slot : gen->frame.promise().owned.slots()) Py_VISIT(slot->ptr());
    }
    return 0;
}

// Breaks a cycle through what the body holds. By the time the collector
// clears, the finaliser has closed a started sequence (its catch blocks ran,
// its managers exited, its locals went); what is left is a sequence never
// started, whose parameters simply go, or one that refused to close, whose
// frame is destroyed as dropping it would.
int gen_clear(PyObject* self) {
    generator_object* gen = as_gen(self);
    if (gen->running) return 0;
    finish(gen);
    Py_CLEAR(gen->function);
    drop_frame(gen);
    return 0;
}

void gen_dealloc(PyObject* self) {
    generator_object* gen = as_gen(self);
    PyObject_GC_UnTrack(self);
    if (gen->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    finish(gen);
    Py_CLEAR(gen->name);
    Py_CLEAR(gen->qualname);
    Py_CLEAR(gen->function);
    Py_CLEAR(gen->code);
    drop_frame(gen);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_gen(self)->qualname, self);
}

PyObject* gen_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running); }

PyObject* gen_suspended(PyObject* self, void*) {
    generator_object* gen = as_gen(self);
    return PyBool_FromLong(gen->started && gen->frame && !gen->running);
}

// The code of the generator function: the function's own, or, for a
// sequence made by hand outside a generator function, one made for its name.
PyObject* gen_code(PyObject* self, void*) {
    generator_object* gen = as_gen(self);
    if (gen->code == nullptr) {
        return guarded([&]() -> PyObject* {
            object code;
            if (gen->function != nullptr) code = detail::code_of(gen->function);
            if (!code || !compat::is_generator_code(code.ptr())) {
                code = detail::generator_code(py::str(gen->name).cast<std::string>().c_str());
            }
            gen->code = code.inc_ref().ptr();
            return code.release().ptr();
        });
    }
    return Py_NewRef(gen->code);
}

// `frame.clear()` of a suspended sequence's frame: the sequence is closed,
// its cleanup runs, and an error that escapes it is written as unraisable,
// as clearing a generator's frame does. A frame dropped with its sequence
// (or after the sequence let it go) reaches nothing.
void frame_link_dealloc(PyObject* self) {
    generator_object* gen = reinterpret_cast<frame_link*>(self)->gen;
    PyTypeObject* link_type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(link_type);
    if (gen == nullptr) return;
    gen->link = nullptr;
    PyObject* sequence = reinterpret_cast<PyObject*>(gen);
    Py_INCREF(sequence);
    close_unraisably(sequence);
    Py_DECREF(sequence);
}

PyType_Slot frame_link_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_link_dealloc)},
    {0, nullptr},
};

PyType_Spec frame_link_spec = {
    "builtins.native_generator_frame_link",
    sizeof(frame_link),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    frame_link_slots,
};

PyTypeObject* frame_link_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = detail::type_from_spec(frame_link_spec);
    return type;
}

// A real frame of gi_code in the function's namespace, not executing: what
// `inspect` and debuggers expect to find. Like a Python generator's, it goes
// (None) once the sequence has ended or closed.
PyObject* gen_frame(PyObject* self, void*) {
    generator_object* gen = as_gen(self);
    if (!gen->frame) Py_RETURN_NONE;
    if (gen->frame_object == nullptr) {
        return guarded([&]() -> PyObject* {
            object code = steal(gen_code(self, nullptr));
            object globals = none();
            if (gen->function != nullptr) globals = handle(gen->function).attr("__globals__");
            if (!PyDict_Check(globals.ptr())) {
                dict detached;
                detached["__name__"] = str(current_module_name());
                globals = detached;
            }
            PyFrameObject* made = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()),
                                              globals.ptr(), nullptr);
            object frame = steal(reinterpret_cast<PyObject*>(made));
            auto* link = PyObject_New(frame_link, frame_link_type());
            if (link == nullptr) throw error();
            link->gen = gen;
            if (!compat::push_on_frame_stack(frame.ptr(), reinterpret_cast<PyObject*>(link))) {
                link->gen = nullptr;
                Py_DECREF(link);
                throw std::logic_error("gi_frame: a new frame without room on its stack");
            }
            gen->link = link;
            gen->frame_object = frame.inc_ref().ptr();
            // Asked for by the body itself: the frame executes now.
            if (gen->running) mark_frame(gen, true);
            return frame.release().ptr();
        });
    }
    return Py_NewRef(gen->frame_object);
}

// The body delegates to no iterator that the interpreter drives.
PyObject* gen_yieldfrom(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", gen_throw, METH_VARARGS, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(generator_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(generator_object, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(generator_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"gi_running", gen_running, nullptr, nullptr, nullptr},
    {"gi_suspended", gen_suspended, nullptr, nullptr, nullptr},
    {"gi_code", gen_code, nullptr, nullptr, nullptr},
    {"gi_frame", gen_frame, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", gen_yieldfrom, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_methods, gen_methods},
    {Py_tp_members, gen_members},
    {Py_tp_getset, gen_getset},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "builtins.native_generator",
    sizeof(generator_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    gen_slots,
};

PyTypeObject* generator_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        PyTypeObject* made = detail::type_from_spec(gen_spec);
        // To isinstance checks the sequences are generators.
        import("collections.abc").attr("Generator").attr("register")(handle(reinterpret_cast<PyObject*>(made)));
        type = made;
    }
    return type;
}

object make_sequence(generator body, object name, object qualname, PyObject* function) {
    PyTypeObject* type = generator_type();
    auto* gen = PyObject_GC_New(generator_object, type);
    if (gen == nullptr) throw error();
    gen->frame = body.release();
    gen->name = name.release().ptr();
    gen->qualname = qualname.release().ptr();
    gen->weakrefs = nullptr;
    gen->function = Py_XNewRef(function);
    gen->code = nullptr;
    gen->frame_object = nullptr;
    gen->link = nullptr;
    gen->started = false;
    gen->running = false;
    object result = py::reinterpret_steal<object>(reinterpret_cast<PyObject*>(gen));
    PyObject_GC_Track(gen);
    return result;
}

}  // namespace

object as_python_generator(generator body, const char* name, const char* qualname) {
    PyObject* function = detail::running_function();
    object name_text = str(name);
    object qualname_text;
    if (qualname != nullptr) {
        qualname_text = str(qualname);
    } else if (function != nullptr && equal(handle(function).attr("__name__"), name_text)) {
        qualname_text = borrow(detail::qualname_of(function));
    } else {
        qualname_text = name_text;
    }
    return make_sequence(std::move(body), std::move(name_text), std::move(qualname_text), function);
}

namespace detail {

body_slots* running_body() noexcept { return running_now.body; }

body_slots* swap_running_body(body_slots* slots) noexcept { return std::exchange(running_now.body, slots); }

object sequence_of(handle fn, generator body) {
    return make_sequence(std::move(body), fn.attr("__name__"), borrow(qualname_of(fn)), fn.ptr());
}

}  // namespace detail

}  // namespace qx
