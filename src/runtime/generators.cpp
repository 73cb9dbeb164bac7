#include "qx/generators.hpp"

#include <structmember.h>

namespace qx {

namespace {

struct generator_object {
    PyObject_HEAD
    generator::handle_type frame;  // null once finished
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    bool started;
    bool running;
};

generator_object* as_gen(PyObject* self) { return reinterpret_cast<generator_object*>(self); }

void finish(generator_object* gen) {
    if (gen->frame) {
        generator::handle_type frame = gen->frame;
        gen->frame = {};
        frame.destroy();
    }
}

std::exception_ptr as_exception_ptr(const error& err) { return std::make_exception_ptr(err); }

// Raises the failure that ended the body, as a generator function would.
PyObject* raise_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (error& err) {
        if (matches(err, PyExc_StopIteration)) {
            restore(err);
            _PyErr_FormatFromCause(PyExc_RuntimeError, "generator raised StopIteration");
        } else {
            restore(err);
        }
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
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
        if (thrown) return raise_failure(*thrown);
        return nullptr;
    }
    if (!gen->started) {
        if (thrown) {
            finish(gen);
            return raise_failure(*thrown);
        }
        if (sent != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
        gen->started = true;
    }
    generator::promise_type& promise = gen->frame.promise();
    promise.sent = borrow(sent);
    if (thrown) promise.thrown_in = std::move(*thrown);
    gen->running = true;
    gen->frame.resume();
    gen->running = false;
    if (gen->frame.done()) {
        if (!promise.failure) {
            finish(gen);
            return nullptr;
        }
        std::exception_ptr failure = std::move(promise.failure);
        finish(gen);
        return raise_failure(failure);
    }
    return promise.yielded.release().ptr();
}

PyObject* gen_iternext(PyObject* self) { return resume(as_gen(self), Py_None, nullptr); }

PyObject* gen_send(PyObject* self, PyObject* value) {
    PyObject* result = resume(as_gen(self), value, nullptr);
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* trace = nargs > 2 ? args[2] : Py_None;
    if (trace != Py_None && !PyTraceBack_Check(trace)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    error thrown;
    if (trace != Py_None && PyException_SetTraceback(thrown.value().ptr(), trace) < 0) return nullptr;
    std::exception_ptr thrown_ptr = as_exception_ptr(thrown);
    PyObject* result = resume(as_gen(self), Py_None, &thrown_ptr);
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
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

void gen_finalize(PyObject* self) {
    generator_object* gen = as_gen(self);
    if (!gen->started || !gen->frame) return;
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

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    generator_object* gen = as_gen(self);
    Py_VISIT(gen->name);
    Py_VISIT(gen->qualname);
    if (gen->frame) {
        for (const object* param : gen->frame.promise().owned) Py_VISIT(param->ptr());
    }
    return 0;
}

// Breaks a cycle through the body's parameters: by the time the collector
// clears, the finaliser has closed a started sequence; one never started
// simply lets its parameters go.
int gen_clear(PyObject* self) {
    generator_object* gen = as_gen(self);
    if (!gen->running) finish(gen);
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
    PyObject_GC_Del(self);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_gen(self)->qualname, self);
}

PyObject* gen_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running); }

PyObject* gen_suspended(PyObject* self, void*) {
    generator_object* gen = as_gen(self);
    return PyBool_FromLong(gen->started && gen->frame && !gen->running);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(generator_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(generator_object, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"gi_running", gen_running, nullptr, nullptr, nullptr},
    {"gi_suspended", gen_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* generator_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "native_generator";
        t.tp_basicsize = sizeof(generator_object);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = gen_iternext;
        t.tp_finalize = gen_finalize;
        t.tp_dealloc = gen_dealloc;
        t.tp_traverse = gen_traverse;
        t.tp_clear = gen_clear;
        t.tp_repr = gen_repr;
        t.tp_methods = gen_methods;
        t.tp_members = gen_members;
        t.tp_getset = gen_getset;
        t.tp_weaklistoffset = offsetof(generator_object, weakrefs);
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw error();
        // To isinstance checks the sequences are generators.
        import("collections.abc").attr("Generator").attr("register")(handle(reinterpret_cast<PyObject*>(&type)));
        ready = true;
    }
    return &type;
}

}  // namespace

object as_python_generator(generator body, const char* name, const char* qualname) {
    PyTypeObject* type = generator_type();
    auto* gen = PyObject_GC_New(generator_object, type);
    if (gen == nullptr) throw error();
    gen->frame = body.release();
    gen->name = PyUnicode_FromString(name);
    gen->qualname = PyUnicode_FromString(qualname != nullptr ? qualname : name);
    gen->weakrefs = nullptr;
    gen->started = false;
    gen->running = false;
    object result = py::reinterpret_steal<object>(reinterpret_cast<PyObject*>(gen));
    if (gen->name == nullptr || gen->qualname == nullptr) throw error();
    PyObject_GC_Track(gen);
    return result;
}

}  // namespace qx
