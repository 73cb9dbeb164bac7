"""The sized iterator: a length given in advance, a progress figure."""
import pytest

from dorv.utils.collections import PresizedIterator


@pytest.mark.parametrize(
    "expected_count, items, length, progress",
    [
        (3, ["a", "b"], 3, 0.0),
        (0, [1, 2], 0, 100),
        (4, [0, 1, 2, 3], 4, 0.0),
    ],
)
def test_length_progress_and_elements(expected_count, items, length, progress):
    it = PresizedIterator(expected_count, items)
    assert len(it) == length
    assert it.progress == progress and type(it.progress) is type(progress)
    assert list(it) == items
    assert it.progress == progress  # iterating does not count
    assert list(it) == []  # single pass


def test_a_fractional_zero_count():
    it = PresizedIterator(0.0, [1])
    assert it.progress == 100
    with pytest.raises(TypeError):
        len(it)
    assert it._expected_count == 0.0


def test_attributes_and_own_iteration():
    it = PresizedIterator(expected_count=2, to_enumerate=(5, 6))
    assert (it._expected_count, it._done) == (2, 0)
    assert iter(it) is it
    assert it.__next__() == 5 and next(it) == 6
    with pytest.raises(StopIteration):
        next(it)
    assert PresizedIterator.__bases__ == (object,) and PresizedIterator.__doc__ is None


def test_the_constructor_does_not_advance_a_lazy_sequence():
    pulled = []

    def items():
        pulled.append(1)
        yield 1

    it = PresizedIterator(1, items())
    assert pulled == []
    assert next(it) == 1 and pulled == [1]


def test_errors_pass_through():
    with pytest.raises(TypeError, match="not iterable"):
        PresizedIterator(1, 42)
    error = ValueError("underlying")

    def items():
        yield 1
        raise error

    it = PresizedIterator(2, items())
    assert next(it) == 1
    with pytest.raises(ValueError) as caught:
        next(it)
    assert caught.value is error


def test_an_iterator_replaced_by_a_non_iterator_fails_like_next():
    it = PresizedIterator(1, [1])
    it._iter = 5
    with pytest.raises(TypeError, match="'int' object is not an iterator"):
        next(it)
    with pytest.raises(TypeError, match="'int' object is not an iterator"):
        it.__next__()


def test_a_subclass_may_define_its_own_next():
    class Doubled(PresizedIterator):
        def __next__(self):
            return 2 * super().__next__()

    assert list(Doubled(2, [1, 2])) == [2, 4]
    assert list(type("Plain", (PresizedIterator,), {})(1, [7])) == [7]
