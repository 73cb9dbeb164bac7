// dorv.tasks.celery: runs back-end jobs inside Celery tasks. A job's progress
// becomes its task's state in the result backend; a cancel request revokes
// the task and leaves a flag in the backend's key-value store, which a poller
// thread beside the running job turns into the job's cancel token.
//
// Three steps differ from the runner's algorithm as its callers know it
// (each `task.update_state`, `backend.store_result` and an AsyncResult asked
// part by part), each for a fault of that form (the comments at each say
// more): with a real Celery key-value backend, a progress record after a
// "SUCCESS" report and the queued record are written into the backend
// directly, in its own encoding, since those backends drop every write after
// a "SUCCESS" and the queued record must not replace a newer one; and a
// status query reads the backend's record once, so that one answer never
// mixes two records. bench/plain_celery.py is the algorithm without the
// direct writes. Any other backend, a stand-in or a mock, gets every record
// through the calls the algorithm names.
#include "qx/runtime.hpp"

#include <memory>

using namespace qx;

namespace {

constexpr double POLL_INTERVAL = 0.1;     // seconds between two passes of a poller
constexpr int CANCEL_FLAG_EXPIRY = 1800;  // seconds a cancel flag lives
// A cancel flag is the key "task_cancel:" + the task's id, holding "1".

object cancel_flag_key(handle task_id) { return concat({"task_cancel:"_n, str_of(task_id)}); }

// def curry(fn, arg): def inner(*args, **kwargs): return fn(arg, *args, **kwargs)
object curry(handle fn, handle arg) { return bind_front(fn, arg, "inner"); }

// isinstance(obj, module.name), for a module that the instance's class has
// loaded if it is one: false while the module is not loaded, and the
// question imports nothing.
bool is_instance_of_loaded(handle obj, handle module_name, handle name) {
    object module = loaded_module(module_name);
    return module && isinstance(obj, attr(module, name));
}

// What the runner last wrote for one job.
struct job_record {
    object record;         // the latest progress record
    bool success = false;  // stored with the state "SUCCESS"
};

// Writes `record` with `state` as the task's stored result, as the backend's
// own store_result would write it (its encoding, meta and key): over what is
// stored, or only while nothing is (`only_if_absent`, with the backend's
// expiry, for a Redis backend). `request` is the running task's, or None.
void write_record(handle backend, handle task_id, handle request, handle state, handle record, bool only_if_absent) {
    object result = call_method(backend, "encode_result"_n, record, state);
    object meta = call_method(backend, "_get_result_meta"_n, "result"_kw = result, "state"_kw = state,
                              "traceback"_kw = none(), "request"_kw = request);
    set_item(meta, "task_id"_n, str_of(task_id));
    object key = call_method(backend, "get_key_for_task"_n, task_id);
    object value = call_method(backend, "encode"_n, meta);
    if (!only_if_absent) {
        call_method(backend, "_set_with_state"_n, key, value, state);
        return;
    }
    object expires = attr(backend, "expires"_n);
    with(attr(backend, "client"_n), [&](handle client) {
        call_method(client, "set"_n, key, value, "ex"_kw = truthy(expires) ? expires : none(), "nx"_kw = bool_(true));
    });
}

// Celery's key-value result backends treat a stored "SUCCESS" as final:
// every later write for the task is dropped, Celery's own end result
// included. A job's progress report may say "SUCCESS" and the job go on, so
// after such a report the runner writes the task's record itself, as the
// bound task's update_state would have written it. Only a backend of that
// class has the guard and the calls written against; null for any other.
object guarded_backend(handle task) {
    object backend = getattr_or_none(task, "backend"_n);
    if (!is_instance_of_loaded(backend, "celery.backends.base"_n, "BaseKeyValueStoreBackend"_n)) return object();
    return backend;
}

void write_over_success(handle task, handle state, handle record) {
    object backend = guarded_backend(task);
    if (!backend) {
        call_method(task, "update_state"_n, "state"_kw = state, "meta"_kw = record);
        return;
    }
    object request = attr(task, "request"_n);
    write_record(backend, attr(request, "id"_n), request, state, record, false);
}

// After the job: a "SUCCESS" progress record would swallow Celery's own end
// result, so it is stored again as "STARTED" with the same record; the
// task's end result then replaces it.
void reopen_after_success(handle task, const job_record& latest) {
    if (latest.success && guarded_backend(task)) write_over_success(task, "STARTED"_n, latest.record);
}

// def update_status(expected, so_far, message), one per job
void update_status(handle task, job_record& latest, handle expected, handle so_far, handle message) {
    const bool success = equal(expected, so_far);
    handle state = success ? "SUCCESS"_n : "STARTED"_n;
    dict record;
    set_item(record, "expected"_n, expected);
    set_item(record, "so_far"_n, so_far);
    set_item(record, "message"_n, message);
    if (latest.success) {
        write_over_success(task, state, record);
    } else {
        call_method(task, "update_state"_n, "state"_kw = state, "meta"_kw = record);
    }
    latest.record = record;
    latest.success = success;
}

object make_update_status(handle task, std::shared_ptr<job_record> latest) {
    object update_status_fn = closure(
        "update_status", {"expected", "so_far", "message"},
        [task = held(borrow(task)), latest](handle expected, handle so_far, handle message) {
            update_status(task, *latest, expected, so_far, message);
        });
    return update_status_fn;
}

void work_in_celery(handle task, handle fn, tuple args, dict kwargs) {
    auto latest = std::make_shared<job_record>();
    object update_status_fn = make_update_status(task, latest);
    object callback = call(global("curry"_n), global("to_status_percent"_n), update_status_fn);
    object task_id = attr(attr(task, "request"_n), "id"_n);
    object cancel_token = call(global("start_canceler"_n), task_id);
    try {
        daemon_call(fn, {cancel_token, callback}, args, kwargs);
    } catch (error& failure) {
        handling scope(failure);  // what the end steps raise chains to the job's error
        call_method(cancel_token, "set"_n);
        reopen_after_success(task, *latest);
        throw failure;
    }
    call_method(cancel_token, "set"_n);
    reopen_after_success(task, *latest);
}

bool is_running(handle task_id) {
    object inspector = call_method(attr(global("celery_app"_n), "control"_n), "inspect"_n);
    object answer = daemon_call(attr(inspector, "active"_n));
    if (!truthy(answer)) return false;
    for (handle worker_tasks : call_method(answer, "values"_n)) {
        for (handle record : worker_tasks) {
            if (equal(item(record, "id"_n), task_id)) return true;
        }
    }
    return false;
}

bool is_canceled(handle task_id) {
    object key = cancel_flag_key(task_id);
    return with(attr(attr(global("celery_app"_n), "backend"_n), "client"_n), [&](handle client) {
        object count = daemon_call(attr(client, "exists"_n), {key});
        return !equal(count, int_(0));
    });
}

// def poll_for_cancellation(), one per job, on the poller thread
void poll_for_cancellation(handle task_id, handle cancel_token) {
    for (;;) {
        if (is_canceled(task_id)) break;
        if (truthy(daemon_call(attr(cancel_token, "is_set"_n)))) break;
        if (!truthy(daemon_call(global("is_running"_n), {task_id}))) break;
        daemon_call(global("sleep"_n), {float_(POLL_INTERVAL)});
    }
    daemon_call(attr(cancel_token, "set"_n));
}

object start_canceler(handle task_id) {
    object cancel_token = call(global("Event"_n));
    object poll = closure("poll_for_cancellation", {},
                          [task_id = held(borrow(task_id)), cancel_token = held(cancel_token)]() {
                              poll_for_cancellation(task_id, cancel_token);
                          });
    object poller = call(global("Thread"_n), "target"_kw = poll);
    set_attr(poller, "daemon"_n, bool_(true));
    call_method(poller, "start"_n);
    return cancel_token;
}

// The queued record is written only while nothing is stored for the task:
// the worker may take the task up, and write its first report or its end,
// before the record is written, and Celery's own store would then replace
// that newer record. With Celery's Redis backend the record goes in with one
// set-if-absent; any other backend gets the algorithm's store_result.
void store_queued_record(handle celery_app, handle task_id, handle message) {
    dict record;
    set_item(record, "message"_n, message);
    object backend = attr(celery_app, "backend"_n);
    if (!is_instance_of_loaded(backend, "celery.backends.redis"_n, "RedisBackend"_n)) {
        call_method(backend, "store_result"_n, task_id, record, "PENDING"_n);
        return;
    }
    write_record(backend, task_id, none(), "PENDING"_n, record, true);
}

object enqueue_celery(handle task_name, tuple args, dict kwargs) {
    object celery_app = global("celery_app"_n);
    object task = item(attr(celery_app, "tasks"_n), task_name);
    object sent = call_unpacked(attr(task, "delay"_n), args, kwargs);
    object task_id = attr(sent, "id"_n);
    store_queued_record(celery_app, task_id, concat({"Queued "_n, str_of(task_name), " task for "_n, str_of(args)}));
    return task_id;
}

// The task's record is read once per query, so that all of the answer comes
// from one record even while the task moves on (asking Celery's result
// handle for each part would meet a task that has just ended half way). It
// is read from the result backend itself, not from the copy the backend
// keeps of each "SUCCESS" it has read: a running job's report may say
// "SUCCESS" and then go on.
object get_celery_task_status(handle task_id) {
    object backend = attr(global("celery_app"_n), "backend"_n);
    object meta = call_method(backend, "get_task_meta"_n, task_id, "cache"_kw = bool_(false));
    object info = get_or_none(meta, "result"_n);
    object state = get_or_none(meta, "status"_n);
    if (truthy(info)) {
        dict answer;
        if (isinstance(info, PyExc_Exception)) {
            set_item(answer, "state"_n, "FAILED"_n);
            return answer;
        }
        set_item(answer, "state"_n, state);
        spread_into(answer, info);
        return answer;
    }
    if (equal(state, "SUCCESS"_n)) {
        dict answer;
        set_item(answer, "state"_n, "SUCCESS"_n);
        return answer;
    }
    return none();
}

void set_cancel_flag(handle task_id) {
    object key = cancel_flag_key(task_id);
    with(attr(attr(global("celery_app"_n), "backend"_n), "client"_n), [&](handle client) {
        call_method(client, "setex"_n, key, int_(CANCEL_FLAG_EXPIRY), "1"_n);
    });
}

void cancel_celery_task(handle task_id) {
    call_method(attr(global("celery_app"_n), "control"_n), "revoke"_n, task_id);
    call(global("set_cancel_flag"_n), task_id);
}

}  // namespace

QX_MODULE(celery) {
    m.from_import("celery.result", "AsyncResult");
    m.from_import("threading", "Event");
    m.from_import("threading", "Thread");
    m.from_import("time", "sleep");
    m.from_import("dorv.celery", "app", "celery_app");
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
