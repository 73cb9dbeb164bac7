// quillorandex.resources.hubtune: prepares the machine-learning runtime of the
// engine process for a caller: the TF-Hub cache folder and GPU memory growth.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(hubtune) {
    object logging = import("logging");
    object os = import("os");
    m.set("logging", logging);
    m.set("os", os);
    m.import_module("quillorandex.utils", "utils");
    m.set("logger", logging.attr("getLogger")(m.name()));

    handle module = m.ptr();

    class_builder(m, "TensorflowSupportAccess")
        .def("__init__", {"self", "dorv", arg("enable_tf_gpu_memory_growth") = bool_(false)},
             [](handle self, handle dorv, handle enable_tf_gpu_memory_growth) {
                 self.attr("_dorv") = dorv;
                 self.attr("_enable_tf_gpu_memory_growth") = enable_tf_gpu_memory_growth;
             })
        .property("enable_tf_gpu_memory_growth",
                  [](handle self) { return self.attr("_enable_tf_gpu_memory_growth"); })
        .def("get_tfhub_cache_directory", {"self", "reqscope"}, [module](handle self, handle reqscope) -> object {
            try {
                return self.attr("_dorv").attr("get_tf_hub_cache_dir")(reqscope);
            } catch (error& err) {
                if (!matches(err, PyExc_Exception)) throw;
                handling scope(err);
                module.attr("logger").attr("exception")("Failed to get the tfhub cache directory from the backend.");
                return none();
            }
        })
        .def("set_tf_dependencies", {"self", "reqscope"}, [](handle self, handle reqscope) {
            self.attr("set_tfhub_env_var")(reqscope);
            self.attr("_maybe_allow_memory_growth_on_gpus")();
        })
        .def("set_tfhub_env_var", {"self", "reqscope"}, [module](handle self, handle reqscope) {
            try {
                object answer = self.attr("get_tfhub_cache_directory")(reqscope);
                object folder = answer[str("tf_hub_cache_dir")];
                module.attr("os").attr("environ")[str("TFHUB_CACHE_DIR")] = folder;
            } catch (error& err) {
                if (!matches(err, PyExc_KeyError)) throw;
                handling scope(err);
                module.attr("logger").attr("exception")("Failed to set the tfhub environment variable.");
            }
        })
        .def("_maybe_allow_memory_growth_on_gpus", {"self"}, [module](handle self) {
            if (!truthy(self.attr("_enable_tf_gpu_memory_growth"))) return;
            try {
                module.attr("utils").attr("allow_memory_growth_on_gpus")();
            } catch (error& err) {
                if (!matches(err, PyExc_RuntimeError)) throw;
                handling scope(err);
                module.attr("logger").attr("info")("Memory growth already enabled.");
            }
        })
        .create_in_module();
}
