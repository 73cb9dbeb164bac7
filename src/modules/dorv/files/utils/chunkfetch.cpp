// dorv.files.utils.chunkfetch: downloads the file behind a URL into a folder,
// chunk by chunk, so that the caller can follow the download and stop it
// through a cancel token.
//
// `download` sends the request and checks the answer at once; the file is
// written lazily, one chunk per pull of the sequence it hands back.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

constexpr long DOWNLOAD_CHUNK_SIZE = 8192;

// `open` as the module's code sees it: a module-level name first, then the
// built-in.
object open_function(handle module) {
    object own = getattr_or_none(module, "open");
    if (!own.is_none()) return own;
    return builtin("open");
}

// The file behind `open_with_flush`: folder made, file opened and emptied on
// entry; flushed, synced and closed on a clean exit; only closed on an error.
generator open_with_flush_body(object module, object file_path) {
    object os = module.attr("os");
    os.attr("makedirs")(os.attr("path").attr("dirname")(file_path), py::arg("exist_ok") = true);
    object f = open_function(module)(file_path, "wb");
    try {
        co_yield f;
    } catch (...) {
        error err = current_error();
        handling scope(err);
        f.attr("close")();
        throw err;
    }
    try {
        f.attr("flush")();
        os.attr("fsync")(f.attr("fileno")());
    } catch (...) {
        error err = current_error();
        handling scope(err);
        f.attr("close")();
        throw err;
    }
    f.attr("close")();
}

// (first, second) = pair, with the host's unpacking errors.
std::pair<object, object> unpack_pair(handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    }
    tuple items = builtin("tuple")(pair);
    Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (size < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(size) + ")");
    return {items[0], items[1]};
}

generator write_chunks(object module, object chunks, object file_path) {
    object open_with_flush = module.attr("contextmanager")(
        function("open_with_flush", {}, [module, file_path]() {
            return open_with_flush_body(module, file_path);
        }));
    set_qualname(open_with_flush, "write_chunks.<locals>.open_with_flush");
    object pairs = iterate(module.attr("iterate_in_context")(chunks, open_with_flush));
    for (object pair = next_item(pairs); pair; pair = next_item(pairs)) {
        auto [chunk, f] = unpack_pair(pair);
        call_method(f, "write"_n, chunk);
        co_yield std::move(chunk);
    }
}

generator iterate_in_context(object sequence, object contextmanager_fn, tuple args, dict kwargs) {
    object element = next_item(sequence);
    if (!element) co_return;
    dict named = steal(PyDict_Copy(kwargs.ptr()));
    object manager = contextmanager_fn(*args, **named);
    context block(manager);
    try {
        for (;;) {
            co_yield steal(PyTuple_Pack(2, element.ptr(), block.value().ptr()));
            element = next_item(sequence);
            if (!element) break;
        }
    } catch (...) {
        block.fail();  // raises again unless the manager swallowed the error
    }
    block.close();
}

// A name that, joined to the destination folder, would point elsewhere.
bool leaves_folder(handle os, handle filename) {
    if (equal(filename, str(".")) || equal(filename, str(".."))) return true;
    if (contains(filename, os.attr("sep"))) return true;
    object altsep = os.attr("altsep");
    return !altsep.is_none() && contains(filename, altsep);
}

}  // namespace

QX_MODULE(chunkfetch) {
    handle module = m.ptr();

    m.from_import("contextlib", "contextmanager");
    m.import_module("os");
    m.import_module("requests");
    m.from_import("dorv.files.utils.subprocesses", "CanceledError");
    m.from_import("dorv.files.utils.subprocesses", "cancelable_sequence");

    m.set("DOWNLOAD_CHUNK_SIZE", int_(DOWNLOAD_CHUNK_SIZE));

    class_builder(m, "DownloadFailedError", {PyExc_Exception})
        .def("__init__", {"self", "url", "status_code", "text"},
             [](handle self, handle url, handle status_code, handle text) {
                 std::string message = "Download from " + text_of(url) + " failed: status code " +
                                       text_of(status_code) + "\n" + text_of(text);
                 borrow(PyExc_Exception).attr("__init__")(self, message);
             })
        .create_in_module();

    m.def("download", {"url", "dest_folder", arg("cancel_token") = none()},
          [module](object url, object dest_folder, object cancel_token) {
              object filename = url.attr("split")("/")[py::int_(-1)].attr("replace")(" ", "_");
              object os = module.attr("os");
              // The name comes from outside: it must stay a file of dest_folder.
              if (leaves_folder(os, filename)) {
                  raise(PyExc_ValueError, "Download from " + text_of(url) + " refused: the file name " +
                                              repr_of(filename) + " would leave the destination folder");
              }
              object file_path = os.attr("path").attr("join")(dest_folder, filename);
              auto [chunk_count, chunks] = unpack_pair(module.attr("get_data_chunks")(url));
              object cancelable = module.attr("cancelable_sequence")(chunks, cancel_token);
              object written = module.attr("write_chunks")(cancelable, file_path);
              return py::make_tuple(file_path, chunk_count, written);
          });

    m.def("get_data_chunks", {"url"}, [module](object url) {
        object r = module.attr("requests").attr("get")(url, py::arg("stream") = true);
        if (!truthy(r.attr("ok"))) {
            raise(module.attr("DownloadFailedError")(url, r.attr("status_code"), r.attr("text")));
        }
        object num_bytes = builtin("int")(r.attr("headers").attr("get")("Content-Length", "0"));
        object chunk_count = none();
        if (!equal(num_bytes, int_(0))) {
            // The integer part of the quotient (towards zero), plus one.
            object size = module.attr("DOWNLOAD_CHUNK_SIZE");
            object quotient = builtin("int")(steal(PyNumber_TrueDivide(num_bytes.ptr(), size.ptr())));
            chunk_count = steal(PyNumber_Add(quotient.ptr(), int_(1).ptr()));
        }
        // The non-empty pieces of the body, read as they are pulled (the
        // host's filter: the cheapest lazy pass over the client's pieces).
        object pieces = r.attr("iter_content")(py::arg("chunk_size") = module.attr("DOWNLOAD_CHUNK_SIZE"));
        return py::make_tuple(chunk_count, builtin("filter")(none(), pieces));
    });

    m.def("write_chunks", {"chunks", "file_path"}, [module](object chunks, object file_path) {
        return write_chunks(borrow(module), chunks, file_path);
    });

    m.def("iterate_in_context", {"sequence", "contextmanager_fn", "*args", "**kwargs"},
          [](object sequence, object contextmanager_fn, tuple args, dict kwargs) {
              return iterate_in_context(sequence, contextmanager_fn, args, kwargs);
          });
}
