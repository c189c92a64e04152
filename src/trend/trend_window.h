// The trend window: temperature and humidity over time, read through a TrendReader every
// interval while it runs. A separate, resizable window; the main window opens it.
//
//   [Start] Every [2 s] [Clear] [Open CSV…] [Export CSV…] [Save image…]
//   +-------------------------------------------------------+
//   | °C  temperature (left axis)   humidity (right axis) %RH|
//   |                 time axis                              |
//   +-------------------------------------------------------+
//   Recording every 2 s: 152 points; last 23.5 °C, 56.2 %RH.
//
// The value axes run on round numbers (nice_scale.h). A saved image is the chart with a
// caption line under it: when and where the points were taken (SavedImageCaption), also
// written into the PNG as its "Description" text.
//
// The chart shows the whole history held (TrendModel), decimated to the plot's width in pixels,
// so a redraw costs the same for a minute and for a week. The time axis starts at the oldest
// point and runs a little past the newest (TimeAxisSpanMs); each value axis spans its readings
// with a margin. While the axes stay, a new sample changes only the newest piece of each line,
// and only that piece is re-drawn. Readings that are not valid are gaps. The window is only wiring:
// the history is TrendModel, the pace TrendController, the files save_file.h.
//
// Open CSV… plots a file of readings (tvm84h watch -o, an export) in a window of its own
// (log_window.h), one per file opened; the live trend goes on as it was.
//
// Closing the window pauses the trend and keeps its points; showing it again shows them.
#ifndef TVM_TREND_TREND_WINDOW_H
#define TVM_TREND_TREND_WINDOW_H

#include "clock.h"
#include "save_file.h"
#include "trend_controller.h"
#include "trend_csv.h"
#include "trend_model.h"
#include "trend_reader.h"

#include <QImage>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;

namespace tvm::trend {

struct TrendWindowHooks {
    SaveFileChooser chooseFile = ChooseWithDialog;
    OpenFileChooser chooseOpen = ChooseOpenWithDialog;  // Open CSV…
    // Shows a failure to the operator (a modal message in the console).
    std::function<void(QWidget* owner, const QString& text)> showError;
    TrendController::WallClock wallMs;  // default: the system's wall clock
    UtcOffsetFn utcOffset;              // for the CSV; default: the local zone
};

// The drawn ranges, for tests: the time axis in ms since the epoch and both value axes with
// their tick counts.
struct AxisRanges {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
    double temperatureMin = 0;
    double temperatureMax = 0;
    int temperatureTicks = 0;
    double humidityMin = 0;
    double humidityMax = 0;
    int humidityTicks = 0;
};

// The time axis' span for a history of historyMs (newest less oldest point): at least 10 s,
// growing in steps of 2^(1/6) (12 %), so that the axis and the decimation's slices stay put
// for a while as the history grows (the newest point runs towards the axis' right end).
std::int64_t TimeAxisSpanMs(std::int64_t historyMs);

// The caption of a saved image: the local time of the first point to the minute, then of the
// last when it differs (only its time on the same day), then where the points came from, two
// spaces apart: "2026-12-13 20:15 – 21:40  COM3  station 1",
// "2026-12-13 22:15 – 2026-12-14 06:15  COM3  station 1, COM3  station 2". Times are shown
// at utcOffset(ms) seconds east of UTC.
QString SavedImageCaption(std::int64_t firstMs, std::int64_t lastMs, const UtcOffsetFn& utcOffset,
                          const QStringList& sources);

class LogWindow;

class TrendWindow : public QWidget {
    Q_OBJECT
public:
    // reader and clock must outlive the window.
    TrendWindow(TrendReader& reader, Clock& clock, TrendWindowHooks hooks,
                QWidget* parent = nullptr);
    ~TrendWindow() override;
    TrendWindow(const TrendWindow&) = delete;
    TrendWindow& operator=(const TrendWindow&) = delete;

    TrendModel& Model() { return model_; }
    TrendController& Controller() { return *controller_; }

    // The buttons' actions, also for tests: each returns "" or why it failed (after showing it).
    QString ExportCsv(const QString& path);
    QString SaveImage(const QString& path);
    // Opens path in a log window of its own (owned by this window, deleted when closed) and
    // shows it; nullptr when the file could not be read (after showing why).
    LogWindow* OpenCsv(const QString& path);
    // The chart as it is drawn now.
    QImage ChartImage();
    // What SaveImage writes: the chart with ImageCaption() in a line under it.
    QImage SavedImage();
    // SavedImageCaption of the points held (of now when there are none) and of the sources
    // of the samples recorded since the last Clear (of the reader's source when there are
    // none).
    QString ImageCaption() const;
    // Decimates the history to the plot's width and updates series and axes.
    void Redraw();

    // What the chart draws now: per channel the points of each unbroken line.
    QList<QList<QPointF>> DrawnRuns(Channel channel) const;
    AxisRanges Axes() const;
    QString StatusText() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildUi();
    void StartPause_Click();
    void Interval_Changed(int index);
    void Clear_Click();
    void ExportCsv_Click();
    void SaveImage_Click();
    void OpenCsv_Click();
    void OnStateChanged(TrendState state, const QString& message);
    void OnPointAdded();
    void UpdateStatus();
    void UpdateSeries(Channel channel, const ChannelView& view);
    QString SuggestedPath(const QString& kind, const QString& suffix) const;
    void Fail(const QString& text);

    TrendReader& reader_;
    TrendWindowHooks hooks_;
    TrendModel model_;
    std::unique_ptr<TrendController> controller_;
    QPushButton* startPause_ = nullptr;
    QComboBox* interval_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* openCsv_ = nullptr;
    QPushButton* exportCsv_ = nullptr;
    QPushButton* saveImage_ = nullptr;
    QLabel* status_ = nullptr;
    QChartView* view_ = nullptr;
    QChart* chart_ = nullptr;
    QDateTimeAxis* timeAxis_ = nullptr;
    std::array<QValueAxis*, kChannels> valueAxes_{};
    // Per channel the series that draw the unbroken lines, each line cut into pieces of a
    // bounded number of points, one series per piece; the first carries the legend entry.
    std::array<std::vector<QLineSeries*>, kChannels> series_;
    // Per channel the runs the series hold now, to tell which pieces a new point changed.
    std::array<std::vector<std::vector<PlotPoint>>, kChannels> drawn_;
    QString note_;         // the result of the last export or save, shown under the chart
    QString lastDir_;      // where the last file went
    QStringList sources_;  // where the samples came from since the last Clear, in order
};

}  // namespace tvm::trend

#endif  // TVM_TREND_TREND_WINDOW_H
