// dorv.tasks.threaded: runs back-end jobs on background threads of the
// process that starts them, with their state in the process-wide table
// `LocalTasks`.
//
// The table is shared by the threads that start, query and cancel jobs and by
// the job threads. Each operation below runs holding the interpreter lock and
// does its writes one after the other with no interpreter code between them:
// whatever it replaces is released only once all its writes are done (a
// released value may run code of its own), so no other thread sees an
// operation half done.
#include "qx/runtime.hpp"

#include <memory>

using namespace qx;

namespace {

constexpr int FULL_AMOUNT = 100;  // the full amount of the end records

handle module;

object global(const char* name) { return steal(PyObject_GetAttr(module.ptr(), interned(name).ptr())); }

// obj.name, with the name interned.
object attr(handle obj, const char* name) { return steal(PyObject_GetAttr(obj.ptr(), interned(name).ptr())); }

// mapping[key] and mapping[key] = value, with the key interned.
object item(handle mapping, const char* key) { return steal(PyObject_GetItem(mapping.ptr(), interned(key).ptr())); }

void set_item(handle mapping, const char* key, handle value) {
    if (PyObject_SetItem(mapping.ptr(), interned(key).ptr(), value.ptr()) < 0) throw error();
}

object table() { return attr(global("LocalTasks"), "tasks"); }

// The entry of `task_id`: KeyError for an id the table does not hold.
object entry_of(handle task_id) { return steal(PyObject_GetItem(table().ptr(), task_id.ptr())); }

// The value under `key` in a dict (null when absent), held so that replacing
// it releases nothing before the operation's writes are done.
object held(handle mapping, const char* key) {
    if (!PyDict_Check(mapping.ptr())) return object();
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), interned(key).ptr());
    if (value == nullptr && PyErr_Occurred()) throw error();
    return value != nullptr ? borrow(value) : object();
}

// def curry(fn, arg): def inner(*args, **kwargs): return fn(arg, *args, **kwargs)
object curry(handle fn, handle arg) { return bind_front(fn, arg, "inner", "curry.<locals>.inner"); }

object add(handle task_id, handle thread, handle cancel_token) {
    dict info;
    set_item(info, "state", interned("PENDING"));
    dict entry;
    set_item(entry, "thread", thread);
    set_item(entry, "cancel_token", cancel_token);
    set_item(entry, "info", info);
    object tasks = table();
    object replaced;
    if (PyDict_Check(tasks.ptr())) {
        PyObject* previous = PyDict_GetItemWithError(tasks.ptr(), task_id.ptr());
        if (previous == nullptr && PyErr_Occurred()) throw error();
        if (previous != nullptr) replaced = borrow(previous);
    }
    if (PyObject_SetItem(tasks.ptr(), task_id.ptr(), entry.ptr()) < 0) throw error();
    return borrow(task_id);
}

void update_state(handle task_id, handle state, handle meta) {
    object info = item(entry_of(task_id), "info");
    const bool new_state = truthy(state);
    const bool new_meta = truthy(meta);
    object previous_state = held(info, "state");
    object previous_meta = held(info, "meta");
    if (new_state) set_item(info, "state", state);
    if (new_meta) set_item(info, "meta", meta);
}

object get(handle task_id) { return item(entry_of(task_id), "info"); }

void cancel(handle task_id) {
    object cancel_token = item(entry_of(task_id), "cancel_token");
    if (!cancel_token.is_none()) cancel_token.attr("set")();
}

void completed(handle task_id) {
    object entry = entry_of(task_id);
    object info = item(entry, "info");
    object previous_token = held(entry, "cancel_token");
    object previous_state = held(info, "state");
    set_item(entry, "cancel_token", none());
    set_item(info, "state", interned("SUCCESS"));
}

void failed(handle task_id, handle exception) {
    object entry = entry_of(task_id);
    object info = item(entry, "info");
    object text = str(exception);
    object previous_token = held(entry, "cancel_token");
    object previous_state = held(info, "state");
    object previous_exception = held(info, "exception");
    set_item(entry, "cancel_token", none());
    set_item(info, "state", interned("FAILED"));
    set_item(info, "exception", text);
}

object make_update_status(std::shared_ptr<object> task_id) {
    object update_status = closure(
        "update_status", {"expected", "so_far", "message", arg("exception") = none()},
        [task_id](handle expected, handle so_far, handle message, handle exception) {
            const bool failure = truthy(exception);
            handle state = interned(failure ? "FAILED" : equal(expected, so_far) ? "SUCCESS" : "STARTED");
            dict record;
            set_item(record, "expected", expected);
            set_item(record, "so_far", so_far);
            set_item(record, "message", message);
            if (failure) set_item(record, "exception", str(exception));
            attr(global("LocalTasks"), "update_state")(*task_id, py::arg("state") = state, py::arg("meta") = record);
        });
    set_qualname(update_status, "work_in_thread.<locals>.update_status");
    return update_status;
}

object work_in_thread(handle fn, tuple args, dict kwargs) {
    auto task_id = std::make_shared<object>();
    object update_status = make_update_status(task_id);
    object cancel_token = global("Event")();
    *task_id = str(attr(global("uuid"), "uuid4")());
    object callback = global("curry")(global("to_status_percent"), update_status);
    object job = borrow(fn);
    object go = closure("go", {}, [job, args, kwargs, cancel_token, callback, update_status, task_id]() {
        try {
            daemon_call(job, {cancel_token, callback}, args, kwargs);
            update_status(FULL_AMOUNT, FULL_AMOUNT, interned("complete"));
            attr(global("LocalTasks"), "completed")(*task_id);
        } catch (...) {
            error failure = current_error();
            if (!matches(failure, PyExc_Exception)) throw failure;
            handling scope(failure);  // an error of the failure record chains to this one
            object e = exception_of(failure);
            object so_far = attr(global("to_status_percent"), "total_percent");
            update_status(FULL_AMOUNT, so_far, str(e), py::arg("exception") = e);
            attr(global("LocalTasks"), "failed")(*task_id, py::arg("exception") = e);
        }
    });
    set_qualname(go, "work_in_thread.<locals>.go");
    object thread = global("Thread")(py::arg("target") = go);
    attr(global("LocalTasks"), "add")(*task_id, thread, cancel_token);
    if (PyObject_SetAttr(thread.ptr(), interned("daemon").ptr(), Py_True) < 0) throw error();
    attr(thread, "start")();
    return *task_id;
}

object get_threaded_task_status(handle task_id) {
    object internal = attr(global("LocalTasks"), "get")(task_id);
    object meta = attr(internal, "get")(interned("meta"));
    dict answer;
    set_item(answer, "state", item(internal, "state"));
    if (truthy(meta)) spread_into(answer, meta);
    return answer;
}

}  // namespace

QX_MODULE(threaded) {
    module = m.ptr();
    m.from_import("threading", "Event");
    m.from_import("threading", "Thread");
    m.import_module("uuid");
    m.from_import("dorv.tasks.util", "to_status_percent");

    class_builder(m, "LocalTasks")
        .member("tasks", dict())
        .def_staticmethod("add", {"task_id", "thread", "cancel_token"}, add)
        .def_staticmethod("update_state", {"task_id", arg("state") = none(), arg("meta") = none()}, update_state)
        .def_staticmethod("get", {"task_id"}, get)
        .def_staticmethod("cancel", {"task_id"}, cancel)
        .def_staticmethod("completed", {"task_id"}, completed)
        .def_staticmethod("failed", {"task_id", arg("exception") = none()}, failed)
        .create_in_module();

    m.def("curry", {"fn", "arg"}, curry);
    m.def("work_in_thread", {"fn", "*args", "**kwargs"}, work_in_thread);
    m.def("get_threaded_task_status", {"task_id"}, get_threaded_task_status);
}
