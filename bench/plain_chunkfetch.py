"""The chunked download of dorv.files.utils.chunkfetch in plain Python, with
the native module's refusal of a file name that would leave the folder. It
hands its chunks to the same cancelable_sequence (a collaborator)."""
import os
from contextlib import contextmanager

import requests

from dorv.files.utils.subprocesses import cancelable_sequence

DOWNLOAD_CHUNK_SIZE = 8192


class DownloadFailedError(Exception):
    def __init__(self, url, status_code, text):
        super().__init__(f"Download from {url} failed: status code {status_code}\n{text}")


def download(url, dest_folder, cancel_token=None):
    filename = url.split("/")[-1].replace(" ", "_")
    if filename in (".", "..") or os.sep in filename or (os.altsep and os.altsep in filename):
        raise ValueError(f"Download from {url} refused: the file name {filename!r} would leave the destination folder")
    file_path = os.path.join(dest_folder, filename)
    chunk_count, chunks = get_data_chunks(url)
    return file_path, chunk_count, write_chunks(cancelable_sequence(chunks, cancel_token), file_path)


def get_data_chunks(url):
    r = requests.get(url, stream=True)
    if not r.ok:
        raise DownloadFailedError(url, r.status_code, r.text)
    num_bytes = int(r.headers.get("Content-Length", "0"))
    chunk_count = int(num_bytes / DOWNLOAD_CHUNK_SIZE) + 1 if num_bytes != 0 else None
    return chunk_count, filter(None, r.iter_content(chunk_size=DOWNLOAD_CHUNK_SIZE))


def write_chunks(chunks, file_path):
    @contextmanager
    def open_with_flush():
        os.makedirs(os.path.dirname(file_path), exist_ok=True)
        f = open(file_path, "wb")
        try:
            yield f
        except BaseException:
            f.close()
            raise
        try:
            f.flush()
            os.fsync(f.fileno())
        finally:
            f.close()

    for chunk, f in iterate_in_context(chunks, open_with_flush):
        f.write(chunk)
        yield chunk


def iterate_in_context(sequence, contextmanager_fn, *args, **kwargs):
    it = iter(sequence)
    for element in it:
        with contextmanager_fn(*args, **kwargs) as value:
            yield element, value
            for element in it:
                yield element, value
        return
