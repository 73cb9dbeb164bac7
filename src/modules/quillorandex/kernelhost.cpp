// quillorandex.kernelhost: the engine server's main module.
#include "qx/runtime.hpp"

using namespace qx;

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
    logging.attr("basicConfig")(py::arg("stream") = sys.attr("stdout"),
                                py::arg("format") = "%(asctime)s - %(levelname)s - %(name)s:%(lineno)d - %(message)s",
                                py::arg("level") = os.attr("environ").attr("get")("QX_RENDER_LOG_LEVEL", "INFO"));
    m.set("logger", logging.attr("getLogger")(m.name()));

    m.set("PORT_RENDERING_KERNEL", int_(5001));
    object app_variables = m.attr("utils").attr("get_app_variables")();
    m.set("APP_VARIABLES", app_variables);
    m.set("COMMIT_ID", app_variables["BuildVariables"]["CommitId"]);

    handle module = m.ptr();
    m.def("main", {}, [module]() {
        module.attr("utils").attr("setup_sentry")();

        object parser = module.attr("argparse").attr("ArgumentParser")();
        parser.attr("add_argument")("-d", "--debug", py::arg("action") = "store_true", py::arg("default") = false,
                                    py::arg("help") = "Run in debug mode");
        object args = parser.attr("parse_args")();

        object create_app = import_from("quillorandex.api.base", "create_app");
        object preview_cache = module.attr("get_preview_cache")();
        object app = create_app(py::arg("preview_cache") = preview_cache);

        if (truthy(args.attr("debug"))) {
            app.attr("run")(py::arg("host") = "0.0.0.0", py::arg("port") = module.attr("PORT_RENDERING_KERNEL"),
                            py::arg("debug") = true);
        } else {
            module.attr("serve")(app, py::arg("host") = "0.0.0.0",
                                 py::arg("port") = module.attr("PORT_RENDERING_KERNEL"),
                                 py::arg("expose_tracebacks") = true);
        }
    });

    if (m.name() == "__main__") m.attr("main")();
}
