"""Datatype inference (stand-in)."""


class TypeInferrer:
    @classmethod
    def with_default_settings(cls):
        return cls()

    def get_valid_and_default_datatypes_for_dataframe(self, df):
        if len(df.columns) == 0:
            raise ValueError("no columns to infer types from")
        answer = {}
        for name in df.columns:
            kind = df[name].dtype.kind
            if kind in "iuf":
                answer[name] = {"valid": ["numerical", "categorical"], "default": "numerical"}
            elif _all_images(df[name]):
                answer[name] = {"valid": ["image", "categorical"], "default": "image"}
            else:
                answer[name] = {"valid": ["categorical"], "default": "categorical"}
        return answer


_IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff")


def _all_images(series):
    values = series.dropna()
    return len(values) > 0 and all(isinstance(v, str) and v.lower().endswith(_IMAGE_SUFFIXES) for v in values)
