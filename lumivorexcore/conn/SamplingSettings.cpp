#include "lumivorexcore/conn/SamplingSettings.h"

#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/JsonUtil.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <algorithm>
#include <cmath>

namespace lumivorexcore {

namespace {

bool has_total(const std::optional<int64_t>& total)
{
    return total && *total > 0;
}

int64_t clamp_rows(int64_t rows)
{
    return std::max<int64_t>(rows, 0);
}

} // namespace

SamplingSettings::SamplingSettings(std::optional<int64_t> total_rows_, std::optional<int64_t> sample_size_app_,
                                   std::optional<int64_t> sample_size_node_,
                                   std::optional<int64_t> total_size_in_bytes_)
    : sample_size_app(sample_size_app_)
    , sample_size_node(sample_size_node_)
    , total_rows(total_rows_)
    , total_size_in_bytes(total_size_in_bytes_)
{
}

void SamplingSettings::initialize()
{
    if (const auto method = sampling())
        sampling_technique = sampling_method_title(*method);
    else if (sampling_technique.trimmed().isEmpty())
        sampling_technique = sampling_method_title(SamplingMethod::TOP);

    if (total_rows && *total_rows < 0)
        total_rows.reset();
    if (!sample_size_app) {
        sample_size_app = has_total(total_rows) ? std::min(DEFAULT_SAMPLE_SIZE, *total_rows) : DEFAULT_SAMPLE_SIZE;
    }
    sample_size_app = clamp_rows(*sample_size_app);
    if (!sample_size_node)
        sample_size_node = sample_size_app;
    if (!engine)
        engine = LVXEng::PANDAS;

    if (sampling() == SamplingMethod::ALL)
        _apply_all_rows();
    _keep_node_at_least_app();
    _update_percentage();
}

void SamplingSettings::change_with_sampling_technique(const QString& technique)
{
    const auto method = parse_sampling_method(technique);
    sampling_technique = method ? sampling_method_title(*method) : technique;
    if (method == SamplingMethod::ALL) {
        _apply_all_rows();
        _keep_node_at_least_app();
    }
}

void SamplingSettings::change_with_percentage(int percentage)
{
    percentage = std::clamp(percentage, 0, 100);
    if (has_total(total_rows)) {
        const long double rows = static_cast<long double>(*total_rows) * percentage / 100.0L;
        sample_size_app = std::min<int64_t>(static_cast<int64_t>(std::llround(rows)), *total_rows);
    }
    sample_size_app_percentage = percentage;
    if (percentage < 100)
        _leave_all_when_partial();
    _keep_node_at_least_app();
}

void SamplingSettings::change_with_sample_size_app(int64_t rows, bool set_with_rounding)
{
    if (set_with_rounding)
        rows = NumberUtil::round_number_to_readable_number(rows);
    sample_size_app = clamp_rows(rows);
    if (!has_total(total_rows) || *sample_size_app < *total_rows)
        _leave_all_when_partial();
    _update_percentage();
    _keep_node_at_least_app();
}

void SamplingSettings::change_with_sample_size_node(int64_t rows, bool set_with_rounding)
{
    if (set_with_rounding)
        rows = NumberUtil::round_number_to_readable_number(rows);
    sample_size_node = clamp_rows(rows);
    if (sample_size_app && *sample_size_app > *sample_size_node) {
        sample_size_app = sample_size_node;
        if (!has_total(total_rows) || *sample_size_app < *total_rows)
            _leave_all_when_partial();
        _update_percentage();
    }
}

void SamplingSettings::_apply_all_rows()
{
    if (has_total(total_rows))
        sample_size_app = total_rows;
    sample_size_app_percentage = 100;
}

void SamplingSettings::_update_percentage()
{
    if (sampling() == SamplingMethod::ALL) {
        sample_size_app_percentage = 100;
        return;
    }
    if (!has_total(total_rows) || !sample_size_app)
        return; // no share of an unknown total: the percentage keeps its value
    const long double share = static_cast<long double>(*sample_size_app) * 100.0L / *total_rows;
    int pct = static_cast<int>(std::min<long double>(100.0L, std::round(share)));
    if (pct == 0 && *sample_size_app > 0)
        pct = 1;
    sample_size_app_percentage = pct;
}

void SamplingSettings::_keep_node_at_least_app()
{
    if (sample_size_app && (!sample_size_node || *sample_size_node < *sample_size_app))
        sample_size_node = sample_size_app;
}

void SamplingSettings::_leave_all_when_partial()
{
    if (sampling() == SamplingMethod::ALL)
        sampling_technique = sampling_method_title(SamplingMethod::TOP);
}

EngConfPtr SamplingSettings::create_eng_conf() const
{
    return EngConf::create(engine.value_or(LVXEng::PANDAS));
}

namespace {
const QString K_TECHNIQUE = QStringLiteral("sampling_technique");
const QString K_APP = QStringLiteral("sample_size_app");
const QString K_PCT = QStringLiteral("sample_size_app_percentage");
const QString K_NODE = QStringLiteral("sample_size_node");
const QString K_ENGINE = QStringLiteral("engine");
const QString K_TOTAL = QStringLiteral("total_rows");
const QString K_BYTES = QStringLiteral("total_size_in_bytes");
} // namespace

QJsonObject SamplingSettings::to_json() const
{
    QJsonObject obj;
    obj.insert(K_TECHNIQUE, JsonUtil::from_text(sampling_technique));
    obj.insert(K_APP, JsonUtil::from_optional_int64(sample_size_app));
    obj.insert(K_PCT, sample_size_app_percentage);
    obj.insert(K_NODE, JsonUtil::from_optional_int64(sample_size_node));
    obj.insert(K_ENGINE, engine ? QJsonValue(enum_name(*engine)) : QJsonValue(QJsonValue::Null));
    obj.insert(K_TOTAL, JsonUtil::from_optional_int64(total_rows));
    obj.insert(K_BYTES, JsonUtil::from_optional_int64(total_size_in_bytes));
    return obj;
}

SamplingSettings SamplingSettings::from_json(const QJsonObject& obj)
{
    SamplingSettings s;
    s.sampling_technique = JsonUtil::to_text(obj.value(K_TECHNIQUE), K_TECHNIQUE);
    s.sample_size_app = JsonUtil::to_optional_int64(obj.value(K_APP), K_APP);
    if (obj.contains(K_PCT))
        s.sample_size_app_percentage = static_cast<int>(JsonUtil::to_int64(obj.value(K_PCT), K_PCT));
    s.sample_size_node = JsonUtil::to_optional_int64(obj.value(K_NODE), K_NODE);
    const QJsonValue eng = obj.value(K_ENGINE);
    if (!eng.isNull() && !eng.isUndefined()) {
        s.engine = enum_from_name<LVXEng>(eng.toString());
        if (!s.engine)
            throw LVXException(QStringLiteral("Unknown engine type '%1'").arg(eng.toVariant().toString()));
    }
    s.total_rows = JsonUtil::to_optional_int64(obj.value(K_TOTAL), K_TOTAL);
    s.total_size_in_bytes = JsonUtil::to_optional_int64(obj.value(K_BYTES), K_BYTES);
    return s;
}

bool SamplingSettings::operator==(const SamplingSettings& o) const
{
    const auto ma = sampling();
    const auto mb = o.sampling();
    const bool same_technique = (ma || mb) ? ma == mb
                                           : sampling_technique.trimmed().compare(o.sampling_technique.trimmed(),
                                                                                  Qt::CaseInsensitive) == 0;
    return same_technique && sample_size_app == o.sample_size_app
           && sample_size_app_percentage == o.sample_size_app_percentage && sample_size_node == o.sample_size_node
           && engine == o.engine && total_rows == o.total_rows && total_size_in_bytes == o.total_size_in_bytes;
}

} // namespace lumivorexcore
