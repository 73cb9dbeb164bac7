"""Messages that hold Python values are made from the values' own texts:
any str passes, the lone surrogates that os.fsdecode gives for a file name
that is not UTF-8 included."""
import os

import pytest

from dorv.files import paths
from dorv.files.utils import chunkfetch
from quillorandex.servedesk import InferenceInterface

ODD = "\udcff"  # os.fsdecode(b"\xff")


def refused_path(tmp_path, monkeypatch):
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", True)
    monkeypatch.setattr(paths, "file_upload_dir", lambda project_id: os.path.join(str(tmp_path), str(project_id)))
    with pytest.raises(paths.PathNotAvailable) as caught:
        paths.translate_path_from_user_enterprise(f"../{ODD}.csv", 3)
    return caught.value


def refused_download(tmp_path, monkeypatch):
    with pytest.raises(ValueError) as caught:
        chunkfetch.download(f"http://127.0.0.1:9/{ODD}/..", str(tmp_path))
    return caught.value


def refused_ttl(tmp_path, monkeypatch):
    class Store:
        def new_id(self, *args):
            raise AssertionError("no id is minted for a refused time to live")

    interface = InferenceInterface(None, None, Store(), Store(), max_serving_ttl="\udcfe")
    with pytest.raises(ValueError) as caught:
        interface.start_serving(None, {}, {}, "m", "t", "n", ODD)
    return caught.value


CASES = [
    (lambda tmp_path, monkeypatch: paths.PathNotAvailable(ODD, f"p{ODD}"),
     f"Path {ODD} isn't available for project p{ODD}."),
    (refused_path, f"Path ../{ODD}.csv isn't available for project 3."),
    (lambda tmp_path, monkeypatch: chunkfetch.DownloadFailedError(f"http://h/{ODD}", 404, f"body {ODD}"),
     f"Download from http://h/{ODD} failed: status code 404\nbody {ODD}"),
    (refused_download,
     f"Download from http://127.0.0.1:9/{ODD}/.. refused: the file name '..' would leave the destination folder"),
    (refused_ttl, "ttl cannot exceed \udcfe"),
]


@pytest.mark.parametrize("make, text", CASES,
                         ids=["path-error", "refused-path", "download-error", "refused-download-name", "ttl-limit"])
def test_a_message_holds_any_str_as_the_plain_f_string_does(tmp_path, monkeypatch, make, text):
    error = make(tmp_path, monkeypatch)
    assert str(error) == text and error.args == (text,)
