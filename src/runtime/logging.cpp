#include "qx/logging.hpp"

namespace qx {

object module_logger(const module_ref& m) { return import("logging").attr("getLogger")(str(m.name())); }

}  // namespace qx
