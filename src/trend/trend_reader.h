// Where the trend's readings come from: one read of one channel at a time, each answered by
// exactly one Settled, unless the line goes away first (Lost). The console's reader presses the
// main window's Read buttons and listens for the window's report on each request; tests use a
// scripted reader.
#ifndef TVM_TREND_TREND_READER_H
#define TVM_TREND_TREND_READER_H

#include "trend_model.h"

#include <QObject>
#include <QString>

namespace tvm::trend {

class TrendReader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Why no read can start now, as a sentence for the operator ("" when one can).
    virtual QString Unavailable() const = 0;
    // Starts one read of channel. Settled(channel, ...) follows once, later or before this
    // returns, unless Lost comes first. Called only while no other read is under way.
    virtual void Read(Channel channel) = 0;
    // Where the readings come from, as the operator names it ("COM3  station 1"); "" when not
    // known.
    virtual QString Source() const { return {}; }
    // The station the reads go to (0 to 255); -1 when not known.
    virtual int Station() const { return -1; }

signals:
    void Settled(tvm::trend::Channel channel, const tvm::trend::Reading& reading);
    // The line went away (the port was closed or lost); why, as a sentence for the operator.
    // A read under way is abandoned: no Settled follows for it.
    void Lost(const QString& why);
};

}  // namespace tvm::trend

#endif  // TVM_TREND_TREND_READER_H
