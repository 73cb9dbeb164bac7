import inspect

import qxannotate


def test_declared_types_show_in_annotations_and_signature():
    fn = qxannotate.scale
    assert fn.__annotations__ == {"value": float, "return": float}
    sig = inspect.signature(fn)
    assert sig.parameters["value"].annotation is float
    assert sig.parameters["factor"].annotation is inspect.Parameter.empty
    assert sig.parameters["factor"].default == 2
    assert sig.return_annotation is float
    assert fn(1.5) == 3.0


def test_signature_asked_before_annotating_is_made_again():
    assert inspect.signature(qxannotate.late).parameters["x"].annotation is str

