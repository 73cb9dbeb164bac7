import pytest

from quillorandex.resources.outcomestash import PreprocessingResultsAccess


class RecordingCache:
    """A replacing cache that records the calls made of it."""

    def __init__(self):
        self.values, self.calls = {}, []

    def put(self, key, value):
        self.calls.append(("put", key))
        self.values[key] = value

    def get(self, key):
        self.calls.append(("get", key))
        return self.values[key]

    def __contains__(self, key):
        return key in self.values


@pytest.fixture
def store():
    cache = RecordingCache()
    return PreprocessingResultsAccess(cache), cache


def test_unknown_session_reads_none_without_calling_get(store):
    access, cache = store
    assert (access.get_results("x"), access.get_status("x"), access.get_metadata("x")) == (None, None, None)
    assert cache.calls == []


def test_each_write_replaces_the_whole_record(store):
    access, cache = store
    metadata = {"rows": 3}
    access.set_results("s", "complete", metadata=metadata)
    record = access.get_results("s")
    assert list(record.items()) == [("metadata", metadata), ("status", "complete"), ("error", None)]
    assert access.get_metadata("s") is metadata
    access.set_results("s", "failed", error={"error": "x"})
    assert access.get_results("s") == {"metadata": None, "status": "failed", "error": {"error": "x"}}
    assert record["status"] == "complete", "a record handed out is never changed in place"


def test_get_results_returns_the_stored_record_itself(store):
    access, cache = store
    access.set_results("s", "Initializing preprocessing...")
    assert access.get_results("s") is cache.values["s"]
    assert access._cache is cache


def test_empty_status_text_is_still_a_status(store):
    access, _ = store
    access.set_results("s", "")
    assert access.get_status("s") == ""


def test_cache_errors_pass_through():
    class Broken(RecordingCache):
        def put(self, key, value):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        PreprocessingResultsAccess(Broken()).set_results("s", "x")


def test_status_and_metadata_read_through_the_objects_own_get_results(store):
    class Archived(PreprocessingResultsAccess):
        def get_results(self, session_id):
            return {"metadata": {"rows": 1}, "status": "complete", "error": None}

    access = Archived(store[1])
    assert (access.get_status("old"), access.get_metadata("old")) == ("complete", {"rows": 1})
