#include "log_window.h"

#include "nice_scale.h"
#include "values.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDir>
#include <QFile>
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

constexpr int kMinColumns = 64;
constexpr int kMaxValueTicks = 7;
constexpr int kCaptionPadding = 4;
constexpr std::int64_t kMinSpanMs = 10'000;
const QString kTitle = QStringLiteral("Temperature and humidity log");

// Ten colours told apart on screen and on paper, taken in turn by the stations.
const QColor kPalette[] = {
    QColor(31, 119, 180), QColor(255, 127, 14),  QColor(44, 160, 44),  QColor(214, 39, 40),
    QColor(148, 103, 189), QColor(140, 86, 75),  QColor(227, 119, 194), QColor(127, 127, 127),
    QColor(188, 189, 34),  QColor(23, 190, 207),
};

QList<QPointF> PointsOf(const std::vector<PlotPoint>& run) {
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(run.size()));
    for (const PlotPoint& p : run) {
        points.append(QPointF(static_cast<double>(p.ms), p.value));
    }
    return points;
}

QString StationList(const std::set<int>& stations) {
    QStringList names;
    for (const int s : stations) {
        names << (s < 0 ? QStringLiteral("?") : QString::number(s));
    }
    return (stations.size() == 1 ? QStringLiteral("station ") : QStringLiteral("stations ")) +
           names.join(QStringLiteral(", "));
}

}  // namespace

LogWindow::LogWindow(LogWindowHooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)) {
    if (!hooks_.chooseOpen) {
        hooks_.chooseOpen = ChooseOpenWithDialog;
    }
    if (!hooks_.chooseFile) {
        hooks_.chooseFile = ChooseWithDialog;
    }
    if (!hooks_.utcOffset) {
        hooks_.utcOffset = LocalUtcOffset;
    }
    setWindowFlag(Qt::Window);
    setObjectName(QStringLiteral("LogWindow"));
    setWindowTitle(kTitle);
    BuildUi();
    lastDir_ = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (lastDir_.isEmpty() || !QDir(lastDir_).exists()) {
        lastDir_ = QDir::homePath();
    }
    Redraw();
    UpdateStatus();
}

LogWindow::~LogWindow() = default;

void LogWindow::BuildUi() {
    open_ = new QPushButton(QStringLiteral("Open CSV…"), this);
    open_->setObjectName(QStringLiteral("openCsv"));
    exportCsv_ = new QPushButton(QStringLiteral("Export CSV…"), this);
    exportCsv_->setObjectName(QStringLiteral("exportCsv"));
    saveImage_ = new QPushButton(QStringLiteral("Save image…"), this);
    saveImage_->setObjectName(QStringLiteral("saveImage"));
    auto* bar = new QHBoxLayout;
    bar->addWidget(open_);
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
    const char* titles[kChannels] = {"°C (solid)", "%RH (dashed)"};
    for (std::size_t c = 0; c < kChannels; ++c) {
        auto* axis = new QValueAxis;
        axis->setTitleText(QString::fromUtf8(titles[c]));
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
    resize(1000, 560);

    connect(open_, &QPushButton::clicked, this, [this] {
        const QString path = hooks_.chooseOpen(this, QStringLiteral("Open CSV"), lastDir_,
                                               QStringLiteral("CSV files (*.csv);;All files (*)"));
        if (!path.isEmpty()) {
            Open(path);
        }
    });
    connect(exportCsv_, &QPushButton::clicked, this, [this] {
        const QString base = path_.isEmpty() ? QStringLiteral("readings")
                                             : QFileInfo(path_).completeBaseName();
        const QString path = hooks_.chooseFile(
            this, QStringLiteral("Export CSV"),
            QDir(lastDir_).filePath(base + QStringLiteral("-shown.csv")),
            QStringLiteral("CSV files (*.csv);;All files (*)"));
        if (!path.isEmpty()) {
            ExportCsv(path);
        }
    });
    connect(saveImage_, &QPushButton::clicked, this, [this] {
        const QString base = path_.isEmpty() ? QStringLiteral("readings")
                                             : QFileInfo(path_).completeBaseName();
        const QString path =
            hooks_.chooseFile(this, QStringLiteral("Save image"),
                              QDir(lastDir_).filePath(base + QStringLiteral(".png")),
                              QStringLiteral("PNG images (*.png);;All files (*)"));
        if (!path.isEmpty()) {
            SaveImage(path);
        }
    });
}

QString LogWindow::Open(const QString& path) {
    QFile file(path);
    QString why;
    std::optional<ReadingsLog> log;
    if (!file.open(QIODevice::ReadOnly)) {
        why = file.errorString();
    } else {
        log = ReadingsLog::Parse(file.readAll(), &why);
        if (file.error() != QFileDevice::NoError) {
            why = file.errorString();
            log.reset();
        }
    }
    if (!log) {
        Fail(QStringLiteral("Could not open %1: %2.").arg(QDir::toNativeSeparators(path), why));
        return why.isEmpty() ? QStringLiteral("unreadable") : why;
    }
    lastDir_ = QFileInfo(path).absolutePath();
    Show(std::move(*log), path);
    return {};
}

void LogWindow::Drop() {
    for (auto& [station, lines] : lines_) {
        for (auto& pool : lines.series) {
            for (QLineSeries* series : pool) {
                chart_->removeSeries(series);
                delete series;
            }
        }
    }
    lines_.clear();
}

void LogWindow::Show(ReadingsLog log, const QString& path) {
    Drop();
    log_ = std::move(log);
    path_ = path;
    hidden_.clear();
    note_.clear();
    setWindowTitle(QStringLiteral("%1 – %2").arg(QFileInfo(path).fileName(), kTitle));
    std::size_t k = 0;
    for (const ReadingsLog::Station& s : log_->Stations()) {
        Lines& lines = lines_[s.station];
        const QColor colour = kPalette[k++ % std::size(kPalette)];
        // The legend entry's series: the first of the station's temperature lines.
        auto* legend = new QLineSeries;
        legend->setName(StationName(s.station));
        QPen pen(colour);
        pen.setWidthF(1.5);
        legend->setPen(pen);
        legend->setMarkerSize(5);
        chart_->addSeries(legend);
        legend->attachAxis(timeAxis_);
        legend->attachAxis(valueAxes_[0]);
        lines.legend = legend;
        lines.series[0].push_back(legend);
        const int station = s.station;
        for (QLegendMarker* marker : chart_->legend()->markers(legend)) {
            connect(marker, &QLegendMarker::clicked, this, [this, station] { ClickLegend(station); });
        }
    }
    Redraw();
    UpdateStatus();
}

std::vector<int> LogWindow::Stations() const {
    std::vector<int> stations;
    if (log_) {
        for (const ReadingsLog::Station& s : log_->Stations()) {
            stations.push_back(s.station);
        }
    }
    return stations;
}

std::set<int> LogWindow::Shown() const {
    std::set<int> shown;
    for (const int s : Stations()) {
        if (!hidden_.contains(s)) {
            shown.insert(s);
        }
    }
    return shown;
}

QString LogWindow::StationName(int station) const {
    return station < 0 ? QStringLiteral("Station ?") : QStringLiteral("Station %1").arg(station);
}

void LogWindow::SetStationShown(int station, bool shown) {
    if (!lines_.contains(station) || StationShown(station) == shown) {
        return;
    }
    if (shown) {
        hidden_.erase(station);
    } else {
        hidden_.insert(station);
    }
    note_.clear();
    Redraw();
    UpdateStatus();
}

bool LogWindow::StationShown(int station) const {
    return lines_.contains(station) && !hidden_.contains(station);
}

void LogWindow::ClickLegend(int station) {
    SetStationShown(station, !StationShown(station));
}

QStringList LogWindow::LegendNames() const {
    QStringList names;
    for (QLegendMarker* marker : chart_->legend()->markers()) {
        if (marker->isVisible()) {
            names << marker->label();
        }
    }
    return names;
}

void LogWindow::UpdateLegendLook(int station) {
    const Lines& lines = lines_.at(station);
    const bool shown = StationShown(station);
    // Only the legend series has an entry; a hidden station's entry stays, greyed, so that a
    // click shows it again.
    for (const auto& pool : lines.series) {
        for (QLineSeries* series : pool) {
            for (QLegendMarker* marker : chart_->legend()->markers(series)) {
                marker->setVisible(series == lines.legend);
                if (series == lines.legend) {
                    QColor label = marker->labelBrush().color();
                    label.setAlphaF(shown ? 1.0 : 0.35);
                    marker->setLabelBrush(label);
                    QColor box = lines.legend->pen().color();
                    box.setAlphaF(shown ? 1.0 : 0.35);
                    marker->setBrush(box);
                }
            }
        }
    }
}

void LogWindow::Redraw() {
    const int columns =
        std::max(static_cast<int>(std::lround(chart_->plotArea().width())), kMinColumns);
    const std::set<int> shown = Shown();
    std::int64_t from = 0;
    std::int64_t to = 0;
    if (!log_ || !log_->Span(shown, &from, &to)) {
        to = QDateTime::currentMSecsSinceEpoch();
        from = to - kMinSpanMs;
    }
    to = std::max(to, from + kMinSpanMs);
    timeAxis_->setFormat(to - from > 24 * 3600 * 1000 ? QStringLiteral("MM-dd hh:mm")
                                                      : QStringLiteral("hh:mm:ss"));
    timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));

    bool has[kChannels] = {};
    double lo[kChannels] = {0, 0};
    double hi[kChannels] = {40, 100};
    if (log_) {
        for (const ReadingsLog::Station& s : log_->Stations()) {
            TrendView view;
            if (shown.contains(s.station)) {
                view = s.model->View(columns, from, to);
                for (std::size_t c = 0; c < kChannels; ++c) {
                    const ChannelView& cv = view.channels[c];
                    if (cv.hasValues) {
                        lo[c] = has[c] ? std::min(lo[c], cv.min) : cv.min;
                        hi[c] = has[c] ? std::max(hi[c], cv.max) : cv.max;
                        has[c] = true;
                    }
                }
            }
            Draw(s.station, s, view);
        }
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        double min = lo[c];
        double max = hi[c];
        if (has[c]) {
            const double margin = std::max(0.2, (max - min) * 0.1);
            min -= margin;
            max += margin;
        }
        const NiceScale scale = NiceScaleFor(min, max, kMaxValueTicks);
        valueAxes_[c]->setRange(scale.min, scale.max);
        valueAxes_[c]->setTickCount(scale.ticks);
        valueAxes_[c]->setLabelFormat(QStringLiteral("%.%1f").arg(scale.decimals));
    }
}

void LogWindow::Draw(int station, const ReadingsLog::Station& /*data*/, const TrendView& view) {
    Lines& lines = lines_.at(station);
    const bool shown = StationShown(station);
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::vector<QLineSeries*>& pool = lines.series[c];
        const auto& runs = view.channels[c].runs;
        while (pool.size() < runs.size()) {
            auto* series = new QLineSeries;
            QPen pen(lines.legend->pen().color());
            pen.setWidthF(c == 0 ? 1.5 : 1.2);
            if (c == 1) {
                pen.setStyle(Qt::DashLine);
            }
            series->setPen(pen);
            series->setMarkerSize(5);
            series->setName(StationName(station));
            chart_->addSeries(series);
            series->attachAxis(timeAxis_);
            series->attachAxis(valueAxes_[c]);
            pool.push_back(series);
        }
        for (std::size_t i = 0; i < pool.size(); ++i) {
            QLineSeries* series = pool[i];
            if (i < runs.size()) {
                // A lone reading between two gaps has no line: it is drawn as a dot.
                series->setPointsVisible(runs[i].size() == 1);
                series->replace(PointsOf(runs[i]));
            } else if (series->count() > 0) {
                series->clear();
            }
            // The legend series stays visible for its entry; hidden, it holds no points.
            series->setVisible(shown || series == lines.legend);
        }
    }
    UpdateLegendLook(station);
}

QList<QList<QPointF>> LogWindow::DrawnRuns(int station, Channel channel) const {
    QList<QList<QPointF>> runs;
    const auto it = lines_.find(station);
    if (it == lines_.end()) {
        return runs;
    }
    for (QLineSeries* series : it->second.series[static_cast<std::size_t>(channel)]) {
        if (series->isVisible() && series->count() > 0) {
            runs.append(series->points());
        }
    }
    return runs;
}

AxisRanges LogWindow::Axes() const {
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

QString LogWindow::StatusText() const {
    return status_->text();
}

void LogWindow::UpdateStatus() {
    QString text;
    if (!log_) {
        text = QStringLiteral("Open a CSV file of readings (tvm84h watch -o FILE.csv, or a trend's "
                              "export) to plot it.");
    } else {
        const std::set<int> shown = Shown();
        std::size_t notOk = 0;
        std::size_t rows = 0;
        for (const ReadingsLog::Station& s : log_->Stations()) {
            if (shown.contains(s.station)) {
                notOk += s.notOk;
                rows += s.model->Size();
            }
        }
        text = QStringLiteral("%1: %2 rows of %3 station(s); %4 shown").arg(
            QFileInfo(path_).fileName(), QString::number(log_->Rows()),
            QString::number(log_->Stations().size()),
            shown.empty() ? QStringLiteral("none") : StationList(shown));
        if (!shown.empty()) {
            text += QStringLiteral(" (%1 rows, %2 not ok)").arg(rows).arg(notOk);
        }
        text += QLatin1Char('.');
    }
    if (!note_.isEmpty()) {
        text += QLatin1Char(' ') + note_;
    }
    status_->setText(text);
}

QString LogWindow::ImageCaption() const {
    std::int64_t first = QDateTime::currentMSecsSinceEpoch();
    std::int64_t last = first;
    QStringList sources;
    const std::set<int> shown = Shown();
    if (log_) {
        log_->Span(shown, &first, &last);
        QString source = QFileInfo(path_).fileName();
        if (!shown.empty()) {
            source += QStringLiteral("  ") + StationList(shown);
        }
        sources << source;
    }
    return SavedImageCaption(first, last, hooks_.utcOffset, sources);
}

QImage LogWindow::SavedImage() {
    Redraw();
    if (!view_->isVisible()) {
        view_->resize(view_->size().expandedTo(QSize(800, 440)));
    }
    const QImage chart = view_->grab().toImage();
    const QString caption = ImageCaption();
    const qreal ratio = chart.devicePixelRatio();
    const QFontMetrics metrics(font());
    const int strip = metrics.height() + 2 * kCaptionPadding;
    QImage image(chart.width(), chart.height() + static_cast<int>(std::ceil(strip * ratio)),
                 QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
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

QString LogWindow::ExportCsv(const QString& path) {
    const QByteArray rows = log_ ? log_->RowsOf(Shown())
                                 : QByteArray(device::kReadingsCsvHeader.data(),
                                              static_cast<qsizetype>(
                                                  device::kReadingsCsvHeader.size())) +
                                       '\n';
    const QString why = SaveTextFile(path, QString::fromUtf8(rows));
    if (!why.isEmpty()) {
        Fail(QStringLiteral("Could not export the readings to %1: %2.\nChoose another place.")
                 .arg(QDir::toNativeSeparators(path), why));
        return why;
    }
    lastDir_ = QFileInfo(path).absolutePath();
    note_ = QStringLiteral("Exported the rows shown to %1.").arg(QDir::toNativeSeparators(path));
    UpdateStatus();
    return {};
}

QString LogWindow::SaveImage(const QString& path) {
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

void LogWindow::Fail(const QString& text) {
    note_ = text;
    note_.replace(QLatin1Char('\n'), QLatin1Char(' '));
    UpdateStatus();
    if (hooks_.showError) {
        hooks_.showError(this, text);
    }
}

}  // namespace tvm::trend
