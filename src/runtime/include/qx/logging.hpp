// Loggers are the host's: one per module, named after its dotted path.
#pragma once

#include "qx/loading.hpp"

namespace qx {

// logging.getLogger(<module name>)
object module_logger(const module_ref& m);

}  // namespace qx
