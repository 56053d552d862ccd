# Predictions of a built model over a pandas frame: the node's prediction
# step and the prediction steps of exported code both run these functions.
# A model is the dict a build writes with joblib (features, pipeline,
# label_classes, text_features) or a spreadsheet model's settings ("conf").
import hashlib
import math
import os

import pandas as _pandas

MODEL_KEYS = ("features", "pipeline", "label_classes", "text_features")


def _plain(v):
    if hasattr(v, "item"):
        v = v.item()
    return v


def _as_text(s):
    return s.astype(object).where(s.notna(), None).map(lambda v: None if v is None else str(v))


def prepare_x(x, text):
    """Text features as plain strings ("" when missing), as the saved pipeline expects them."""
    x = x.copy()
    for f in text:
        x[f] = x[f].astype(object).where(x[f].notna(), "").astype(str)
    return x


def _term_value(term, row):
    v = row[term["feature"]]
    if "equals" in term:
        return 1.0 if v == term["equals"] else 0.0
    return float(v)


def xl_predict_rows(spec, rows):
    """What the spreadsheet's formulas compute, for rows already filled (see xl_rows)."""
    out = []
    kind = spec["kind"]
    for row in rows:
        if kind == "tree":
            node = spec["root"]
            while "value" not in node:
                node = node["left"] if _term_value(node, row) <= node["threshold"] else node["right"]
            out.append(node["value"])
            continue
        z = spec["intercept"] + sum(t["coef"] * _term_value(t, row) for t in spec["terms"])
        if kind == "linear":
            out.append(z)
        else:
            p = 1.0 / (1.0 + math.exp(-z)) if z > -700 else 0.0
            out.append(spec["classes"][1] if p >= 0.5 else spec["classes"][0])
    return out


def xl_rows(df, feats):
    """Rows as the spreadsheet sees them: a blank or non-number cell takes the feature's fill value."""
    cols = {}
    for ft in feats:
        if ft["type"] == "number":
            cols[ft["name"]] = _pandas.to_numeric(df[ft["name"]], errors="coerce").astype(float).fillna(
                ft["fill"]).tolist()
        else:
            cols[ft["name"]] = _as_text(df[ft["name"]]).map(
                lambda v, fill=ft["fill"]: fill if v is None or v == "" else v).tolist()
    n = len(df)
    return [{k: cols[k][i] for k in cols} for i in range(n)]


def conf_predict(conf, df):
    feats = conf["model"]["features"]
    missing = [f["name"] for f in feats if f["name"] not in df.columns]
    if missing:
        raise ValueError("The data has no column for the feature(s): %s" % ", ".join(missing))
    return xl_predict_rows(conf["model"], xl_rows(df, feats))


def mapped_features(df, features, mapping):
    """The model's features taken from the mapped columns of the data."""
    if len(mapping) != len(features):
        raise ValueError("The model has %d feature(s) but %d column(s) were mapped to them"
                         % (len(features), len(mapping)))
    missing = [f for f, c in zip(features, mapping) if not c]
    if missing:
        raise ValueError("No column was chosen for the feature(s): %s" % ", ".join(missing))
    absent = [c for c in mapping if c not in df.columns]
    if absent:
        raise ValueError("The data has no column(s): %s" % ", ".join(absent))
    return _pandas.DataFrame({f: df[c].reset_index(drop=True) for f, c in zip(features, mapping)})


def load_model_file(path, sha256, what):
    """The model dict of a model file. Loading a joblib file runs code from it: with `sha256` the file is
    loaded only when it is the one the registry recorded. The file is read once, and the bytes checked are
    the bytes loaded."""
    if not os.path.isfile(path):
        raise FileNotFoundError("The model file of %s is missing: %s" % (what, path))
    with open(path, "rb") as f:
        data = f.read()
    if sha256 and hashlib.sha256(data).hexdigest() != sha256:
        raise ValueError("The model file %s differs from the one the registry recorded for %s; it is not loaded"
                         % (path, what))
    import io
    import joblib
    model = joblib.load(io.BytesIO(data))
    if not isinstance(model, dict) or any(k not in model for k in MODEL_KEYS):
        raise ValueError("%s is not a model file of a Lumivorex model build" % path)
    return model


def _model_features(model, conf):
    if conf is not None:
        return [f["name"] for f in conf["model"]["features"]]
    return list(model["features"])


def predict_values(df, mapping, model=None, conf=None):
    """The predictions for the rows of `df`, its columns `mapping` taken as the model's features in order."""
    x = mapped_features(df, _model_features(model, conf), mapping)
    if not len(x):
        return []
    if conf is not None:
        values = conf_predict(conf, x)
    else:
        values = list(model["pipeline"].predict(prepare_x(x, model["text_features"])))
        if model["label_classes"] is not None:
            values = [model["label_classes"][int(i)] for i in values]
    return [_plain(v) for v in values]


def _leaf_values(node):
    if "value" in node:
        return [node["value"]]
    return _leaf_values(node["left"]) + _leaf_values(node["right"])


def prediction_dtype(model=None, conf=None):
    """The predictions' type, known from the model alone (so that an empty frame or partition has it too):
    float64 for a regression; for classes, object for texts, int64 for whole numbers; None when mixed."""
    if conf is not None:
        spec = conf["model"]
        if spec["kind"] == "linear" or (spec["kind"] == "tree" and conf.get("problem_type") == "REGRESSION"):
            return "float64"
        labels = spec["classes"] if spec["kind"] == "logistic" else _leaf_values(spec["root"])
    elif model["label_classes"] is not None:
        labels = model["label_classes"]
    elif getattr(model["pipeline"], "_estimator_type", None) == "classifier":
        labels = list(model["pipeline"].classes_)
    else:
        return "float64"
    labels = [_plain(v) for v in labels]
    if all(isinstance(v, str) for v in labels):
        return "object"
    if all(isinstance(v, int) and not isinstance(v, bool) for v in labels):
        return "int64"
    return None


def with_prediction(df, new_column, values, dtype):
    """`df` with the predictions as the column `new_column`, on the rows' own index."""
    out = df.copy()
    out[new_column] = _pandas.Series(values, index=df.index, dtype=dtype)
    return out
