// dorv.api.management.commands.reloadrunner: the development command that
// runs the back end's Celery worker under Django's auto-reloader, so that a
// change to the sources starts a fresh worker.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Ends the worker left from the previous start.
const char* const KILL_LINE = "pkill -f \"celery -A dorv worker\"";
const char* const WORKER_LINE = "celery -A dorv worker --hostname dorvworker --loglevel=DEBUG --queues=dorv";

}  // namespace

QX_MODULE(reloadrunner) {
    m.import_module("shlex");
    m.import_module("subprocess");
    object BaseCommand = m.from_import("django.core.management.base", "BaseCommand");
    m.from_import("django.utils", "autoreload");

    handle module = m.ptr();
    m.def("restart_celery", {}, [module]() {
        object split = module.attr("shlex").attr("split");
        object call = module.attr("subprocess").attr("call");
        call(split(KILL_LINE));
        call(split(WORKER_LINE));
    });

    class_builder(m, "Command", {BaseCommand})
        .def("handle", {"self", "*args", "**options"}, [module](handle, tuple, dict) {
            builtin("print")("Starting celery worker with autoreload...");
            module.attr("autoreload").attr("run_with_reloader")(module.attr("restart_celery"));
        })
        .create_in_module();
}
