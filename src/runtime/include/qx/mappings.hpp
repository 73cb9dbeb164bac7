// Mappings as Python code spreads them.
#pragma once

#include "qx/errors.hpp"

namespace qx {

// `{**target, **mapping}` in place: the entries of any mapping go into
// `target` in the mapping's order, replacing equal keys where they stand. A
// value that is not a mapping is refused with the interpreter's own words:
// TypeError "'int' object is not a mapping".
void spread_into(const dict& target, handle mapping);

}  // namespace qx
