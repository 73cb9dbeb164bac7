// dorv.files.utils.chunkfetch: downloads the file behind a URL into a folder,
// chunk by chunk, so that the caller can follow the download and stop it
// through a cancel token.
//
// `download` sends the request and checks the answer at once; the file is
// written lazily, one chunk per pull of the sequence it hands back.
//
// Stricter than taking the URL's last part as it is: a file name that would
// point outside the destination folder ("." or "..", or one holding a path
// separator) is refused, since the name comes from outside.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

constexpr long DOWNLOAD_CHUNK_SIZE = 8192;

// Inside a `catch`: closes `f` while the error is the one being handled, and
// lets the error go on.
[[noreturn]] void close_and_rethrow(handle f, const error& err) {
    handling scope(err);
    call_method(f, "close"_n);
    throw err;
}

// The file behind `open_with_flush`: folder made, file opened and emptied on
// entry; flushed, synced and closed on a clean exit; only closed on an error.
generator open_with_flush_body(object file_path) {
    held<object> os = global("os"_n);
    call_method(os, "makedirs"_n, call_method(attr(os, "path"_n), "dirname"_n, file_path), "exist_ok"_kw = bool_(true));
    held<object> f = call(global("open"_n), file_path, "wb"_n);
    try {
        co_yield f;
    } catch (error& e) {
        close_and_rethrow(f, e);
    }
    try {
        call_method(f, "flush"_n);
        call_method(os, "fsync"_n, call_method(f, "fileno"_n));
    } catch (error& e) {
        close_and_rethrow(f, e);
    }
    call_method(f, "close"_n);
}

generator write_chunks(object chunks, object file_path) {
    object opener = closure("open_with_flush", {}, [file_path = held(file_path)]() {
        return open_with_flush_body(file_path);
    });
    held<object> open_with_flush = call(global("contextmanager"_n), opener);
    held<object> pairs = iterate(call(global("iterate_in_context"_n), chunks, open_with_flush));
    for (object pair = next_item(pairs); pair; pair = next_item(pairs)) {
        auto [chunk, f] = unpack<2>(pair);
        call_method(f, "write"_n, chunk);
        co_yield std::move(chunk);
    }
}

generator iterate_in_context(object sequence, object contextmanager_fn, tuple args, dict kwargs) {
    held<object> element = next_item(sequence);
    if (!element) co_return;
    held<object> manager = call_unpacked(contextmanager_fn, args, call_method(kwargs, "copy"_n));
    context block(manager);
    try {
        for (;;) {
            co_yield make_tuple(element, block.value());
            element = next_item(sequence);
            if (!element) break;
        }
    } catch (...) {
        block.fail();  // raises again unless the manager swallowed the error
    }
    block.close();
}

void download_failed_error_init(handle self, handle url, handle status_code, handle text) {
    call_method(PyExc_Exception, "__init__"_n, self,
                concat({"Download from "_n, formatted(url), " failed: status code "_n, formatted(status_code), "\n"_n,
                        formatted(text)}));
}

// A name that, joined to the destination folder, would point elsewhere.
bool leaves_folder(handle os, handle filename) {
    if (equal(filename, "."_n) || equal(filename, ".."_n)) return true;
    if (contains(filename, attr(os, "sep"_n))) return true;
    object altsep = attr(os, "altsep"_n);
    return !is_none(altsep) && contains(filename, altsep);
}

object download(handle url, handle dest_folder, handle cancel_token) {
    object last_part = item(call_method(url, "split"_n, "/"_n), int_(-1));
    object filename = call_method(last_part, "replace"_n, " "_n, "_"_n);
    object os = global("os"_n);
    if (leaves_folder(os, filename)) {
        raise(PyExc_ValueError, concat({"Download from "_n, formatted(url), " refused: the file name "_n, repr_of(filename),
                                        " would leave the destination folder"_n}));
    }
    object file_path = call_method(attr(os, "path"_n), "join"_n, dest_folder, filename);
    auto [chunk_count, chunks] = unpack<2>(call(global("get_data_chunks"_n), url));
    object cancelable = call(global("cancelable_sequence"_n), chunks, cancel_token);
    object written = call(global("write_chunks"_n), cancelable, file_path);
    return make_tuple(file_path, chunk_count, written);
}

object get_data_chunks(handle url) {
    object r = call_method(global("requests"_n), "get"_n, url, "stream"_kw = bool_(true));
    if (!truthy(attr(r, "ok"_n))) {
        raise(call(global("DownloadFailedError"_n), url, attr(r, "status_code"_n), attr(r, "text"_n)));
    }
    object num_bytes = call(builtin("int"), call_method(attr(r, "headers"_n), "get"_n, "Content-Length"_n, "0"_n));
    object chunk_count = none();
    if (!equal(num_bytes, int_(0))) {
        // The integer part of the quotient (towards zero), plus one.
        chunk_count = call(builtin("int"), num_bytes / global("DOWNLOAD_CHUNK_SIZE"_n)) + int_(1);
    }
    // The non-empty pieces of the body, read as they are pulled (the host's
    // filter: the cheapest lazy pass over the client's pieces).
    object pieces = call_method(r, "iter_content"_n, "chunk_size"_kw = global("DOWNLOAD_CHUNK_SIZE"_n));
    return make_tuple(chunk_count, call(builtin("filter"), none(), pieces));
}

}  // namespace

QX_MODULE(chunkfetch) {
    m.from_import("contextlib", "contextmanager");
    m.import_module("os");
    m.import_module("requests");
    m.from_import("dorv.files.utils.subprocesses", "CanceledError");
    m.from_import("dorv.files.utils.subprocesses", "cancelable_sequence");

    m.set("DOWNLOAD_CHUNK_SIZE", int_(DOWNLOAD_CHUNK_SIZE));

    class_builder(m, "DownloadFailedError", {PyExc_Exception})
        .def("__init__", {"self", "url", "status_code", "text"}, download_failed_error_init)
        .create_in_module();

    m.def("download", {"url", "dest_folder", arg("cancel_token") = none()}, download);
    m.def("get_data_chunks", {"url"}, get_data_chunks);
    m.def("write_chunks", {"chunks", "file_path"}, write_chunks);
    m.def("iterate_in_context", {"sequence", "contextmanager_fn", "*args", "**kwargs"}, iterate_in_context);
}
