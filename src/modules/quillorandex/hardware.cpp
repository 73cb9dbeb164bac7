// quillorandex.hardware: CPU, GPU and memory load figures, sampled on a
// daemon thread of their own for the life of the process.
//
// The sampler runs native code on a daemon thread, so every call it makes
// into Python goes through daemon_call: the thread may be ended inside any of
// them when the interpreter exits.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

void init(handle self, handle refresh_interval) {
    set_attr(self, "cpu_usage"_n, int_(0));
    set_attr(self, "gpu_usage"_n, int_(0));
    set_attr(self, "mem_usage"_n, int_(0));
    set_attr(self, "_refresh_interval"_n, refresh_interval);
    // Nothing keeps the thread: it is never joined, stopped or restarted.
    object thread = call(attr(global("threading"_n), "Thread"_n), "target"_kw = attr(self, "_worker"_n),
                         "daemon"_kw = bool_(true));
    call_method(thread, "start"_n);
}

object get_cpu_usage(handle) { return daemon_call(attr(global("psutil"_n), "cpu_percent"_n)); }

object get_mem_usage(handle) {
    object record = daemon_call(attr(global("psutil"_n), "virtual_memory"_n));
    object fields = daemon_call(attr(record, "_asdict"_n));
    return item(fields, "percent"_n);
}

object get_gpu_usage(handle) {
    object gpus;
    try {
        gpus = daemon_call(attr(global("GPUtil"_n), "getGPUs"_n));
    } catch (error& err) {
        if (!matches(err, PyExc_Exception)) throw;
        return borrow(""_n);
    }
    object isnan = attr(global("math"_n), "isnan"_n);
    list per_gpu_load;
    for (handle gpu : gpus) {
        object load = attr(gpu, "load"_n);
        if (truthy(daemon_call(isnan, {load}))) {
            per_gpu_load.append(int_(0));
        } else {
            per_gpu_load.append(load * int_(100));
        }
    }
    const auto count = qx::len(per_gpu_load);  // qualified: a list also finds pybind11's own len
    if (count == 0) return borrow(""_n);
    object average_load = call(global("sum"_n), per_gpu_load) / int_(count);
    if (equal(call(global("int"_n), average_load), int_(0))) return int_(1);
    return average_load;
}

void worker(handle self) {
    for (;;) {
        set_attr(self, "cpu_usage"_n, daemon_call(attr(self, "_get_cpu_usage"_n)));
        set_attr(self, "gpu_usage"_n, daemon_call(attr(self, "_get_gpu_usage"_n)));
        set_attr(self, "mem_usage"_n, daemon_call(attr(self, "_get_mem_usage"_n)));
        daemon_call(attr(global("time"_n), "sleep"_n), {attr(self, "_refresh_interval"_n)});
    }
}

}  // namespace

QX_MODULE(hardware) {
    m.import_module("time");
    m.import_module("threading");
    m.import_module("math");
    m.import_module("psutil");
    m.import_module("GPUtil");

    class_builder(m, "HardwareStats")
        .def("__init__", {"self", arg("refresh_interval") = int_(3)}, init)
        .def("_get_cpu_usage", {"self"}, get_cpu_usage)
        .def("_get_mem_usage", {"self"}, get_mem_usage)
        .def("_get_gpu_usage", {"self"}, get_gpu_usage)
        .def("_worker", {"self"}, worker)
        .create_in_module();
}
