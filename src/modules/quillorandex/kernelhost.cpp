// quillorandex.kernelhost: the engine server's main module. Importing it sets
// up root logging and reads the build variables; main() serves the engine's
// HTTP application on port 5001.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

void main() {
    call_method(global("utils"_n), "setup_sentry"_n);

    object parser = call(attr(global("argparse"_n), "ArgumentParser"_n));
    call_method(parser, "add_argument"_n, "-d"_n, "--debug"_n, "action"_kw = "store_true"_n, "default"_kw = bool_(false),
                "help"_kw = "Run in debug mode"_n);
    object args = call_method(parser, "parse_args"_n);

    object create_app = import_from("quillorandex.api.base", "create_app");
    object preview_cache = call(global("get_preview_cache"_n));
    object app = call(create_app, "preview_cache"_kw = preview_cache);

    if (truthy(attr(args, "debug"_n))) {
        call_method(app, "run"_n, "host"_kw = "0.0.0.0"_n, "port"_kw = global("PORT_RENDERING_KERNEL"_n),
                    "debug"_kw = bool_(true));
    } else {
        call(global("serve"_n), app, "host"_kw = "0.0.0.0"_n, "port"_kw = global("PORT_RENDERING_KERNEL"_n),
             "expose_tracebacks"_kw = bool_(true));
    }
}

}  // namespace

QX_MAIN_MODULE(kernelhost) {
    object os = m.import_module("os");
    object sys = m.import_module("sys");
    object logging = m.import_module("logging");
    m.import_module("argparse");
    m.from_import("waitress", "serve");
    m.import_module("quillorandex.utils", "utils");
    m.from_import("quillorandex.caching.utils", "get_preview_cache");

    // Logging is in place before the build variables are read, so that it
    // holds even when reading them fails.
    call_method(logging, "basicConfig"_n, "stream"_kw = attr(sys, "stdout"_n),
                "format"_kw = "%(asctime)s - %(levelname)s - %(name)s:%(lineno)d - %(message)s"_n,
                "level"_kw = call_method(attr(os, "environ"_n), "get"_n, "QX_RENDER_LOG_LEVEL"_n, "INFO"_n));
    m.set("logger", module_logger(m));

    m.set("PORT_RENDERING_KERNEL", int_(5001));
    m.set("APP_VARIABLES", call_method(global("utils"_n), "get_app_variables"_n));
    m.set("COMMIT_ID", item(item(global("APP_VARIABLES"_n), "BuildVariables"_n), "CommitId"_n));

    m.def("main", {}, main);

    if (m.name() == "__main__") call(global("main"_n));
}
