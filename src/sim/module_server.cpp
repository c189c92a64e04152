#include "module_server.h"

#include <algorithm>

namespace tvm::sim {
namespace {

QString Hex(const ByteBuffer& bytes) {
    return QString::fromStdString(codec::GetHEXString(bytes));
}

}  // namespace

ModuleServer::ModuleServer(ModuleModel& model, Transport& transport, Clock& clock,
                           const ServerOptions& options, QObject* parent)
    : QObject(parent),
      model_(model),
      transport_(transport),
      options_(options),
      gapTimer_(clock, this),
      outTimer_(clock, this),
      rng_(options.seed) {
    options_.faults.splitParts = std::max(options_.faults.splitParts, 1);
    connect(&gapTimer_, &GuiTimer::Tick, this, &ModuleServer::OnQuietGap);
    connect(&outTimer_, &GuiTimer::Tick, this, &ModuleServer::OnOutTimer);
    connect(&model_, &ModuleModel::Unsolicited, this, &ModuleServer::SendUnsolicited);
}

bool ModuleServer::Idle() const {
    return rx_.empty() && !overflow_ && out_.empty() && !gapTimer_.Enabled();
}

void ModuleServer::OnBytes(const ByteBuffer& bytes) {
    if (bytes.empty()) {
        return;
    }
    if (options_.echo) {
        emit Trace(QStringLiteral("echo %1").arg(Hex(bytes)));
        transport_.Write(bytes);
    }
    if (rx_.size() + bytes.size() > kMaxFrame) {
        overflow_ = true;  // the whole run until the next gap is discarded
        rx_.clear();
    } else if (!overflow_) {
        rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    }
    gapTimer_.SetInterval(QuietGapMs(model_.ActiveLine()));
    gapTimer_.Start();
}

void ModuleServer::OnQuietGap() {
    gapTimer_.Stop();
    ByteBuffer frame;
    frame.swap(rx_);
    if (overflow_) {
        overflow_ = false;
        emit Trace(QStringLiteral("rx discarded: more than %1 bytes without a gap").arg(kMaxFrame));
        return;
    }
    Process(frame);
}

bool ModuleServer::LineMatches(QString* why) {
    const auto peer = transport_.PeerSettings();
    if (!peer || *peer == model_.ActiveLine()) {
        return true;
    }
    *why = QStringLiteral("line mismatch: PC %1, module %2")
               .arg(LineText(*peer), LineText(model_.ActiveLine()));
    return false;
}

ByteBuffer ModuleServer::Noise(int count) {
    std::uniform_int_distribution<int> byte(0, 255);
    ByteBuffer noise(static_cast<std::size_t>(std::max(count, 0)));
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(byte(rng_));
    }
    return noise;
}

void ModuleServer::Process(const ByteBuffer& frame) {
    QString why;
    if (!LineMatches(&why)) {
        emit Trace(QStringLiteral("rx %1 (%2)").arg(Hex(frame), why));
        if (options_.mismatch == MismatchMode::kNoise) {
            Enqueue({Noise(kNoiseBytes), 0, std::nullopt});
        }
        return;
    }
    emit Trace(QStringLiteral("rx %1").arg(Hex(frame)));
    const Faults& f = options_.faults;
    Outcome outcome;
    if (f.exception != 0) {
        // The request is refused, not carried out.
        if (model_.Accepts(frame)) {
            outcome.reply = ModuleModel::ExceptionReply(frame[0], frame[1], f.exception);
        }
    } else {
        outcome = model_.Handle(frame);
    }
    if (!outcome.reply) {
        emit Trace(QStringLiteral("   no reply"));
        return;
    }
    if (f.noReply) {
        emit Trace(QStringLiteral("   reply lost (fault)"));
        model_.Complete(outcome);
        transport_.ApplyLine(model_.ActiveLine());
        return;
    }
    ByteBuffer reply = *outcome.reply;
    if (f.badCrc) {
        reply.back() = static_cast<std::uint8_t>(~reply.back());
    }
    if (f.noiseBefore > 0) {
        const ByteBuffer noise = Noise(f.noiseBefore);
        reply.insert(reply.begin(), noise.begin(), noise.end());
    }
    const auto parts = static_cast<std::size_t>(
        std::min<std::size_t>(static_cast<std::size_t>(f.splitParts), reply.size()));
    std::size_t begin = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t end = reply.size() * (i + 1) / parts;
        Chunk chunk;
        chunk.bytes.assign(reply.begin() + static_cast<std::ptrdiff_t>(begin),
                           reply.begin() + static_cast<std::ptrdiff_t>(end));
        chunk.delayMs = i == 0 ? f.replyDelayMs : f.splitGapMs;
        if (i + 1 == parts) {
            chunk.complete = outcome;
        }
        Enqueue(std::move(chunk));
        begin = end;
    }
}

void ModuleServer::SendUnsolicited(const ByteBuffer& frame) {
    QString why;
    if (!LineMatches(&why)) {
        emit Trace(QStringLiteral("automatic sending garbled (%1)").arg(why));
        if (options_.mismatch == MismatchMode::kNoise) {
            Enqueue({Noise(kNoiseBytes), 0, std::nullopt});
        }
        return;
    }
    Enqueue({frame, 0, std::nullopt});
}

void ModuleServer::Enqueue(Chunk chunk) {
    out_.push_back(std::move(chunk));
    Pump();
}

void ModuleServer::Pump() {
    while (!out_.empty() && !outTimer_.Enabled()) {
        Chunk& next = out_.front();
        if (next.delayMs > 0) {
            outTimer_.SetInterval(next.delayMs);
            outTimer_.Start();
            return;
        }
        Chunk chunk = std::move(next);
        out_.pop_front();
        Emit(chunk.bytes, chunk.complete);
    }
}

void ModuleServer::OnOutTimer() {
    outTimer_.Stop();
    if (out_.empty()) {
        return;
    }
    Chunk chunk = std::move(out_.front());
    out_.pop_front();
    Emit(chunk.bytes, chunk.complete);
    Pump();
}

void ModuleServer::Emit(const ByteBuffer& bytes, const std::optional<Outcome>& complete) {
    emit Trace(QStringLiteral("tx %1").arg(Hex(bytes)));
    transport_.Write(bytes);
    if (complete && complete->after != AfterReply::kNone) {
        model_.Complete(*complete);
        transport_.ApplyLine(model_.ActiveLine());
        emit Trace(QStringLiteral("   %1, line now %2")
                       .arg(complete->after == AfterReply::kRestart
                                ? QStringLiteral("restarted")
                                : QStringLiteral("line parameters reset"),
                            LineText(model_.ActiveLine())));
    }
}

}  // namespace tvm::sim
