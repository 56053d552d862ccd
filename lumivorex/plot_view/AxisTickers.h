#pragma once
// Tick makers that fit the labels to the axis: the tick step is chosen from
// the axis' pixel length and the measured size of the labels, so that no two
// labels touch at any size of the canvas and any span of the data.
#include <qcustomplot.h>

#include <QPointer>

// A ticker that fits its labels to the length of its axis.
class FittedLabels {
public:
    virtual ~FittedLabels() = default;
    // The axis length in pixels the last ticks were fitted to; -1 before.
    int length_used() const { return _length_used; }

protected:
    explicit FittedLabels(QCPAxis* axis) : _axis(axis) {}

    QPointer<QCPAxis> _axis;
    int _length_used = -1;
};

// Dates and times held as seconds since 1970-01-01 UTC. Ticks fall on round
// calendar steps (milliseconds up to centuries); the label format follows the
// step: "yyyy", "yyyy-MM", "yyyy-MM-dd", "HH:mm" or "HH:mm:ss"(".zzz"), and
// times carry their date on a second line at the first tick and wherever the
// day changes. The finest step whose labels keep a gap between neighbours
// wins; a single label always fits.
class DateAxisTicker : public QCPAxisTicker, public FittedLabels {
public:
    explicit DateAxisTicker(QCPAxis* axis) : FittedLabels(axis) {}

    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;
};

// Texts at whole positions 0, 1, 2, ... (ticks() holds them all): every k-th
// is labelled, with k the smallest that keeps a gap between neighbouring
// labels.
class CategoryAxisTicker : public QCPAxisTickerText, public FittedLabels {
public:
    explicit CategoryAxisTicker(QCPAxis* axis) : FittedLabels(axis) {}

    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;
};

// The pixel length the axis will have once the plot is laid out: its axis
// rect's length plus what a new viewport (a resize not yet laid out) adds.
int axis_pixel_length(const QCPAxis* axis);

// The length the axis' fitting ticker last fitted its labels to; -1 when the
// axis has another ticker.
int fitted_axis_length(const QCPAxis* axis);
