#include "qx/logging.hpp"

#include "qx/calls.hpp"
#include "qx/names.hpp"

namespace qx {

object module_logger(const module_ref& m) { return import("logging").attr("getLogger")(str(m.name())); }

}  // namespace qx
