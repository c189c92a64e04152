// A window of its own for a table of readings read from a CSV file (readings_log.h): the
// temperature (solid, left axis) and humidity (dashed, right axis) of every station in it,
// one colour per station, over the file's whole time.
//
//   [Open CSV…]                                    [Export CSV…] [Save image…]
//   +-------------------------------------------------------------------------+
//   |  ■ Station 1  ■ Station 2  ■ Station 3 ...     (click: hide / show)       |
//   | °C                                                                   %RH |
//   +-------------------------------------------------------------------------+
//   night.csv: 604 800 rows, 10 stations shown of 10, 2026-12-06 00:00 – 12-13 00:00; 12
//   rows not ok.
//
// The title names the file. Each station's rows are a TrendModel decimated to the plot's
// width, as the live trend draws its history: a week of rows draws as fast as a minute. A row
// that is not ok is a gap in its station's lines. A station hidden (by a click on its legend
// entry, or SetStationShown) leaves the axes, the saved image and the exported CSV: both work
// on what is shown. Opening another file replaces the one shown; a file that cannot be read
// leaves the window as it was and says why.
#ifndef TVM_TREND_LOG_WINDOW_H
#define TVM_TREND_LOG_WINDOW_H

#include "readings_log.h"
#include "save_file.h"
#include "trend_csv.h"
#include "trend_window.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QChart;
class QChartView;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;

namespace tvm::trend {

struct LogWindowHooks {
    OpenFileChooser chooseOpen = ChooseOpenWithDialog;
    SaveFileChooser chooseFile = ChooseWithDialog;
    // Shows a failure to the operator (a modal message in the console).
    std::function<void(QWidget* owner, const QString& text)> showError;
    UtcOffsetFn utcOffset;  // for the caption of a saved image; default: the local zone
};

class LogWindow : public QWidget {
    Q_OBJECT
public:
    explicit LogWindow(LogWindowHooks hooks, QWidget* parent = nullptr);
    ~LogWindow() override;
    LogWindow(const LogWindow&) = delete;
    LogWindow& operator=(const LogWindow&) = delete;

    // The buttons' actions, also for tests: each returns "" or why it failed (after showing it).
    QString Open(const QString& path);
    QString ExportCsv(const QString& path);
    QString SaveImage(const QString& path);

    // The file shown ("" before one is).
    const QString& Path() const { return path_; }
    // The stations in the file, ascending (-1, not known, last).
    std::vector<int> Stations() const;
    void SetStationShown(int station, bool shown);
    bool StationShown(int station) const;
    // The legend's entries as shown, in order ("Station 1", ...).
    QStringList LegendNames() const;
    // Clicks the legend entry of station, as the operator would.
    void ClickLegend(int station);

    // What the chart draws now for station and channel: its unbroken lines.
    QList<QList<QPointF>> DrawnRuns(int station, Channel channel) const;
    AxisRanges Axes() const;
    QString StatusText() const;
    // The chart with ImageCaption() under it, as SaveImage writes it.
    QImage SavedImage();
    // When, which file and which stations: "2026-12-13 20:15 – 21:40  night.csv  stations 1, 2".
    QString ImageCaption() const;
    // Decimates the shown stations to the plot's width and updates series and axes.
    void Redraw();

private:
    struct Lines {
        std::vector<QLineSeries*> series[kChannels];  // one per unbroken line drawn
        QLineSeries* legend = nullptr;                // carries the station's legend entry
    };
    void BuildUi();
    void Show(ReadingsLog log, const QString& path);
    void Drop();
    void Draw(int station, const ReadingsLog::Station& data, const TrendView& view);
    std::set<int> Shown() const;
    void UpdateStatus();
    void UpdateLegendLook(int station);
    void Fail(const QString& text);
    QString StationName(int station) const;

    LogWindowHooks hooks_;
    std::optional<ReadingsLog> log_;
    QString path_;
    std::set<int> hidden_;
    std::map<int, Lines> lines_;
    QPushButton* open_ = nullptr;
    QPushButton* exportCsv_ = nullptr;
    QPushButton* saveImage_ = nullptr;
    QLabel* status_ = nullptr;
    QChartView* view_ = nullptr;
    QChart* chart_ = nullptr;
    QDateTimeAxis* timeAxis_ = nullptr;
    QValueAxis* valueAxes_[kChannels] = {};
    QString note_;
    QString lastDir_;
};

}  // namespace tvm::trend

#endif  // TVM_TREND_LOG_WINDOW_H
