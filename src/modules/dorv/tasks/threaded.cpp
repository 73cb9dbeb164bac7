// dorv.tasks.threaded: runs back-end jobs on background threads of the
// process that starts them, with their state in the process-wide table
// `LocalTasks`.
//
// The table is shared by the threads that start, query and cancel jobs and by
// the job threads. Each operation below runs holding the interpreter lock and
// does its writes one after the other with no interpreter code between them:
// whatever `add`, `completed` and `failed` replace is released only once all
// their writes are done (a released value may run code of its own), so no
// other thread sees those operations half done. `update_state` is the one
// whose two writes may be seen apart: it writes the state, then the record,
// so a status query between the two may see the new state beside the
// previous record (bench/plain_threaded.py's update_state does the same).
#include "qx/runtime.hpp"

#include <memory>

using namespace qx;

namespace {

constexpr int FULL_AMOUNT = 100;  // the full amount of the end records

object table() { return attr(global("LocalTasks"_n), "tasks"_n); }

// The entry of `task_id`: KeyError for an id the table does not hold.
object entry_of(handle task_id) { return item(table(), task_id); }

// def curry(fn, arg): def inner(*args, **kwargs): return fn(arg, *args, **kwargs)
object curry(handle fn, handle arg) { return bind_front(fn, arg, "inner"); }

object add(handle task_id, handle thread, handle cancel_token) {
    dict info;
    set_item(info, "state"_n, "PENDING"_n);
    dict entry;
    set_item(entry, "thread"_n, thread);
    set_item(entry, "cancel_token"_n, cancel_token);
    set_item(entry, "info"_n, info);
    // One write: what it replaces is released after it, as for any dict.
    set_item(table(), task_id, entry);
    return borrow(task_id);
}

void update_state(handle task_id, handle state, handle meta) {
    object info = item(entry_of(task_id), "info"_n);
    const bool new_state = truthy(state);
    const bool new_meta = truthy(meta);
    // One write after the other, as the runner promises: a status query in
    // between may see the new state beside the previous record.
    if (new_state) set_item(info, "state"_n, state);
    if (new_meta) set_item(info, "meta"_n, meta);
}

object get(handle task_id) { return item(entry_of(task_id), "info"_n); }

void cancel(handle task_id) {
    object cancel_token = item(entry_of(task_id), "cancel_token"_n);
    if (!is_none(cancel_token)) call_method(cancel_token, "set"_n);
}

void completed(handle task_id) {
    object entry = entry_of(task_id);
    object info = item(entry, "info"_n);
    write_batch writes;
    writes.set_item(entry, "cancel_token"_n, none());
    writes.set_item(info, "state"_n, "SUCCESS"_n);
}

void failed(handle task_id, handle exception) {
    object entry = entry_of(task_id);
    object info = item(entry, "info"_n);
    object text = str(exception);
    write_batch writes;
    writes.set_item(entry, "cancel_token"_n, none());
    writes.set_item(info, "state"_n, "FAILED"_n);
    writes.set_item(info, "exception"_n, text);
}

object make_update_status(std::shared_ptr<object> task_id) {
    object update_status = closure(
        "update_status", {"expected", "so_far", "message", arg("exception") = none()},
        [task_id](handle expected, handle so_far, handle message, handle exception) {
            const bool failure = truthy(exception);
            handle state = failure ? "FAILED"_n : equal(expected, so_far) ? "SUCCESS"_n : "STARTED"_n;
            dict record;
            set_item(record, "expected"_n, expected);
            set_item(record, "so_far"_n, so_far);
            set_item(record, "message"_n, message);
            if (failure) set_item(record, "exception"_n, str(exception));
            call_method(global("LocalTasks"_n), "update_state"_n, *task_id, "state"_kw = state, "meta"_kw = record);
        });
    return update_status;
}

object work_in_thread(handle fn, tuple args, dict kwargs) {
    auto task_id = std::make_shared<object>();
    object update_status = make_update_status(task_id);
    object cancel_token = call(global("Event"_n));
    *task_id = str(call_method(global("uuid"_n), "uuid4"_n));
    object callback = call(global("curry"_n), global("to_status_percent"_n), update_status);
    object job = borrow(fn);
    object go = closure("go", {}, [job = held(job), args = held(args), kwargs = held(kwargs),
                                   cancel_token = held(cancel_token), callback = held(callback),
                                   update_status = held(update_status), task_id]() {
        try {
            daemon_call(job, {cancel_token, callback}, args, kwargs);
            call(update_status, int_(FULL_AMOUNT), int_(FULL_AMOUNT), "complete"_n);
            call_method(global("LocalTasks"_n), "completed"_n, *task_id);
        } catch (error& failure) {
            if (!matches(failure, PyExc_Exception)) throw failure;
            handling scope(failure);  // an error of the failure record chains to this one
            object e = exception_of(failure);
            object so_far = attr(global("to_status_percent"_n), "total_percent"_n);
            call(update_status, int_(FULL_AMOUNT), so_far, str(e), "exception"_kw = e);
            call_method(global("LocalTasks"_n), "failed"_n, *task_id, "exception"_kw = e);
        }
    });
    object thread = call(global("Thread"_n), "target"_kw = go);
    call_method(global("LocalTasks"_n), "add"_n, *task_id, thread, cancel_token);
    set_attr(thread, "daemon"_n, bool_(true));
    call_method(thread, "start"_n);
    return *task_id;
}

// LocalTasks.get as the class was built (bench/bench_tasks.py, the status
// figure): while the class still holds it, the status query runs it directly
// instead of calling it through the interpreter.
handle built_get;

object get_threaded_task_status(handle task_id) {
    object get_fn = attr(global("LocalTasks"_n), "get"_n);
    object internal = get_fn.is(built_get) ? get(task_id) : call(get_fn, task_id);
    object meta = get_or_none(internal, "meta"_n);
    dict answer;
    set_item(answer, "state"_n, item(internal, "state"_n));
    if (truthy(meta)) spread_into(answer, meta);
    return answer;
}

}  // namespace

QX_MODULE(threaded) {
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
    built_get = keep_alive(attr(global("LocalTasks"_n), "get"_n));

    m.def("curry", {"fn", "arg"}, curry);
    m.def("work_in_thread", {"fn", "*args", "**kwargs"}, work_in_thread);
    m.def("get_threaded_task_status", {"task_id"}, get_threaded_task_status);
}
