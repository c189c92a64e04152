#include "trend_csv.h"

#include "modbus.h"
#include "reading.h"
#include "values.h"

#include <QDateTime>
#include <QStringList>

#include <cstdlib>

namespace tvm::trend {

int LocalUtcOffset(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc();
}

QString IsoTime(std::int64_t ms, int utcOffsetSeconds) {
    // Shifted to the offset and written as if it were UTC, then the offset is appended: the
    // same text whatever the machine's own zone.
    const QDateTime shifted =
        QDateTime::fromMSecsSinceEpoch(ms + std::int64_t{utcOffsetSeconds} * 1000, Qt::UTC);
    const int minutes = std::abs(utcOffsetSeconds) / 60;
    return shifted.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           (utcOffsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString TenthsText(std::int16_t tenths) {
    return QString::fromStdString(device::TenthsText(tenths));
}

QString ReadingText(const Reading& reading) {
    switch (reading.status) {
        case ReadingStatus::Ok:
            return QStringLiteral("ok");
        case ReadingStatus::SensorError:
            return QStringLiteral("sensor error");
        case ReadingStatus::NoReply:
            return QStringLiteral("no reply");
        case ReadingStatus::Crc:
            return QStringLiteral("garbled reply");
        case ReadingStatus::PortLost:
            return QStringLiteral("port lost");
        case ReadingStatus::Exception:
            return QString::fromStdString(device::DescribeException(reading.exception));
    }
    return {};
}

QString StatusText(const TrendPoint& point) {
    QStringList issues;
    if (!point.temperature.Valid()) {
        issues << QStringLiteral("temperature ") + ReadingText(point.temperature);
    }
    if (!point.humidity.Valid()) {
        issues << QStringLiteral("humidity ") + ReadingText(point.humidity);
    }
    return issues.isEmpty() ? QStringLiteral("ok") : issues.join(QStringLiteral("; "));
}

QString CsvStatus(const TrendPoint& point) {
    // The first channel that failed names the row's status, in the words of every table of
    // readings.
    for (const Reading* r : {&point.temperature, &point.humidity}) {
        if (r->status != ReadingStatus::Ok) {
            return QString::fromStdString(device::StatusWord(r->status, r->exception));
        }
    }
    return QStringLiteral("ok");
}

QString TrendCsv(const TrendModel& model, const UtcOffsetFn& utcOffset) {
    QString text = QString::fromLatin1(device::kReadingsCsvHeader.data(),
                                       static_cast<qsizetype>(device::kReadingsCsvHeader.size())) +
                   QLatin1Char('\n');
    text.reserve(static_cast<qsizetype>(model.Size() * 56 + 64));
    const auto value = [](const Reading& r) {
        return r.Valid() ? TenthsText(r.tenths) : QString();
    };
    for (std::size_t i = 0; i < model.Size(); ++i) {
        const TrendPoint p = model.At(i);
        text += IsoTime(p.ms, utcOffset(p.ms));
        text += QLatin1Char(',');
        if (p.station >= 0) {
            text += QString::number(p.station);
        }
        text += QLatin1Char(',');
        text += value(p.temperature);
        text += QLatin1Char(',');
        text += value(p.humidity);
        text += QLatin1Char(',');
        text += CsvStatus(p);  // never holds a comma or a quote
        text += QLatin1Char('\n');
    }
    return text;
}

}  // namespace tvm::trend
