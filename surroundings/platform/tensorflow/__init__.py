"""A small NumPy-backed layer in place of TensorFlow, for machines where
TensorFlow is not installed. It lands at the end of sys.path, so an installed
TensorFlow is always found first.

It holds only what the engine's model components use: eager tensors with a
shape, a dtype and the arithmetic of NumPy arrays (true division of integer
tensors gives 64-bit floats, as TensorFlow's does), and the operations
`argmax`, `expand_dims`, `convert_to_tensor` and `constant`. There is no
graph mode, no Keras, no device placement and no gradient tape.
"""
import numpy as _np

__version__ = "0.0-numpy"

int32 = _np.dtype("int32")
int64 = _np.dtype("int64")
float32 = _np.dtype("float32")
float64 = _np.dtype("float64")


class Tensor:
    """An eager tensor over a NumPy array."""

    def __init__(self, value, dtype=None):
        self._value = _np.asarray(value, dtype=dtype)

    @property
    def shape(self):
        return self._value.shape

    @property
    def dtype(self):
        return self._value.dtype

    @property
    def ndim(self):
        return self._value.ndim

    def numpy(self):
        return self._value.copy()

    def __array__(self, dtype=None):
        return self._value if dtype is None else self._value.astype(dtype)

    def __len__(self):
        return len(self._value)

    def __getitem__(self, index):
        return Tensor(self._value[index])

    def __iter__(self):
        return (Tensor(item) for item in self._value)

    def __repr__(self):
        return "<tf.Tensor: shape=%s, dtype=%s, numpy=%r>" % (self.shape, self.dtype.name, self._value)

    def __bool__(self):
        return bool(self._value)

    def _binary(op, reflected=False):
        def method(self, other):
            other = other._value if isinstance(other, Tensor) else other
            left, right = (other, self._value) if reflected else (self._value, other)
            return Tensor(op(left, right))

        return method

    __add__ = _binary(_np.add)
    __radd__ = _binary(_np.add, True)
    __sub__ = _binary(_np.subtract)
    __rsub__ = _binary(_np.subtract, True)
    __mul__ = _binary(_np.multiply)
    __rmul__ = _binary(_np.multiply, True)
    __truediv__ = _binary(_np.true_divide)
    __rtruediv__ = _binary(_np.true_divide, True)
    __floordiv__ = _binary(_np.floor_divide)
    __eq__ = _binary(_np.equal)
    __ne__ = _binary(_np.not_equal)
    __lt__ = _binary(_np.less)
    __le__ = _binary(_np.less_equal)
    __gt__ = _binary(_np.greater)
    __ge__ = _binary(_np.greater_equal)
    __hash__ = None
    del _binary


def _array(value):
    return value._value if isinstance(value, Tensor) else _np.asarray(value)


def convert_to_tensor(value, dtype=None, name=None):
    if isinstance(value, Tensor) and dtype is None:
        return value
    return Tensor(_array(value), dtype=dtype)


def constant(value, dtype=None, shape=None, name=None):
    array = _np.asarray(_array(value), dtype=dtype)
    if shape is not None:
        array = _np.broadcast_to(array, shape).copy()
    return Tensor(array)


def argmax(input, axis=None, output_type=int64, name=None):
    """Index of the largest value along `axis` (0 when none is given)."""
    return Tensor(_np.argmax(_array(input), axis=0 if axis is None else axis).astype(output_type))


def expand_dims(input, axis, name=None):
    return Tensor(_np.expand_dims(_array(input), axis))
