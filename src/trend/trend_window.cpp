#include "trend_window.h"

#include "nice_scale.h"
#include "values.h"

#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tvm::trend {
namespace {

constexpr std::int64_t kMinTimeSpanMs = 10'000;  // the time axis spans at least 10 s
// Points per series: a change re-paths and repaints the series that holds it, so a line of a
// night's points is cut into series of this many.
constexpr std::size_t kPiecePoints = 128;
constexpr int kMinColumns = 64;
constexpr int kMaxValueTicks = 7;   // per value axis, its ends included
constexpr int kCaptionPadding = 4;  // px above and below the caption of a saved image

struct ChannelLook {
    const char* name;
    const char* unit;
    QColor colour;
    double emptyMin;  // value axis while there is nothing to show
    double emptyMax;
};
const ChannelLook kLooks[kChannels] = {
    {"Temperature (°C)", "°C", QColor(200, 40, 30), 0, 40},
    {"Humidity (%RH)", "%RH", QColor(30, 90, 200), 0, 100},
};

const ChannelLook& LookOf(Channel channel) {
    return kLooks[static_cast<std::size_t>(channel)];
}

QString ReadingShort(const Reading& reading, const char* unit) {
    switch (reading.status) {
        case ReadingStatus::Ok:
            return QStringLiteral("%1 %2").arg(TenthsText(reading.tenths), QString::fromUtf8(unit));
        case ReadingStatus::SensorError:
            return QString::fromUtf8(device::kSensorErrorText);
        case ReadingStatus::NoReply:
            return QStringLiteral("no reply");
        case ReadingStatus::Crc:
            return QStringLiteral("garbled reply");
        case ReadingStatus::PortLost:
            return QStringLiteral("port lost");
        case ReadingStatus::Exception:
            return QStringLiteral("exception %1").arg(reading.exception, 2, 16, QLatin1Char('0'));
    }
    return {};
}

// The moment ms at utcOffsetSeconds east of UTC, as a UTC date-time with that wall time.
QDateTime WallTime(std::int64_t ms, int utcOffsetSeconds) {
    return QDateTime::fromMSecsSinceEpoch(ms + std::int64_t{utcOffsetSeconds} * 1000, Qt::UTC);
}

}  // namespace

QString SavedImageCaption(std::int64_t firstMs, std::int64_t lastMs, const UtcOffsetFn& utcOffset,
                          const QStringList& sources) {
    const QString minute = QStringLiteral("yyyy-MM-dd HH:mm");
    const QDateTime first = WallTime(firstMs, utcOffset(firstMs));
    const QDateTime last = WallTime(lastMs, utcOffset(lastMs));
    QString text = first.toString(minute);
    const QString lastText = last.toString(minute);
    if (lastText != text) {
        text += QStringLiteral(" – ") +
                (last.date() == first.date() ? last.toString(QStringLiteral("HH:mm")) : lastText);
    }
    if (!sources.isEmpty()) {
        text += QStringLiteral("  ") + sources.join(QStringLiteral(", "));
    }
    return text;
}

TrendWindow::TrendWindow(TrendReader& reader, Clock& clock, TrendWindowHooks hooks, QWidget* parent)
    : QWidget(parent), reader_(reader), hooks_(std::move(hooks)) {
    if (!hooks_.chooseFile) {
        hooks_.chooseFile = ChooseWithDialog;
    }
    if (!hooks_.wallMs) {
        hooks_.wallMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    if (!hooks_.utcOffset) {
        hooks_.utcOffset = LocalUtcOffset;
    }
    controller_ = std::make_unique<TrendController>(reader, model_, clock, hooks_.wallMs);
    setWindowFlag(Qt::Window);
    setObjectName(QStringLiteral("TrendWindow"));
    setWindowTitle(QStringLiteral("Temperature and humidity trend"));
    BuildUi();
    connect(controller_.get(), &TrendController::StateChanged, this, &TrendWindow::OnStateChanged);
    connect(controller_.get(), &TrendController::PointAdded, this, &TrendWindow::OnPointAdded);
    lastDir_ = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (lastDir_.isEmpty() || !QDir(lastDir_).exists()) {
        lastDir_ = QDir::homePath();
    }
    Redraw();
    UpdateStatus();
}

TrendWindow::~TrendWindow() = default;

void TrendWindow::BuildUi() {
    startPause_ = new QPushButton(QStringLiteral("Start"), this);
    startPause_->setObjectName(QStringLiteral("startPause"));
    auto* every = new QLabel(QStringLiteral("Every"), this);
    interval_ = new QComboBox(this);
    interval_->setObjectName(QStringLiteral("interval"));
    for (const int s : kIntervals) {
        interval_->addItem(QStringLiteral("%1 s").arg(s), s);
    }
    interval_->setCurrentIndex(interval_->findData(kDefaultInterval));
    every->setBuddy(interval_);
    clear_ = new QPushButton(QStringLiteral("Clear"), this);
    clear_->setObjectName(QStringLiteral("clear"));
    exportCsv_ = new QPushButton(QStringLiteral("Export CSV…"), this);
    exportCsv_->setObjectName(QStringLiteral("exportCsv"));
    saveImage_ = new QPushButton(QStringLiteral("Save image…"), this);
    saveImage_->setObjectName(QStringLiteral("saveImage"));

    auto* bar = new QHBoxLayout;
    bar->addWidget(startPause_);
    bar->addSpacing(8);
    bar->addWidget(every);
    bar->addWidget(interval_);
    bar->addSpacing(8);
    bar->addWidget(clear_);
    bar->addStretch(1);
    bar->addWidget(exportCsv_);
    bar->addWidget(saveImage_);

    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignTop);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    timeAxis_ = new QDateTimeAxis;
    timeAxis_->setTitleText(QStringLiteral("Time"));
    timeAxis_->setTickCount(6);
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    for (std::size_t c = 0; c < kChannels; ++c) {
        const ChannelLook& look = kLooks[c];
        auto* axis = new QValueAxis;
        axis->setTitleText(QString::fromUtf8(look.unit));
        axis->setLinePenColor(look.colour);
        axis->setLabelsColor(look.colour);
        axis->setTitleBrush(look.colour);
        chart_->addAxis(axis, c == 0 ? Qt::AlignLeft : Qt::AlignRight);
        valueAxes_[c] = axis;
    }
    valueAxes_[1]->setGridLineVisible(false);
    view_ = new QChartView(chart_, this);
    view_->setObjectName(QStringLiteral("chart"));
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setMinimumSize(360, 220);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(view_, 1);
    layout->addWidget(status_);
    resize(900, 520);

    connect(startPause_, &QPushButton::clicked, this, &TrendWindow::StartPause_Click);
    connect(interval_, &QComboBox::currentIndexChanged, this, &TrendWindow::Interval_Changed);
    connect(clear_, &QPushButton::clicked, this, &TrendWindow::Clear_Click);
    connect(exportCsv_, &QPushButton::clicked, this, &TrendWindow::ExportCsv_Click);
    connect(saveImage_, &QPushButton::clicked, this, &TrendWindow::SaveImage_Click);
}

void TrendWindow::StartPause_Click() {
    note_.clear();
    if (controller_->State() == TrendState::Running) {
        controller_->Pause();
    } else {
        controller_->Start();
    }
    UpdateStatus();
}

void TrendWindow::Interval_Changed(int index) {
    if (index >= 0) {
        controller_->SetInterval(interval_->itemData(index).toInt());
        UpdateStatus();
    }
}

void TrendWindow::Clear_Click() {
    model_.Clear();
    sources_.clear();
    note_.clear();
    Redraw();
    UpdateStatus();
}

void TrendWindow::ExportCsv_Click() {
    const QString path =
        hooks_.chooseFile(this, QStringLiteral("Export CSV"),
                          SuggestedPath(QStringLiteral("trend"), QStringLiteral("csv")),
                          QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (!path.isEmpty()) {
        ExportCsv(path);
    }
}

void TrendWindow::SaveImage_Click() {
    const QString path =
        hooks_.chooseFile(this, QStringLiteral("Save image"),
                          SuggestedPath(QStringLiteral("trend"), QStringLiteral("png")),
                          QStringLiteral("PNG images (*.png);;All files (*)"));
    if (!path.isEmpty()) {
        SaveImage(path);
    }
}

QString TrendWindow::ExportCsv(const QString& path) {
    const QString why = SaveTextFile(path, TrendCsv(model_, hooks_.utcOffset));
    if (!why.isEmpty()) {
        Fail(QStringLiteral("Could not export the trend to %1: %2.\nThe trend keeps every "
                            "point; choose another place.")
                 .arg(QDir::toNativeSeparators(path), why));
        return why;
    }
    lastDir_ = QFileInfo(path).absolutePath();
    note_ = QStringLiteral("Exported %1 points to %2.")
                .arg(model_.Size())
                .arg(QDir::toNativeSeparators(path));
    UpdateStatus();
    return {};
}

QString TrendWindow::SaveImage(const QString& path) {
    const QString why = SavePngFile(path, SavedImage());
    if (!why.isEmpty()) {
        Fail(QStringLiteral("Could not save the chart to %1: %2.\nChoose another place.")
                 .arg(QDir::toNativeSeparators(path), why));
        return why;
    }
    lastDir_ = QFileInfo(path).absolutePath();
    note_ = QStringLiteral("Saved the chart to %1.").arg(QDir::toNativeSeparators(path));
    UpdateStatus();
    return {};
}

QImage TrendWindow::ChartImage() {
    Redraw();
    if (!view_->isVisible()) {
        // Hidden (or never shown): lay the view out at its last size and render it there.
        view_->resize(view_->size().expandedTo(QSize(720, 400)));
    }
    return view_->grab().toImage();
}

QImage TrendWindow::SavedImage() {
    const QImage chart = ChartImage();
    const QString caption = ImageCaption();
    const qreal ratio = chart.devicePixelRatio();
    const QFontMetrics metrics(font());
    const int strip = metrics.height() + 2 * kCaptionPadding;  // device-independent px
    QImage image(chart.width(), chart.height() + static_cast<int>(std::ceil(strip * ratio)),
                 QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    // The caption's line continues the view's own background (its bottom-left pixel).
    image.fill(chart.isNull() ? QColor(Qt::white) : chart.pixelColor(0, chart.height() - 1));
    {
        QPainter painter(&image);
        painter.drawImage(QPointF(0, 0), chart);
        painter.setFont(font());
        painter.setPen(Qt::black);
        const QSizeF size = chart.deviceIndependentSize();
        painter.drawText(
            QRectF(2 * kCaptionPadding, size.height(), size.width() - 4 * kCaptionPadding, strip),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    }
    image.setText(QStringLiteral("Description"), caption);
    return image;
}

QString TrendWindow::ImageCaption() const {
    std::int64_t first = hooks_.wallMs();
    std::int64_t last = first;
    if (!model_.Empty()) {
        first = model_.At(0).ms;
        last = model_.At(model_.Size() - 1).ms;
    }
    QStringList sources = sources_;
    if (sources.isEmpty() && !reader_.Source().isEmpty()) {
        sources.append(reader_.Source());
    }
    return SavedImageCaption(first, last, hooks_.utcOffset, sources);
}

void TrendWindow::Fail(const QString& text) {
    note_ = text;
    note_.replace(QLatin1Char('\n'), QLatin1Char(' '));
    UpdateStatus();
    if (hooks_.showError) {
        hooks_.showError(this, text);
    }
}

QString TrendWindow::SuggestedPath(const QString& kind, const QString& suffix) const {
    const QString stamp = QDateTime::fromMSecsSinceEpoch(hooks_.wallMs())
                              .toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    return QDir(lastDir_).filePath(QStringLiteral("tvm84h-%1-%2.%3").arg(kind, stamp, suffix));
}

void TrendWindow::closeEvent(QCloseEvent* event) {
    controller_->Pause();
    UpdateStatus();
    event->accept();
}

void TrendWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Redraw();
}

void TrendWindow::OnStateChanged(TrendState state, const QString& /*message*/) {
    startPause_->setText(state == TrendState::Running ? QStringLiteral("Pause")
                                                      : QStringLiteral("Start"));
    UpdateStatus();
}

void TrendWindow::OnPointAdded() {
    const QString source = controller_->LastSource();
    if (!source.isEmpty() && !sources_.contains(source)) {
        sources_.append(source);
    }
    if (isVisible()) {
        Redraw();
    }
    UpdateStatus();
}

void TrendWindow::Redraw() {
    const int plotWidth = static_cast<int>(std::lround(chart_->plotArea().width()));
    const int columns = std::max(plotWidth, kMinColumns);
    std::int64_t from = 0;
    std::int64_t to = 0;
    TrendView view;
    if (model_.Empty()) {
        to = hooks_.wallMs();
        from = to - kMinTimeSpanMs;
    } else {
        from = model_.At(0).ms;
        to = from + TimeAxisSpanMs(model_.At(model_.Size() - 1).ms - from);
        view = model_.View(columns, from, to);
    }
    timeAxis_->setFormat(to - from > 24 * 3600 * 1000 ? QStringLiteral("MM-dd hh:mm")
                                                      : QStringLiteral("hh:mm:ss"));
    timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));

    for (std::size_t c = 0; c < kChannels; ++c) {
        const ChannelView& cv = view.channels[c];
        double lo = kLooks[c].emptyMin;
        double hi = kLooks[c].emptyMax;
        if (cv.hasValues) {
            const double margin = std::max(0.2, (cv.max - cv.min) * 0.1);
            lo = cv.min - margin;
            hi = cv.max + margin;
        }
        const NiceScale scale = NiceScaleFor(lo, hi, kMaxValueTicks);
        QValueAxis* axis = valueAxes_[c];
        axis->setRange(scale.min, scale.max);
        if (axis->tickCount() != scale.ticks) {
            axis->setTickCount(scale.ticks);
        }
        const QString format = QStringLiteral("%.%1f").arg(scale.decimals);
        if (axis->labelFormat() != format) {
            axis->setLabelFormat(format);
        }
        UpdateSeries(static_cast<Channel>(c), cv);
    }
}

std::int64_t TimeAxisSpanMs(std::int64_t historyMs) {
    // 10 s x 2^(k/6), to the whole second: 10, 12, 13, 15, 16, 18, 20, 23 ... s.
    std::int64_t span = kMinTimeSpanMs;
    for (int k = 1; span < historyMs; ++k) {
        span = static_cast<std::int64_t>(
                   std::ceil(static_cast<double>(kMinTimeSpanMs) / 1000 * std::exp2(k / 6.0))) *
               1000;
    }
    return span;
}

namespace {

// The points [first, first + count) of a run that one series draws.
struct Piece {
    const std::vector<PlotPoint>* run = nullptr;
    std::size_t first = 0;
    std::size_t count = 0;

    const PlotPoint* begin() const { return run->data() + first; }
    const PlotPoint* end() const { return begin() + count; }
};

// The runs cut into pieces of at most kPiecePoints points, each starting at the point where
// the one before ends, so that the pieces of a run draw one unbroken line; a lone reading is a
// piece of its own.
std::vector<Piece> Pieces(const std::vector<std::vector<PlotPoint>>& runs) {
    std::vector<Piece> pieces;
    for (const std::vector<PlotPoint>& run : runs) {
        std::size_t first = 0;
        do {
            const std::size_t count = std::min(kPiecePoints, run.size() - first);
            pieces.push_back({&run, first, count});
            first += count - 1;
        } while (first + 1 < run.size());
    }
    return pieces;
}

QList<QPointF> PointsOf(const PlotPoint* begin, const PlotPoint* end) {
    QList<QPointF> points;
    points.reserve(end - begin);
    for (const PlotPoint* p = begin; p != end; ++p) {
        points.append(QPointF(static_cast<double>(p->ms), p->value));
    }
    return points;
}

}  // namespace

void TrendWindow::UpdateSeries(Channel channel, const ChannelView& view) {
    const auto c = static_cast<std::size_t>(channel);
    std::vector<QLineSeries*>& pool = series_[c];
    const std::vector<Piece> now = Pieces(view.runs);
    const std::vector<Piece> was = Pieces(drawn_[c]);
    while (pool.size() < std::max<std::size_t>(now.size(), 1)) {
        auto* series = new QLineSeries;
        series->setName(QString::fromUtf8(LookOf(channel).name));
        QPen pen(LookOf(channel).colour);
        pen.setWidthF(1.5);
        series->setPen(pen);
        series->setMarkerSize(5);
        chart_->addSeries(series);
        series->attachAxis(timeAxis_);
        series->attachAxis(valueAxes_[c]);
        if (!pool.empty()) {
            // One legend entry per channel, whatever the number of lines.
            for (QLegendMarker* marker : chart_->legend()->markers(series)) {
                marker->setVisible(false);
            }
        }
        pool.push_back(series);
    }
    // Each series compares the piece it draws with the piece it drew. A new sample usually
    // only changes the last piece of a line (lengthens it, or changes its newest points): then
    // that series alone takes the change, and the chart re-paths a piece, not the history.
    // When the decimation's slices move (the time axis grew, the plot was resized, the model's
    // buckets grew), every piece changes.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        QLineSeries* series = pool[i];
        const Piece piece = i < now.size() ? now[i] : Piece{};
        const Piece old = i < was.size() ? was[i] : Piece{};
        const bool lone = piece.count == 1 && piece.run->size() == 1;
        // A lone reading between two gaps has no line: it is drawn as a dot.
        if (series->pointsVisible() != lone) {
            series->setPointsVisible(lone);
        }
        if (piece.count == 0) {
            if (old.count > 0) {
                series->clear();
            }
            continue;
        }
        if (old.count == 0) {
            series->replace(PointsOf(piece.begin(), piece.end()));
            continue;
        }
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(old.begin(), old.end(), piece.begin(), piece.end()).first - old.begin());
        if (same == old.count && same == piece.count) {
            continue;
        }
        if (same == old.count) {
            series->append(PointsOf(piece.begin() + same, piece.end()));
        } else {
            series->replace(PointsOf(piece.begin(), piece.end()));
        }
    }
    drawn_[c] = view.runs;
}

QList<QList<QPointF>> TrendWindow::DrawnRuns(Channel channel) const {
    const auto c = static_cast<std::size_t>(channel);
    QList<QList<QPointF>> runs;
    const std::vector<Piece> pieces = Pieces(drawn_[c]);
    const std::vector<PlotPoint>* run = nullptr;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const QList<QPointF> points = series_[c][i]->points();
        if (pieces[i].run != run) {
            run = pieces[i].run;
            runs.append(points);
        } else {
            runs.last().append(points.mid(1));  // its first point ends the piece before
        }
    }
    // A series left holding points it should no longer draw shows as a line of its own.
    for (std::size_t i = pieces.size(); i < series_[c].size(); ++i) {
        if (series_[c][i]->count() > 0) {
            runs.append(series_[c][i]->points());
        }
    }
    return runs;
}

AxisRanges TrendWindow::Axes() const {
    AxisRanges r;
    r.fromMs = timeAxis_->min().toMSecsSinceEpoch();
    r.toMs = timeAxis_->max().toMSecsSinceEpoch();
    r.temperatureMin = valueAxes_[0]->min();
    r.temperatureMax = valueAxes_[0]->max();
    r.temperatureTicks = valueAxes_[0]->tickCount();
    r.humidityMin = valueAxes_[1]->min();
    r.humidityMax = valueAxes_[1]->max();
    r.humidityTicks = valueAxes_[1]->tickCount();
    return r;
}

QString TrendWindow::StatusText() const {
    return status_->text();
}

void TrendWindow::UpdateStatus() {
    QString text;
    const std::size_t n = model_.Size();
    const QString points = n == 1 ? QStringLiteral("1 point") : QStringLiteral("%1 points").arg(n);
    if (controller_->State() == TrendState::Running) {
        text = QStringLiteral("Recording every %1 s: %2").arg(controller_->Interval()).arg(points);
        if (n > 0) {
            const TrendPoint last = model_.At(n - 1);
            text +=
                QStringLiteral("; last %1, %2")
                    .arg(ReadingShort(last.temperature, "°C"), ReadingShort(last.humidity, "%RH"));
        }
        text += QLatin1Char('.');
    } else if (!controller_->Message().isEmpty()) {
        text = QStringLiteral("Stopped: %1. %2 held.").arg(controller_->Message(), points);
    } else if (n == 0) {
        text = QStringLiteral("Press Start to record temperature and humidity.");
    } else {
        text = QStringLiteral("Paused: %1.").arg(points);
    }
    if (model_.Dropped() > 0) {
        text += QStringLiteral(
                    " Only the newest %1 points are kept; %2 older ones were dropped "
                    "(export to keep them).")
                    .arg(model_.Capacity())
                    .arg(model_.Dropped());
    }
    if (!note_.isEmpty()) {
        text += QLatin1Char(' ') + note_;
    }
    status_->setText(text);
}

}  // namespace tvm::trend
