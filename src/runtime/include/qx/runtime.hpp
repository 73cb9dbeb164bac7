// Everything a module source needs.
#pragma once

#include "qx/classes.hpp"
#include "qx/contexts.hpp"
#include "qx/core.hpp"
#include "qx/errors.hpp"
#include "qx/functions.hpp"
#include "qx/generators.hpp"
#include "qx/loading.hpp"
#include "qx/logging.hpp"
#include "qx/mappings.hpp"
#include "qx/threads.hpp"
