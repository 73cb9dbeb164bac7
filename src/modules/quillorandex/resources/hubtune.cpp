// quillorandex.resources.hubtune: prepares the machine-learning runtime of the
// engine process for a caller: the TF-Hub cache folder and GPU memory growth.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

void init(handle self, handle dorv, handle enable_tf_gpu_memory_growth) {
    set_attr(self, "_dorv"_n, dorv);
    set_attr(self, "_enable_tf_gpu_memory_growth"_n, enable_tf_gpu_memory_growth);
}

object enable_tf_gpu_memory_growth(handle self) { return attr(self, "_enable_tf_gpu_memory_growth"_n); }

// The backend's answer is handed back as it came. A failed call is logged and turned into None
// instead of reaching the caller.
object get_tfhub_cache_directory(handle self, handle reqscope) {
    try {
        return call_method(attr(self, "_dorv"_n), "get_tf_hub_cache_dir"_n, reqscope);
    } catch (error& err) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through here
        // and can still end the process.
        if (!matches(err, PyExc_Exception)) throw;
        // The logger's exception() takes its traceback from the exception being handled, so the
        // scope has to be open before that call.
        handling scope(err);
        call_method(global("logger"_n), "exception"_n, "Failed to get the tfhub cache directory from the backend."_n);
        return none();
    }
}

// Both steps go through self, so a derived class can replace either one. An exception leaving the
// first step skips the second.
void set_tf_dependencies(handle self, handle reqscope) {
    call_method(self, "set_tfhub_env_var"_n, reqscope);
    call_method(self, "_maybe_allow_memory_growth_on_gpus"_n);
}

void set_tfhub_env_var(handle self, handle reqscope) {
    try {
        object answer = call_method(self, "get_tfhub_cache_directory"_n, reqscope);
        // The answer is a mapping that holds the folder, not the folder itself. If the key is
        // missing, the KeyError is logged below and the environment stays as it was.
        object folder = item(answer, "tf_hub_cache_dir"_n);
        // Assigning through os.environ also changes the real process environment, so child
        // processes started later with the default environment inherit the folder.
        set_item(attr(global("os"_n), "environ"_n), "TFHUB_CACHE_DIR"_n, folder);
    } catch (error& err) {
        if (!matches(err, PyExc_KeyError)) throw;
        handling scope(err);
        call_method(global("logger"_n), "exception"_n, "Failed to set the tfhub environment variable."_n);
    }
}

void maybe_allow_memory_growth_on_gpus(handle self) {
    // With the flag off, the method returns before it touches utils.
    if (!truthy(attr(self, "_enable_tf_gpu_memory_growth"_n))) return;
    try {
        call_method(global("utils"_n), "allow_memory_growth_on_gpus"_n);
    } catch (error& err) {
        // A RuntimeError is taken to mean that growth was set up earlier and is logged at info
        // level. Other exceptions go on to the caller.
        if (!matches(err, PyExc_RuntimeError)) throw;
        handling scope(err);
        call_method(global("logger"_n), "info"_n, "Memory growth already enabled."_n);
    }
}

}  // namespace

QX_MODULE(hubtune) {
    m.import_module("logging");
    m.import_module("os");
    m.import_module("quillorandex.utils", "utils");
    m.set("logger", module_logger(m));

    class_builder(m, "TensorflowSupportAccess")
        .def("__init__", {"self", "dorv", arg("enable_tf_gpu_memory_growth") = bool_(false)}, init)
        .property("enable_tf_gpu_memory_growth", enable_tf_gpu_memory_growth)
        .def("get_tfhub_cache_directory", {"self", "reqscope"}, get_tfhub_cache_directory)
        .def("set_tf_dependencies", {"self", "reqscope"}, set_tf_dependencies)
        .def("set_tfhub_env_var", {"self", "reqscope"}, set_tfhub_env_var)
        .def("_maybe_allow_memory_growth_on_gpus", {"self"}, maybe_allow_memory_growth_on_gpus)
        .create_in_module();
}
