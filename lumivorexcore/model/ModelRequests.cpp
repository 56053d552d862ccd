#include "lumivorexcore/model/ModelRequests.h"

#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

QJsonValue api_to_json(const ModelConfigPtr& v) { return v ? QJsonValue(v->to_json()) : QJsonValue(QJsonValue::Null); }

void api_from_json(const QJsonValue& j, ModelConfigPtr& v)
{
    if (j.isNull() || j.isUndefined()) {
        v.reset();
        return;
    }
    if (!j.isObject())
        throw LVXException(QStringLiteral("A model configuration must be a JSON object"));
    v = ModelConfig::from_json_object(j.toObject());
}

void ModelSearchResult::fields(ApiFields& f)
{
    f("model_name", model_name)("latest_v", latest_v)("latest_v_timestamp", latest_v_timestamp)(
        "latest_staging_v", latest_staging_v)("latest_staging_timestamp", latest_staging_timestamp)(
        "latest_prod_v", latest_prod_v)("latest_prod_timestamp", latest_prod_timestamp);
}

QJsonValue api_to_json(const ModelSearchResults& v)
{
    QJsonArray a;
    for (const ModelSearchResult& r : v.results) {
        QJsonObject o;
        ApiFields f(&o);
        const_cast<ModelSearchResult&>(r).fields(f);
        a.append(o);
    }
    return QJsonObject{{QStringLiteral("results"), a}};
}

void api_from_json(const QJsonValue& j, ModelSearchResults& v)
{
    v.results.clear();
    if (j.isNull() || j.isUndefined())
        return;
    if (!j.isObject())
        throw LVXException(QStringLiteral("Model search results must be a JSON object"));
    const QJsonValue list = j.toObject().value(QStringLiteral("results"));
    api_check_array(list);
    for (const QJsonValue& e : list.toArray()) {
        if (!e.isObject())
            throw LVXException(QStringLiteral("A model search result must be a JSON object"));
        ModelSearchResult r;
        const QJsonObject o = e.toObject();
        ApiFields f(o);
        r.fields(f);
        v.results.push_back(std::move(r));
    }
}

LVX_API_RECORD(CreateModelRequest)
LVX_API_RECORD(CreateModelResponse)
LVX_API_RECORD(SearchModelsRequest)
LVX_API_RECORD(SearchModelsResponse)
LVX_API_RECORD(GetModelMetaRequest)
LVX_API_RECORD(GetModelMetaResponse)
LVX_API_RECORD(RegisterModelRequest)
LVX_API_RECORD(TransitionModelStageRequest)
LVX_API_RECORD(ExportXLModelRequest)
LVX_API_RECORD(ExportXLModelResponse)
LVX_API_RECORD(StartModelRegistryRequest)
LVX_API_RECORD(StartModelRegistryResponse)

} // namespace lumivorexcore
