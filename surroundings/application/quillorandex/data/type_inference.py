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
            default = "numerical" if kind in "iuf" else "categorical"
            answer[name] = {"valid": ["numerical", "categorical"] if kind in "iuf" else ["categorical"], "default": default}
        return answer
