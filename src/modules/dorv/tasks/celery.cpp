// dorv.tasks.celery: runs back-end jobs inside Celery tasks. A job's progress
// becomes its task's state in the result backend; a cancel request revokes
// the task and leaves a flag in the backend's key-value store, which a poller
// thread beside the running job turns into the job's cancel token.
#include "qx/runtime.hpp"

#include <memory>

using namespace qx;

namespace {

constexpr double POLL_INTERVAL = 0.1;     // seconds between two passes of a poller
constexpr int CANCEL_FLAG_EXPIRY = 1800;  // seconds a cancel flag lives
const char* const CANCEL_FLAG_VALUE = "1";
const char* const CANCEL_FLAG_PREFIX = "task_cancel:";

// This module: its names are looked up when they are used, as the globals
// of Python code are.
handle module;

object global(const char* name) { return steal(PyObject_GetAttr(module.ptr(), interned(name).ptr())); }

object cancel_flag_key(handle task_id) { return str(CANCEL_FLAG_PREFIX + text_of(task_id)); }

// def curry(fn, arg): def inner(*args, **kwargs): return fn(arg, *args, **kwargs)
object curry(handle fn, handle arg) { return bind_front(fn, arg, "inner", "curry.<locals>.inner"); }

// What the runner last wrote for one job.
struct job_record {
    object record;         // the latest progress record
    bool success = false;  // stored with the state "SUCCESS"
};

// This Celery's key-value result backends treat a stored "SUCCESS" as final:
// every later write for the task is dropped, Celery's own end result
// included. A job's progress report may say "SUCCESS" and the job go on, so
// after such a report the runner writes the task's record itself, with the
// backend's own encoding and key, as the bound task's update_state would
// have written it. Null for a backend without that guard.
object guarded_backend(handle task) {
    object backend = getattr_or_none(task, "backend");
    if (backend.is_none() || getattr_or_none(backend, "_set_with_state").is_none() ||
        getattr_or_none(backend, "get_key_for_task").is_none()) {
        return object();
    }
    return backend;
}

void write_over_success(handle task, handle state, handle record) {
    object backend = guarded_backend(task);
    if (!backend) {
        task.attr("update_state")(py::arg("state") = state, py::arg("meta") = record);
        return;
    }
    object request = task.attr("request");
    object task_id = request.attr("id");
    object result = backend.attr("encode_result")(record, state);
    object meta = backend.attr("_get_result_meta")(py::arg("result") = result, py::arg("state") = state,
                                                   py::arg("traceback") = none(), py::arg("request") = request);
    meta[str("task_id")] = str(task_id);
    backend.attr("_set_with_state")(backend.attr("get_key_for_task")(task_id), backend.attr("encode")(meta), state);
}

// After the job: a "SUCCESS" progress record would swallow Celery's own end
// result, so it is stored again as "STARTED" with the same record; the
// task's end result then replaces it.
void reopen_after_success(handle task, const job_record& latest) {
    if (latest.success && guarded_backend(task)) write_over_success(task, str("STARTED"), latest.record);
}

object make_update_status(handle task, std::shared_ptr<job_record> latest) {
    object bound = borrow(task);
    object update_status = closure(
        "update_status", {"expected", "so_far", "message"},
        [bound, latest](handle expected, handle so_far, handle message) {
            const bool success = equal(expected, so_far);
            object state = str(success ? "SUCCESS" : "STARTED");
            dict record;
            record["expected"] = expected;
            record["so_far"] = so_far;
            record["message"] = message;
            if (latest->success) {
                write_over_success(bound, state, record);
            } else {
                bound.attr("update_state")(py::arg("state") = state, py::arg("meta") = record);
            }
            latest->record = record;
            latest->success = success;
        });
    set_qualname(update_status, "work_in_celery.<locals>.update_status");
    return update_status;
}

void work_in_celery(handle task, handle fn, tuple args, dict kwargs) {
    auto latest = std::make_shared<job_record>();
    object update_status = make_update_status(task, latest);
    object callback = global("curry")(global("to_status_percent"), update_status);
    object task_id = task.attr("request").attr("id");
    object cancel_token = global("start_canceler")(task_id);
    try {
        daemon_call(fn, {cancel_token, callback}, args, kwargs);
    } catch (...) {
        error failure = current_error();
        handling scope(failure);  // what the end steps raise chains to the job's error
        cancel_token.attr("set")();
        reopen_after_success(task, *latest);
        throw failure;
    }
    cancel_token.attr("set")();
    reopen_after_success(task, *latest);
}

bool is_running(handle task_id) {
    object answer = daemon_call(global("celery_app").attr("control").attr("inspect")().attr("active"));
    if (!truthy(answer)) return false;
    for (handle worker_tasks : answer.attr("values")()) {
        for (handle record : worker_tasks) {
            if (equal(record[str("id")], task_id)) return true;
        }
    }
    return false;
}

bool is_canceled(handle task_id) {
    object key = cancel_flag_key(task_id);
    return with(global("celery_app").attr("backend").attr("client"), [&](handle client) {
        object count = daemon_call(client.attr("exists"), {key});
        const int present = PyObject_RichCompareBool(count.ptr(), int_(0).ptr(), Py_NE);
        if (present < 0) throw error();
        return present != 0;
    });
}

object start_canceler(handle task_id) {
    object cancel_token = global("Event")();
    object watched = borrow(task_id);
    object poll_for_cancellation = closure("poll_for_cancellation", {}, [watched, cancel_token]() {
        for (;;) {
            if (is_canceled(watched)) break;
            if (truthy(daemon_call(cancel_token.attr("is_set")))) break;
            if (!truthy(daemon_call(global("is_running"), {watched}))) break;
            daemon_call(global("sleep"), {py::float_(POLL_INTERVAL)});
        }
        daemon_call(cancel_token.attr("set"));
    });
    set_qualname(poll_for_cancellation, "start_canceler.<locals>.poll_for_cancellation");
    object poller = global("Thread")(py::arg("target") = poll_for_cancellation);
    poller.attr("daemon") = true;
    poller.attr("start")();
    return cancel_token;
}

// The queued record is written only while nothing is stored for the task:
// the worker may take the task up, and write its first report or its end,
// before the record is written, and Celery's own store would then replace
// that newer record. With a Redis backend the record goes in with one
// set-if-absent, in the backend's encoding, under its key and expiry.
void store_queued_record(handle celery_app, handle task_id, const std::string& message) {
    dict record;
    record["message"] = str(message);
    object backend = celery_app.attr("backend");
    object pending = str("PENDING");
    if (getattr_or_none(backend, "client").is_none() || getattr_or_none(backend, "get_key_for_task").is_none() ||
        getattr_or_none(backend, "_get_result_meta").is_none()) {
        backend.attr("store_result")(task_id, record, pending);
        return;
    }
    object result = backend.attr("encode_result")(record, pending);
    object meta = backend.attr("_get_result_meta")(py::arg("result") = result, py::arg("state") = pending,
                                                   py::arg("traceback") = none(), py::arg("request") = none());
    meta[str("task_id")] = str(task_id);
    object key = backend.attr("get_key_for_task")(task_id);
    object value = backend.attr("encode")(meta);
    object expires = getattr_or_none(backend, "expires");
    with(backend.attr("client"), [&](handle client) {
        client.attr("set")(key, value, py::arg("ex") = truthy(expires) ? expires : none(), py::arg("nx") = true);
    });
}

object enqueue_celery(handle task_name, tuple args, dict kwargs) {
    object celery_app = global("celery_app");
    object sent = celery_app.attr("tasks")[task_name].attr("delay")(*args, **kwargs);
    object task_id = sent.attr("id");
    store_queued_record(celery_app, task_id, "Queued " + text_of(task_name) + " task for " + text_of(args));
    return task_id;
}

// The task's record is read once per query, so that all of the answer comes
// from one record even while the task moves on (asking Celery's result
// handle for each part would meet a task that has just ended half way). It
// is read from the result backend itself, not from the copy the backend
// keeps of each "SUCCESS" it has read: a running job's report may say
// "SUCCESS" and then go on.
object get_celery_task_status(handle task_id) {
    object meta = global("celery_app").attr("backend").attr("get_task_meta")(task_id, py::arg("cache") = false);
    object info = meta.attr("get")("result");
    object state = meta.attr("get")("status");
    if (truthy(info)) {
        const int failed = PyObject_IsInstance(info.ptr(), PyExc_Exception);
        if (failed < 0) throw error();
        dict answer;
        if (failed != 0) {
            answer["state"] = "FAILED";
            return answer;
        }
        answer["state"] = state;
        spread_into(answer, info);
        return answer;
    }
    if (equal(state, str("SUCCESS"))) {
        dict answer;
        answer["state"] = "SUCCESS";
        return answer;
    }
    return none();
}

void set_cancel_flag(handle task_id) {
    object key = cancel_flag_key(task_id);
    with(global("celery_app").attr("backend").attr("client"), [&](handle client) {
        client.attr("setex")(key, CANCEL_FLAG_EXPIRY, CANCEL_FLAG_VALUE);
    });
}

void cancel_celery_task(handle task_id) {
    global("celery_app").attr("control").attr("revoke")(task_id);
    global("set_cancel_flag")(task_id);
}

}  // namespace

QX_MODULE(celery) {
    module = m.ptr();
    m.from_import("celery.result", "AsyncResult");
    m.from_import("threading", "Event");
    m.from_import("threading", "Thread");
    m.from_import("time", "sleep");
    m.set("celery_app", import_from("dorv.celery", "app"));  // from dorv.celery import app as celery_app
    m.from_import("dorv.tasks.util", "to_status_percent");

    m.def("curry", {"fn", "arg"}, curry);
    m.def("is_running", {"task_id"}, is_running);
    m.def("start_canceler", {"task_id"}, start_canceler);
    m.def("work_in_celery", {"task", "fn", "*args", "**kwargs"}, work_in_celery);
    m.def("enqueue_celery", {"task_name", "*args", "**kwargs"}, enqueue_celery);
    m.def("get_celery_task_status", {"task_id"}, get_celery_task_status);
    m.def("set_cancel_flag", {"task_id"}, set_cancel_flag);
    m.def("cancel_celery_task", {"task_id"}, cancel_celery_task);
}
