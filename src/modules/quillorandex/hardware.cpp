// quillorandex.hardware: CPU, GPU and memory load figures, sampled on a
// daemon thread of their own for the life of the process.
//
// The sampler runs native code on a daemon thread, so every call it makes
// into Python goes through daemon_call: the thread may be ended inside any of
// them when the interpreter exits.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(hardware) {
    m.import_module("time");
    m.import_module("threading");
    m.import_module("math");
    m.import_module("psutil");
    m.import_module("GPUtil");

    handle module = m.ptr();

    class_builder(m, "HardwareStats")
        .def("__init__", {"self", arg("refresh_interval") = int_(3)}, [module](handle self, handle refresh_interval) {
            self.attr("cpu_usage") = int_(0);
            self.attr("gpu_usage") = int_(0);
            self.attr("mem_usage") = int_(0);
            self.attr("_refresh_interval") = refresh_interval;
            // Nothing keeps the thread: it is never joined, stopped or restarted.
            module.attr("threading").attr("Thread")(py::arg("target") = self.attr("_worker"),
                                                    py::arg("daemon") = true)
                .attr("start")();
        })
        .def("_get_cpu_usage", {"self"}, [module](handle) {
            object cpu_percent = module.attr("psutil").attr("cpu_percent");
            return daemon_call(cpu_percent);
        })
        .def("_get_mem_usage", {"self"}, [module](handle) {
            object virtual_memory = module.attr("psutil").attr("virtual_memory");
            object record = daemon_call(virtual_memory);
            object as_mapping = record.attr("_asdict");
            object fields = daemon_call(as_mapping);
            return object(fields[str("percent")]);
        })
        .def("_get_gpu_usage", {"self"}, [module](handle) -> object {
            object get_gpus = module.attr("GPUtil").attr("getGPUs");
            object gpus;
            try {
                gpus = daemon_call(get_gpus);
            } catch (error& err) {
                if (!matches(err, PyExc_Exception)) throw;
                return str("");
            }
            object isnan = module.attr("math").attr("isnan");
            list per_gpu_load;
            for (auto gpu : gpus) {
                object load = gpu.attr("load");
                if (truthy(daemon_call(isnan, {load}))) {
                    per_gpu_load.append(int_(0));
                } else {
                    per_gpu_load.append(load * int_(100));
                }
            }
            if (per_gpu_load.empty()) return str("");
            object average_load = builtin("sum")(per_gpu_load) / int_(py::len(per_gpu_load));
            if (equal(builtin("int")(average_load), int_(0))) return int_(1);
            return average_load;
        })
        .def("_worker", {"self"}, [module](handle self) {
            object get_cpu_usage = self.attr("_get_cpu_usage");
            object get_gpu_usage = self.attr("_get_gpu_usage");
            object get_mem_usage = self.attr("_get_mem_usage");
            object sleep = module.attr("time").attr("sleep");
            for (;;) {
                object cpu = daemon_call(get_cpu_usage);
                self.attr("cpu_usage") = cpu;
                object gpu = daemon_call(get_gpu_usage);
                self.attr("gpu_usage") = gpu;
                object mem = daemon_call(get_mem_usage);
                self.attr("mem_usage") = mem;
                object interval = self.attr("_refresh_interval");
                daemon_call(sleep, {interval});
            }
        })
        .create_in_module();
}
