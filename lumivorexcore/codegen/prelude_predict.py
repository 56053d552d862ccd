# Prediction steps: the node's own prediction functions (above) applied to
# the models in MODELS. A model file of the node's model registry is named
# with the SHA-256 the registry recorded for it; a spreadsheet model's
# settings are written out in full.
_LVX_MODELS = {}


def _lvx_model(entry):
    # Loading a joblib file runs code from it: only the file the registry
    # holds for this model is loaded (its SHA-256 is checked first), once.
    if 'conf' in entry:
        return None, entry['conf']
    key = (entry['path'], entry['sha256'])
    if key not in _LVX_MODELS:
        _LVX_MODELS[key] = load_model_file(entry['path'], entry['sha256'], entry['model'])
    return _LVX_MODELS[key], None


def _lvx_predict(df, entry, mapping, new_column):
    # The model predicts on pandas: a frame of another library (cudf,
    # pandas on Spark) goes through pandas and back.
    model, conf = _lvx_model(entry)
    native = not isinstance(df, _pandas.DataFrame)
    frame = df.to_pandas() if native else df
    out = with_prediction(frame, new_column, predict_values(frame, mapping, model, conf),
                          prediction_dtype(model, conf))
    return pd.from_pandas(out) if native else out
