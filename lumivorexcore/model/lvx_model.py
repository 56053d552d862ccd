# Model building and prediction, run inside the Python worker (the worker's
# own helpers decode_frame / encode_frame / _libs are in scope, and so are
# the prediction functions of lvx_predict.py, which the node runs first).
#
# build:   {"action": "build", "config": {...ModelConfig...}, "out_dir": path,
#           "notebook_name": name, "frame": {...}}  ->  results, scores, the
#           spreadsheet model; writes the model, the run's data (train.csv,
#           test.csv) and a notebook that loads both into out_dir
# predict: {"action": "predict", "model_path": path | "model_conf": {...},
#           "features": [...], "new_column": name, "frame": {...}}
#          -> {"frame": one column}
import hashlib
import json
import os
import time
import warnings

CLASSIFIERS = {
    "lr": "Logistic Regression", "knn": "K Neighbors Classifier", "nb": "Naive Bayes",
    "dt": "Decision Tree Classifier", "svm": "SVM - Linear Kernel", "rbfsvm": "SVM - Radial Kernel",
    "gpc": "Gaussian Process Classifier", "mlp": "MLP Classifier", "ridge": "Ridge Classifier",
    "rf": "Random Forest Classifier", "qda": "Quadratic Discriminant Analysis", "ada": "Ada Boost Classifier",
    "gbc": "Gradient Boosting Classifier", "lda": "Linear Discriminant Analysis", "et": "Extra Trees Classifier",
    "xgboost": "Extreme Gradient Boosting", "lightgbm": "Light Gradient Boosting Machine",
    "catboost": "CatBoost Classifier",
}
REGRESSORS = {
    "lr": "Linear Regression", "lasso": "Lasso Regression", "ridge": "Ridge Regression", "en": "Elastic Net",
    "knn": "K Neighbors Regressor", "dt": "Decision Tree Regressor", "svm": "SVM - Linear Kernel",
    "rbfsvm": "SVM - Radial Kernel", "mlp": "MLP Regressor", "rf": "Random Forest Regressor",
    "ada": "AdaBoost Regressor", "gbr": "Gradient Boosting Regressor", "et": "Extra Trees Regressor",
    "xgboost": "Extreme Gradient Boosting", "lightgbm": "Light Gradient Boosting Machine",
    "catboost": "CatBoost Regressor",
}
# Without a limit: the codes that stay quick on large samples.
DEFAULT_CLASSIFIERS = ["lr", "knn", "nb", "dt", "ridge", "rf", "ada", "gbc", "lda", "et", "xgboost"]
DEFAULT_REGRESSORS = ["lr", "lasso", "ridge", "en", "knn", "dt", "rf", "et", "ada", "gbr", "xgboost"]
# Categorical levels the spreadsheet model keeps per feature.
XL_MAX_LEVELS = 10
XL_TREE_DEPTH = 3
RANDOM_STATE = 42


def _estimator(code, classification):
    from sklearn import discriminant_analysis as da, ensemble, linear_model as lm, naive_bayes, neighbors, \
        neural_network, svm, tree
    if code in ("lightgbm", "catboost"):
        raise LookupError("%s is not available on this node" % code)
    if code == "xgboost":
        try:
            import xgboost
        except ImportError:
            raise LookupError("xgboost is not available on this node") from None
        return (xgboost.XGBClassifier(n_estimators=100, random_state=RANDOM_STATE, n_jobs=1, tree_method="hist") if classification
                else xgboost.XGBRegressor(n_estimators=100, random_state=RANDOM_STATE, n_jobs=1, tree_method="hist"))
    if classification:
        table = {
            "lr": lambda: lm.LogisticRegression(max_iter=1000), "knn": neighbors.KNeighborsClassifier,
            "nb": naive_bayes.GaussianNB, "dt": lambda: tree.DecisionTreeClassifier(random_state=RANDOM_STATE),
            "svm": lambda: svm.LinearSVC(random_state=RANDOM_STATE), "rbfsvm": svm.SVC,
            "gpc": lambda: __import__("sklearn.gaussian_process", fromlist=["x"]).GaussianProcessClassifier(),
            "mlp": lambda: neural_network.MLPClassifier(max_iter=500, random_state=RANDOM_STATE),
            "ridge": lm.RidgeClassifier,
            "rf": lambda: ensemble.RandomForestClassifier(n_estimators=100, random_state=RANDOM_STATE),
            "qda": da.QuadraticDiscriminantAnalysis,
            "ada": lambda: ensemble.AdaBoostClassifier(random_state=RANDOM_STATE),
            "gbc": lambda: ensemble.GradientBoostingClassifier(random_state=RANDOM_STATE),
            "lda": da.LinearDiscriminantAnalysis,
            "et": lambda: ensemble.ExtraTreesClassifier(n_estimators=100, random_state=RANDOM_STATE),
        }
    else:
        table = {
            "lr": lm.LinearRegression, "lasso": lm.Lasso, "ridge": lm.Ridge, "en": lm.ElasticNet,
            "knn": neighbors.KNeighborsRegressor, "dt": lambda: tree.DecisionTreeRegressor(random_state=RANDOM_STATE),
            "svm": lambda: svm.LinearSVR(random_state=RANDOM_STATE, max_iter=5000), "rbfsvm": svm.SVR,
            "mlp": lambda: neural_network.MLPRegressor(max_iter=500, random_state=RANDOM_STATE),
            "rf": lambda: ensemble.RandomForestRegressor(n_estimators=100, random_state=RANDOM_STATE),
            "ada": lambda: ensemble.AdaBoostRegressor(random_state=RANDOM_STATE),
            "gbr": lambda: ensemble.GradientBoostingRegressor(random_state=RANDOM_STATE),
            "et": lambda: ensemble.ExtraTreesRegressor(n_estimators=100, random_state=RANDOM_STATE),
        }
    if code not in table:
        raise KeyError(code)
    return table[code]()


def model_codes(config):
    classification = config["problem_type"].upper() == "CLASSIFICATION"
    known = CLASSIFIERS if classification else REGRESSORS
    limit = (config.get("limit_to_models") or "").strip()
    if not limit:
        return list(DEFAULT_CLASSIFIERS if classification else DEFAULT_REGRESSORS), []
    codes, unknown = [], []
    for c in limit.split(","):
        c = c.strip().lower()
        if not c or c in codes:
            continue
        (codes if c in known else unknown).append(c)
    return codes, unknown


def _feature_kinds(df, features):
    _, pd = _libs()
    numeric, text = [], []
    for f in features:
        s = df[f]
        if pd.api.types.is_bool_dtype(s):
            text.append(f)
        elif pd.api.types.is_numeric_dtype(s):
            numeric.append(f)
        elif pd.api.types.is_datetime64_any_dtype(s) or pd.api.types.is_timedelta64_dtype(s):
            continue
        else:
            text.append(f)
    return numeric, text


def _pipeline(estimator, numeric, text):
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler
    parts = []
    if numeric:
        parts.append(("num", Pipeline([("impute", SimpleImputer(strategy="median")), ("scale", StandardScaler())]),
                      numeric))
    if text:
        parts.append(("txt", OneHotEncoder(handle_unknown="ignore", sparse_output=False), text))
    pre = ColumnTransformer(parts, remainder="drop")
    return Pipeline([("prepare", pre), ("model", estimator)])


def _score(classification, y_true, y_pred):
    from sklearn.metrics import accuracy_score, mean_absolute_error
    return float(accuracy_score(y_true, y_pred)) if classification else float(mean_absolute_error(y_true, y_pred))


def _better(classification, a, b):
    return b is None or (a > b if classification else a < b)


# --- the spreadsheet model ----------------------------------------------------

def _xl_features(df, numeric, text):
    feats = []
    for f in numeric:
        med = df[f].median()
        feats.append({"name": f, "type": "number", "fill": 0.0 if med != med else float(med)})
    for f in text:
        s = _as_text(df[f])
        levels = [v for v in s.value_counts().index.tolist() if v is not None][:XL_MAX_LEVELS]
        mode = levels[0] if levels else ""
        feats.append({"name": f, "type": "text", "fill": mode, "levels": levels})
    return feats


def xl_design(df, feats):
    """The numeric design matrix the spreadsheet model sees, column by column."""
    _, pd = _libs()
    np = __import__("numpy")
    cols, terms = [], []
    for ft in feats:
        if ft["type"] == "number":
            v = pd.to_numeric(df[ft["name"]], errors="coerce").astype(float)
            cols.append(v.fillna(ft["fill"]).to_numpy())
            terms.append({"feature": ft["name"]})
        else:
            s = _as_text(df[ft["name"]]).map(lambda v, fill=ft["fill"]: fill if v is None or v == "" else v)
            for lv in ft["levels"]:
                cols.append((s == lv).astype(float).to_numpy())
                terms.append({"feature": ft["name"], "equals": lv})
    x = np.column_stack(cols) if cols else np.zeros((len(df), 0))
    return x, terms


def _tree_spec(t, node, terms, classes):
    if t.children_left[node] == -1:
        values = t.value[node][0]
        if classes is not None:
            return {"value": classes[int(values.argmax())]}
        return {"value": float(values[0])}
    term = dict(terms[t.feature[node]])
    term["threshold"] = float(t.threshold[node])
    term["left"] = _tree_spec(t, t.children_left[node], terms, classes)
    term["right"] = _tree_spec(t, t.children_right[node], terms, classes)
    return term


def fit_xl_model(x_train, y_train, terms, classification):
    """Candidate spreadsheet models: linear or logistic (two classes) and a shallow tree."""
    from sklearn import linear_model as lm, tree
    cands = []
    classes = sorted(set(y_train.tolist()), key=str) if classification else None
    if classification:
        dt = tree.DecisionTreeClassifier(max_depth=XL_TREE_DEPTH, random_state=RANDOM_STATE).fit(x_train, y_train)
        cls = [_plain(c) for c in dt.classes_]
        cands.append({"kind": "tree", "root": _tree_spec(dt.tree_, 0, terms, cls)})
        if len(classes) == 2 and x_train.shape[1]:
            lr = lm.LogisticRegression(max_iter=2000).fit(x_train, y_train)
            cands.append({"kind": "logistic", "intercept": float(lr.intercept_[0]),
                          "terms": [dict(t, coef=float(c)) for t, c in zip(terms, lr.coef_[0])],
                          "classes": [_plain(c) for c in lr.classes_]})
    else:
        dt = tree.DecisionTreeRegressor(max_depth=XL_TREE_DEPTH, random_state=RANDOM_STATE).fit(x_train, y_train)
        cands.append({"kind": "tree", "root": _tree_spec(dt.tree_, 0, terms, None)})
        if x_train.shape[1]:
            lr = lm.LinearRegression().fit(x_train, y_train)
            cands.append({"kind": "linear", "intercept": float(lr.intercept_),
                          "terms": [dict(t, coef=float(c)) for t, c in zip(terms, lr.coef_)]})
    return cands


# --- build ----------------------------------------------------------------------

def build(req, bufs):
    _, pd = _libs()
    np = __import__("numpy")
    warnings.filterwarnings("ignore")
    config = req["config"]
    out_dir = req["out_dir"]
    classification = config["problem_type"].upper() == "CLASSIFICATION"
    df = decode_frame(req["frame"], bufs)
    target = config["target"]
    if target not in df.columns:
        raise ValueError("The target column %r is not in the data" % target)
    df = df[df[target].notna()]
    if len(df) < 10:
        raise ValueError("At least 10 rows with a target value are needed to build a model, the data has %d"
                         % len(df))
    n = int(config.get("re_sample_size") or 0)
    if 0 < n < len(df):
        df = df.sample(n=n, random_state=RANDOM_STATE)
    df = df.reset_index(drop=True)
    features = [c for c in df.columns if c != target]
    numeric, text = _feature_kinds(df, features)
    used = numeric + text
    if not used:
        raise ValueError("The data has no usable feature column besides the target")
    y = df[target]
    if classification:
        y = _as_text(y)
        if y.nunique() < 2:
            raise ValueError("The target column %r has a single class" % target)
    else:
        y = pd.to_numeric(y, errors="coerce")
        if y.isna().any():
            raise ValueError("The target column %r of a regression must hold numbers" % target)
    from sklearn.model_selection import train_test_split
    strat = y if classification and y.value_counts().min() >= 2 else None
    idx_train, idx_test = train_test_split(np.arange(len(df)), test_size=0.2, random_state=RANDOM_STATE,
                                           stratify=strat)
    x_train, x_test = prepare_x(df.iloc[idx_train][used], text), prepare_x(df.iloc[idx_test][used], text)
    y_train, y_test = y.iloc[idx_train], y.iloc[idx_test]
    results, errors = [], []
    best = best_score = best_code = None
    codes, unknown = model_codes(config)
    for c in unknown:
        errors.append("Unknown model code: %s" % c)
    if config.get("build_full_fledged", True):
        for code in codes:
            names = CLASSIFIERS if classification else REGRESSORS
            started = time.time()
            try:
                est = _estimator(code, classification)
                pipe = _pipeline(est, numeric, text)
                # xgboost wants class numbers: the labels are mapped there and back.
                label_classes = sorted(set(y_train.tolist())) if classification and code == "xgboost" else None
                if label_classes is not None:
                    pipe.fit(x_train, y_train.map({c: i for i, c in enumerate(label_classes)}))
                    pred = [label_classes[int(i)] for i in pipe.predict(x_test)]
                else:
                    pipe.fit(x_train, y_train)
                    pred = pipe.predict(x_test)
                if classification:
                    pred = pd.Series(pred).astype(str)
                score = _score(classification, y_test.reset_index(drop=True), pd.Series(pred))
            except LookupError as exc:
                errors.append(str(exc.args[0]))
                continue
            except Exception as exc:  # noqa: BLE001 - one model failing does not stop the others
                errors.append("%s (%s) failed: %s" % (names.get(code, code), code, exc))
                continue
            results.append({"code": code, "name": names.get(code, code), "score": score,
                            "seconds": time.time() - started, "params": _params(est)})
            if _better(classification, score, best_score):
                best = {"pipeline": pipe, "label_classes": label_classes, "text_features": text, "features": used}
                best_score, best_code = score, code
    out = {"results": results, "errors": "\n".join(errors), "best_code": best_code or "", "score": best_score,
           "features": used, "excel_errors": "", "excel_score": None}
    signature = {"inputs": json.dumps([{"name": f, "type": "double" if f in numeric else "string"} for f in used]),
                 "outputs": json.dumps([{"type": "string" if classification else "double"}])}
    out["signature"] = signature
    if best is not None:
        model_path = os.path.join(out_dir, "model", "model.joblib")
        os.makedirs(os.path.dirname(model_path), exist_ok=True)
        import joblib
        joblib.dump(best, model_path)
        with open(model_path, "rb") as f:
            out["model_sha256"] = hashlib.sha256(f.read()).hexdigest()
        out["model_path"] = model_path
    data = df[used].copy()
    data[target] = y
    write_notebook(out_dir, req["notebook_name"], config, used, text, classification, best, best_code, best_score,
                   out.get("model_sha256", ""), data.iloc[idx_train], data.iloc[idx_test])
    if config.get("build_for_excel", True):
        try:
            feats = _xl_features(df.iloc[idx_train], numeric, text)
            xtr, terms = xl_design(df.iloc[idx_train], feats)
            xte_rows = xl_rows(df.iloc[idx_test], feats)
            best_xl = best_xl_score = None
            for spec in fit_xl_model(xtr, y_train.to_numpy(), terms, classification):
                spec["features"] = feats
                pred = xl_predict_rows(spec, xte_rows)
                if classification:
                    pred = [str(p) for p in pred]
                s = _score(classification, y_test.reset_index(drop=True), pd.Series(pred))
                if _better(classification, s, best_xl_score):
                    best_xl, best_xl_score = spec, s
            out["excel_score"] = best_xl_score
            out["excel_conf"] = {
                "name": config.get("model_name", ""), "desc": config.get("model_desc") or "",
                "contact": config.get("user_name", ""), "predicted_label_name": target,
                "problem_type": config["problem_type"].upper(),
                "features": [{"name": f["name"], "help": "", "type": f["type"]} for f in feats],
                "model": best_xl}
            # Rows for the workbook: the held-out rows, as they are.
            rows = int(config.get("excel_rows_to_export") or 0)
            sample = df.iloc[idx_test][[f["name"] for f in feats]].head(rows) if rows > 0 else None
            if sample is not None:
                out["excel_sample"] = {
                    f["name"]: ([_json_value(v) for v in sample[f["name"]].tolist()] if f["type"] == "number"
                                else _as_text(sample[f["name"]]).tolist()) for f in feats}
                out["excel_sample_predictions"] = [_json_value(v) for v in xl_predict_rows(
                    best_xl, xl_rows(sample, feats))]
        except Exception as exc:  # noqa: BLE001
            out["excel_errors"] = "The Excel model could not be built: %s" % exc
    return out


# --- the model notebook -----------------------------------------------------------

def _md(text):
    return {"cell_type": "markdown", "metadata": {}, "source": text.splitlines(True)}


def _code(text):
    return {"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
            "source": text.strip("\n").splitlines(True)}


def write_notebook(out_dir, notebook_name, config, features, text, classification, best, best_code, best_score,
                   model_sha256, train, test):
    """The run's data (train.csv, test.csv) and a notebook beside them that loads the data and the model."""
    train.to_csv(os.path.join(out_dir, "train.csv"), index=False)
    test.to_csv(os.path.join(out_dir, "test.csv"), index=False)
    target = config["target"]
    metric = "accuracy" if classification else "mean absolute error"
    names = CLASSIFIERS if classification else REGRESSORS
    intro = "# %s\n\n" % config.get("model_name", "")
    if config.get("model_desc"):
        intro += "%s\n\n" % config["model_desc"]
    intro += ("This notebook loads the data and the model of this build so that you can experiment further. "
              "The model predicts **%s** (%s)." % (target, config["problem_type"].lower()))
    if best is not None:
        intro += " The best model, %s (`%s`), scored a %s of %s on the held-out rows." % (
            names.get(best_code, best_code), best_code, metric, best_score)
    cells = [_md(intro), _code("""
import hashlib

import pandas as pd
from sklearn.metrics import accuracy_score, mean_absolute_error

TARGET = %r
FEATURES = %r
TEXT_FEATURES = %r
CLASSIFICATION = %r
MODEL_FILE = "model/model.joblib"
MODEL_SHA256 = %r
""" % (target, list(features), list(text), bool(classification), model_sha256)),
        _md("## The data\n\nThe rows the model was trained on (`train`) and the held-out rows it was scored on "
            "(`test`)."),
        _code("""
dtypes = {f: str for f in TEXT_FEATURES}
if CLASSIFICATION:
    dtypes[TARGET] = str
train = pd.read_csv("train.csv", dtype=dtypes)
test = pd.read_csv("test.csv", dtype=dtypes)


def prepare(df):
    \"\"\"The model's features; text features as plain strings ("" when missing).\"\"\"
    x = df[FEATURES].copy()
    for f in TEXT_FEATURES:
        x[f] = x[f].astype(object).where(x[f].notna(), "").astype(str)
    return x


def score(y_true, y_pred):
    if CLASSIFICATION:
        return accuracy_score(pd.Series(y_true).astype(str), pd.Series(list(y_pred)).astype(str))
    return mean_absolute_error(y_true, y_pred)


train.head()
""")]
    if best is None:
        cells.append(_md("## The model\n\nNo full-featured model was built in this run."))
    else:
        estimator = "DecisionTreeClassifier" if classification else "DecisionTreeRegressor"
        cells += [
            _md("## The model\n\nLoading a model file runs code, so the file is loaded only when it is the one this "
                "build wrote: its SHA-256 is checked first."),
            _code("""
import io

import joblib

# Read once: the bytes checked are the bytes loaded.
with open(MODEL_FILE, "rb") as f:
    model_bytes = f.read()
if hashlib.sha256(model_bytes).hexdigest() != MODEL_SHA256:
    raise RuntimeError(MODEL_FILE + " is not the file this build wrote; it is not loaded")
model = joblib.load(io.BytesIO(model_bytes))
pipeline = model["pipeline"]
label_classes = model["label_classes"]


def predict(df):
    values = pipeline.predict(prepare(df))
    if label_classes is not None:
        values = [label_classes[int(i)] for i in values]
    return list(values)


test_score = score(test[TARGET], predict(test))
test_score
"""),
            _md("## Experiment further\n\nFit another estimator with the same preparation and compare its score."),
            _code("""
from sklearn.base import clone
from sklearn.tree import %s


def fit_and_score(estimator):
    candidate = clone(pipeline).set_params(model=estimator)
    candidate.fit(prepare(train), train[TARGET])
    return score(test[TARGET], candidate.predict(prepare(test)))


fit_and_score(%s(max_depth=5, random_state=42))
""" % (estimator, estimator)),
        ]
    notebook = {"cells": cells,
                "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"},
                             "language_info": {"name": "python"}},
                "nbformat": 4, "nbformat_minor": 4}
    with open(os.path.join(out_dir, notebook_name), "w", encoding="utf-8") as f:
        json.dump(notebook, f, indent=1)


def _json_value(v):
    v = _plain(v)
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf"))):
        return None
    if v is None or isinstance(v, (int, float, str, bool)):
        return v
    return str(v)


def _params(est):
    try:
        return {k: _json_value(v) for k, v in est.get_params(deep=False).items()}
    except Exception:  # noqa: BLE001
        return {}


def _clean(v):
    """JSON without NaN or infinities (they become null)."""
    if isinstance(v, dict):
        return {k: _clean(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_clean(x) for x in v]
    return _json_value(v)


# --- predict ----------------------------------------------------------------------

def predict(req, bufs):
    df = decode_frame(req["frame"], bufs).reset_index(drop=True)
    if req.get("model_conf") is not None:
        model, conf = None, req["model_conf"]
    else:
        model, conf = load_model_file(req["model_path"], req.get("model_sha256"), req["model_path"]), None
    values = predict_values(df, req["mapping"], model, conf)
    out = with_prediction(df, req["new_column"], values, prediction_dtype(model, conf))
    return {"frame": encode_frame(out, req["frame"].get("reply"))}, []


def handle(req, bufs):
    if req["action"] == "build":
        return _clean(build(req, bufs)), []
    if req["action"] == "predict":
        return predict(req, bufs)
    if req["action"] == "conf_predict_rows":
        return {"values": conf_predict(req["model_conf"], decode_frame(req["frame"], bufs))}, []
    raise ValueError("unknown model action %r" % (req["action"],))
