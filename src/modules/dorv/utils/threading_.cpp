// dorv.utils.threading_: a parallel map over a thread pool whose results come
// out as a lazy sequence, in the order in which they complete.
//
// The result queue is the host's SimpleQueue (as in
// bench/plain_threading_.py), not a `queue.Queue`: nobody but the consumer
// loop sees it and nothing waits on task marks, which would only add lock
// traffic per element.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Seconds the consumer waits on the result queue before it tests the token
// and the submit step again.
constexpr double GET_TIMEOUT = 0.5;

// An error of an item task that is not an ordinary one (the host's exit and
// interrupt signals): it is put on the result queue wrapped in this record,
// so that the consumer, which otherwise would wait for that element without
// end, raises it.
struct ItemFailure : native_object {
    object error;
};

handle ItemFailureType;

object item_failure(handle err) {
    object owner;
    ItemFailure* failure = native_class<ItemFailure>::allocate(ItemFailureType, owner);
    failure->error = borrow(err);
    return owner;
}

// def inner(val): try: q.put(f(val)) except Exception as e: q.put(e)
void inner(handle f, handle q, handle val) {
    object result;
    try {
        result = call(f, val);
    } catch (error& e) {
        object raised = exception_of(e);
        if (matches(e, PyExc_Exception)) {
            call_method(q, "put"_n, raised);
            return;
        }
        call_method(q, "put"_n, item_failure(raised));
        throw;  // into the pool's record of this task, as before
    }
    call_method(q, "put"_n, result);
}

object wrap_fn(object f, object q) {
    return closure("inner", {"val"}, [f = held(f), q = held(q)](handle val) { inner(f, q, val); });
}

// Submits one task per item; the count.
object submit(handle executor, handle wrapped_fn, handle items) {
    object it = iterate(items);
    long ret = 0;
    for (object item = next_item(it); item; item = next_item(it)) {
        call_method(executor, "submit"_n, wrapped_fn, item);
        ++ret;
    }
    return int_(ret);
}

// The consumer loop, extract_output(output_queue, submit_future), inside the
// pool's scope: however the sequence ends, the pool is shut down first.
generator async_map(object input, object fn, object cancel_token) {
    held<object> output = call(import_from("queue", "SimpleQueue"));
    // wrap_fn and submit are defined afresh in each call, as nested functions.
    held<object> f = call(closure("wrap_fn", {"f", "q"}, wrap_fn), fn, output);
    held<object> executor = call(global("ThreadPoolExecutor"_n));
    context pool(executor);
    try {
        held<object> submit_step = closure("submit", {"executor", "wrapped_fn", "items"}, submit);
        held<object> map_future = call_method(executor, "submit"_n, submit_step, executor, f, input);

        const object block = bool_(true);
        const object wait_at_most = float_(GET_TIMEOUT);
        long num_yielded = 0;
        held<object> num_submitted;  // unknown until the submit step is seen done
        for (;;) {
            if (truthy(call_method(cancel_token, "is_set"_n))) break;
            if (!num_submitted && truthy(call_method(map_future, "done"_n))) {
                num_submitted = call_method(map_future, "result"_n);
            }
            if (num_submitted && equal(num_submitted, int_(num_yielded))) break;

            object cur;
            try {
                cur = call_method(output, "get"_n, block, wait_at_most);
            } catch (error& e) {
                if (matches(e, global("Empty"_n))) continue;
                throw;
            }
            if (isinstance(cur, ItemFailureType)) raise(native_cast<ItemFailure>(cur)->error);
            if (isinstance(cur, PyExc_Exception)) raise(cur);
            co_yield std::move(cur);
            ++num_yielded;
        }
    } catch (...) {
        pool.fail();
    }
    pool.close();
}

}  // namespace

QX_MODULE(threading_) {
    m.from_import("concurrent.futures", "ThreadPoolExecutor");
    m.from_import("concurrent.futures", "Future");
    object Event = m.from_import("threading", "Event");
    m.from_import("queue", "Queue");
    m.from_import("queue", "Empty");
    object Callable = m.from_import("typing", "Callable");
    m.from_import("typing", "Iterable");
    m.from_import("typing", "Iterator");
    object TypeVar = m.from_import("typing", "TypeVar");

    object InputType = call(TypeVar, "T"_n);
    object OutputType = call(TypeVar, "U"_n);
    m.set("InputType", InputType);
    m.set("OutputType", OutputType);
    m.set("FnType", item(Callable, make_tuple(list(make_tuple(InputType)), OutputType)));

    ItemFailureType = keep_alive(native_class<ItemFailure>(m, "_ItemFailure").field("error", &ItemFailure::error).create(m));
    del_attr(m.ptr(), "_ItemFailure"_n);

    // Shared by every call that passes no token; nothing sets it.
    m.def("async_map", {"input", "fn", arg("cancel_token") = call(Event)}, async_map);
}
