// Threads of the host's `threading` module with native targets. The target
// runs holding the interpreter lock, as any Python thread does; an error that
// escapes it ends that thread only and goes to `threading.excepthook`, which
// writes it to the standard error stream.
#pragma once

#include "qx/functions.hpp"

#include <functional>

namespace qx {

// threading.Thread(target=target, name=name, daemon=daemon).start()
object start_thread(std::function<void()> target, bool daemon, const char* name = nullptr);

// Lets other Python threads run while native code blocks.
using without_gil = py::gil_scoped_release;

}  // namespace qx
