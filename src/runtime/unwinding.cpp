#include "qx/unwinding.hpp"

#include <unistd.h>

namespace qx {

void park_thread_at_exit() noexcept {
    for (;;) pause();
}

}  // namespace qx
