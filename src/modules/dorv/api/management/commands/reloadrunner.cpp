// dorv.api.management.commands.reloadrunner: the development command that
// runs the back end's Celery worker under Django's auto-reloader, so that a
// change to the sources starts a fresh worker.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Ends the worker left from the previous start.
const char* const KILL_LINE = "pkill -f \"celery -A dorv worker\"";
const char* const WORKER_LINE = "celery -A dorv worker --hostname dorvworker --loglevel=DEBUG --queues=dorv";

void restart_celery() {
    object shlex = global("shlex"_n);
    object subprocess = global("subprocess"_n);
    call_method(subprocess, "call"_n, call_method(shlex, "split"_n, str(KILL_LINE)));
    call_method(subprocess, "call"_n, call_method(shlex, "split"_n, str(WORKER_LINE)));
}

// Command.handle(self, *args, **options): the arguments are the framework's, and unused.
void handle_command(handle, tuple, dict) {
    call(global("print"_n), str("Starting celery worker with autoreload..."));
    call_method(global("autoreload"_n), "run_with_reloader"_n, global("restart_celery"_n));
}

}  // namespace

QX_MODULE(reloadrunner) {
    m.import_module("shlex");
    m.import_module("subprocess");
    object BaseCommand = m.from_import("django.core.management.base", "BaseCommand");
    m.from_import("django.utils", "autoreload");

    m.def("restart_celery", {}, restart_celery);

    class_builder(m, "Command", {BaseCommand})
        .def("handle", {"self", "*args", "**options"}, handle_command)
        .create_in_module();
}
