"""Table resolution (stand-in)."""


class DataFrameResolver:
    @staticmethod
    def resolve_dataframe(df, dataset_settings_dict):
        if df is None or len(df.columns) == 0:
            return None
        return df
