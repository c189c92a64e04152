// A week of readings at 10 s from ten modules (604 800 rows, about 29 MB, as tvm84h watch -o
// writes them) opened and drawn by the log window (log_window.h), against peers measured in
// the same run on the same file:
//
//   read      QFile::readAll and one pass counting lines: the least any reader of the file does
//   naive     the same rows split with QByteArray::split and their times parsed with
//             QDateTime::fromString(Qt::ISODateWithMs): a straightforward reader
//   parse     ReadingsLog::Parse of the bytes already read: the rows into one model per station
//   open      LogWindow::Open on the shown window (1000 x 560): read, parse, one TrendModel per
//             station, decimation to the plot's width and the chart's series and axes
//   draw      Redraw and paint the shown window's chart into an image (as Save image does),
//             with the drawn points per station and channel
//   hide      one station hidden by its legend entry, the rest redrawn and painted
//
// Each figure is the median of --runs runs (wall time); the ratios open/read and open/naive
// are the result (the open is "well under a second" on the machine that runs it when its
// absolute figure says so). --days and --stations make the file smaller or larger.
//
//   build/bench/bench/trend/bench_log [--days=7] [--stations=10] [--runs=5]
#include "log_window.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double MedianMs(int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

QByteArray Week(int days, int stations) {
    QByteArray text = "time,station,temperature_C,humidity_RH,status\n";
    const std::int64_t start = 1'796'515'200'000;  // 2026-12-06T00:00:00+01:00
    const std::int64_t rounds = std::int64_t{days} * 24 * 360;
    text.reserve(static_cast<qsizetype>(rounds * stations * 48));
    char line[96];
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (int s = 1; s <= stations; ++s) {
            const std::int64_t ms = start + r * 10'000 + s * 45;
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms + 3'600'000, Qt::UTC);
            const QByteArray when = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                                        .toLatin1();
            const double t = static_cast<double>(r);
            const int temperature = static_cast<int>(std::lround(
                200 + 10 * s + 30 * std::sin(t / 360 + s) + 5 * std::sin(t / 7)));
            const int humidity =
                static_cast<int>(std::lround(500 + 80 * std::cos(t / 500 + s)));
            int n = 0;
            if ((r + s * 97) % 2000 == 0) {
                n = std::snprintf(line, sizeof line, "%s+01:00,%d,,,no-reply\n", when.constData(),
                                  s);
            } else {
                n = std::snprintf(line, sizeof line, "%s+01:00,%d,%d.%d,%d.%d,ok\n",
                                  when.constData(), s, temperature / 10, temperature % 10,
                                  humidity / 10, humidity % 10);
            }
            text.append(line, n);
        }
    }
    return text;
}

int Arg(int argc, char** argv, const char* name, int fallback) {
    const std::size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
            return std::atoi(argv[i] + n + 1);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int days = std::max(1, Arg(argc, argv, "--days", 7));
    const int stations = std::clamp(Arg(argc, argv, "--stations", 10), 1, 255);
    const int runs = std::max(1, Arg(argc, argv, "--runs", 5));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("week.csv"));
    {
        const QByteArray text = Week(days, stations);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
            std::fprintf(stderr, "bench_log: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const double mb = static_cast<double>(QFile(path).size()) / 1e6;

    std::size_t lines = 0;
    const double readMs = MedianMs(runs, [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray all = f.readAll();
        lines = static_cast<std::size_t>(all.count('\n'));
    });
    qint64 checksum = 0;
    const double naiveMs = MedianMs(runs, [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QList<QByteArray> rows = f.readAll().split('\n');
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> cols = rows[i].split(',');
            if (cols.size() == 5) {
                checksum += QDateTime::fromString(QString::fromLatin1(cols[0]), Qt::ISODateWithMs)
                                .toMSecsSinceEpoch() +
                            cols[2].toDouble() > 0;
            }
        }
    });

    QByteArray bytes;
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        bytes = f.readAll();
    }
    const double parseMs = MedianMs(runs, [&] {
        QString why;
        const auto log = tvm::trend::ReadingsLog::Parse(bytes, &why);
        checksum += log ? static_cast<qint64>(log->Rows()) : 0;
    });

    tvm::trend::LogWindow window({});
    window.resize(1000, 560);
    window.show();
    QCoreApplication::processEvents();
    QString why;
    const double openMs = MedianMs(runs, [&] {
        why = window.Open(path);
        QCoreApplication::processEvents();
    });
    if (!why.isEmpty()) {
        std::fprintf(stderr, "bench_log: ERROR OCCURRED: %s\n", qPrintable(why));
        return 1;
    }
    const double drawMs = MedianMs(runs, [&] { (void)window.SavedImage(); });
    std::size_t drawn = 0;
    for (const int s : window.Stations()) {
        for (const auto c : {tvm::trend::Channel::Temperature, tvm::trend::Channel::Humidity}) {
            for (const auto& run : window.DrawnRuns(s, c)) {
                drawn += static_cast<std::size_t>(run.size());
            }
        }
    }
    const int first = window.Stations().front();
    const double hideMs = MedianMs(runs, [&] {
        window.ClickLegend(first);
        (void)window.SavedImage();
        window.ClickLegend(first);
    });

    std::printf("file: %d days at 10 s, %d stations: %zu rows, %.1f MB (checksum %lld)\n", days,
                stations, lines - 1, mb, static_cast<long long>(checksum % 10));
    std::printf("read   (readAll + line count)        %8.1f ms\n", readMs);
    std::printf("naive  (split + QDateTime::fromString) %6.1f ms\n", naiveMs);
    std::printf("parse  (ReadingsLog::Parse, in memory) %6.1f ms\n", parseMs);
    std::printf("open   (LogWindow::Open, drawn)      %8.1f ms   %.1fx read, %.2fx naive\n",
                openMs, openMs / readMs, openMs / naiveMs);
    std::printf("draw   (redraw + paint, %zu points drawn of %zu rows) %.1f ms\n", drawn,
                lines - 1, drawMs);
    std::printf("hide   (one station hidden + paint, shown again)      %.1f ms\n", hideMs);
    return 0;
}
