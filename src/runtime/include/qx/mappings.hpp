// Mappings as Python code spreads and updates them.
#pragma once

#include "qx/errors.hpp"

#include <array>
#include <vector>

namespace qx {

// `{**target, **mapping}` in place: the entries of any mapping go into
// `target` in the mapping's order, replacing equal keys where they stand. A
// value that is not a mapping is refused with the interpreter's own words:
// TypeError "'int' object is not a mapping".
void spread_into(const dict& target, handle mapping);

// A run of item writes that other threads see whole. A released value may
// run code of its own (a finaliser, a weak-reference callback), and that
// code may let another thread in; so what each write replaces is kept here
// and released only after the last write, when the batch goes out of scope.
//
//     write_batch writes;
//     writes.set_item(entry, "cancel_token"_n, none());
//     writes.set_item(info, "state"_n, "SUCCESS"_n);
//     // both replaced values are released here
class write_batch {
public:
    write_batch() = default;
    ~write_batch();
    write_batch(const write_batch&) = delete;
    write_batch& operator=(const write_batch&) = delete;

    // mapping[key] = value
    void set_item(handle mapping, handle key, handle value);

private:
    // Owned references, released in the destructor: the writes of one
    // operation are few, and this sits on the hot path of every one.
    static constexpr std::size_t most = 6;
    PyObject* held_[most];
    std::size_t count_ = 0;
    std::vector<object> more_;
};

}  // namespace qx
