#include "qx/threads.hpp"

namespace qx {

object start_thread(std::function<void()> target, bool daemon, const char* name) {
    object run = function("run", {}, [target = std::move(target)]() { target(); });
    object threading = import("threading");
    dict options;
    options["target"] = run;
    options["daemon"] = bool_(daemon);
    if (name != nullptr) options["name"] = str(name);
    object thread = threading.attr("Thread")(**options);
    thread.attr("start")();
    return thread;
}

}  // namespace qx
