/*
 * Gathers the bytes the PC sends into frames and answers them for every simulated module on the
 * line. OnBytes collects bytes in rx_ until gapTimer_ runs out; OnQuietGap, or OnFrame for a frame
 * that arrives whole, hands the frame to Process. Process asks each model whose line settings
 * match for an outcome, joins the replies, adds the configured faults and queues the reply as
 * chunks in out_. Pump and OnOutTimer send those chunks in order with their delays; Emit writes
 * each one and then carries out any restart or line reset. rng_ is shared by noise timing, noise
 * bytes and floating runs, so all three follow from options.seed.
 */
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
    : ModuleServer(std::vector<ModuleModel*>{&model}, transport, clock, options, parent) {}

ModuleServer::ModuleServer(std::vector<ModuleModel*> models, Transport& transport, Clock& clock,
                           const ServerOptions& options, QObject* parent)
    : QObject(parent),
      models_(std::move(models)),
      transport_(transport),
      options_(options),
      gapTimer_(clock, this),
      outTimer_(clock, this),
      noiseTimer_(clock, this),
      rng_(options.seed) {
    // With a value below 1 no chunk would be queued, so no reply would go out and no completion
    // would run.
    options_.faults.splitParts = std::max(options_.faults.splitParts, 1);
    connect(&gapTimer_, &GuiTimer::Tick, this, &ModuleServer::OnQuietGap);
    connect(&outTimer_, &GuiTimer::Tick, this, &ModuleServer::OnOutTimer);
    connect(&noiseTimer_, &GuiTimer::Tick, this, &ModuleServer::OnNoiseTimer);
    for (ModuleModel* model : models_) {
        connect(model, &ModuleModel::Unsolicited, this,
                [this, model](const ByteBuffer& frame) { SendUnsolicited(*model, frame); });
    }
    ScheduleNoise();
}

// Shorter replies leave the tail of longer ones as it is, because the line starts as 0xFF; for
// example, bytes 0x01 and 0x02 on the line at once give 0x00.
ByteBuffer ModuleServer::Collide(const std::vector<ByteBuffer>& replies) {
    std::size_t longest = 0;
    for (const ByteBuffer& r : replies) {
        longest = std::max(longest, r.size());
    }
    ByteBuffer line(longest, 0xFF);
    for (const ByteBuffer& r : replies) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            line[i] &= r[i];
        }
    }
    // If the AND happens to produce a valid CRC, inverting the last byte changes the CRC high byte
    // so the check fails.
    if (line.size() >= 2 && codec::CheckCRC(line, static_cast<std::int16_t>(line.size()))) {
        line.back() = static_cast<std::uint8_t>(~line.back());  // never a valid frame
    }
    return line;
}

void ModuleServer::ScheduleNoise() {
    if (options_.line.noisePerSecond <= 0) {
        return;
    }
    // Exponentially distributed gaps: bursts at random moments at the mean rate.
    std::exponential_distribution<double> gap(options_.line.noisePerSecond);
    // The mean gap is 1/noisePerSecond seconds (2 per second gives 500 ms); the clamp keeps the
    // interval between 1 ms and one hour.
    const double ms = std::clamp(gap(rng_) * 1000.0, 1.0, 3'600'000.0);
    noiseTimer_.SetInterval(static_cast<int>(ms));
    noiseTimer_.Start();
}

void ModuleServer::OnNoiseTimer() {
    // The timer works as a one-shot and is rearmed with a new random interval; a burst that falls
    // while the line is busy is dropped, not postponed.
    noiseTimer_.Stop();
    if (Idle()) {
        std::uniform_int_distribution<int> count(1, 8);
        const ByteBuffer noise = Noise(count(rng_));
        emit Trace(QStringLiteral("line noise %1").arg(Hex(noise)));
        transport_.Write(noise);
    }
    ScheduleNoise();
}

bool ModuleServer::Idle() const {
    // While gapTimer_ is running, bytes have arrived recently and their frame has not ended yet.
    return rx_.empty() && !overflow_ && out_.empty() && !gapTimer_.Enabled();
}

void ModuleServer::OnBytes(const ByteBuffer& bytes) {
    if (bytes.empty()) {
        return;
    }
    // The echo happens before any gathering, so bytes are echoed even when they overflow or are
    // meant for another station.
    if (options_.echo) {
        emit Trace(QStringLiteral("echo %1").arg(Hex(bytes)));
        transport_.Write(bytes);
    }
    // For example, 200 bytes followed by 100 more is 300, which exceeds kMaxFrame, so everything
    // is dropped until the line goes quiet.
    if (rx_.size() + bytes.size() > kMaxFrame) {
        overflow_ = true;  // the whole run until the next gap is discarded
        rx_.clear();
    } else if (!overflow_) {
        rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    }
    // The gap timer restarts on every batch, so the gap is measured from the last byte received,
    // at the first model's settings.
    gapTimer_.SetInterval(QuietGapMs(First().ActiveLine()));
    gapTimer_.Start();
}

void ModuleServer::OnFrame(const ByteBuffer& frame) {
    if (options_.echo) {
        emit Trace(QStringLiteral("echo %1").arg(Hex(frame)));
        transport_.Write(frame);
    }
    Process(frame);
}

void ModuleServer::OnQuietGap() {
    gapTimer_.Stop();
    ByteBuffer frame;
    // Swapping leaves rx_ empty for the next frame.
    frame.swap(rx_);
    if (overflow_) {
        overflow_ = false;
        emit Trace(QStringLiteral("rx discarded: more than %1 bytes without a gap").arg(kMaxFrame));
        return;
    }
    Process(frame);
}

bool ModuleServer::LineMatches(ModuleModel& model, QString* why) {
    const auto peer = transport_.PeerSettings();
    // When the peer's settings cannot be seen, the frame is treated as a match.
    if (!peer || *peer == model.ActiveLine()) {
        return true;
    }
    *why = QStringLiteral("line mismatch: PC %1, module %2")
               .arg(LineText(*peer), LineText(model.ActiveLine()));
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
    // With loseEvery 3, frames 3, 6, 9 and so on are dropped; frames passed to OnFrame count too.
    if (const int every = options_.faults.loseEvery; every > 0 && ++framesHeard_ % every == 0) {
        emit Trace(QStringLiteral("rx %1 (lost on the line: fault)").arg(Hex(frame)));
        return;
    }
    QString why;
    std::vector<Completion> answers;
    int understood = 0;
    for (ModuleModel* model : models_) {
        // why keeps only the last mismatch text, and it is shown only if no model understood the
        // frame.
        if (!LineMatches(*model, &why)) {
            continue;
        }
        ++understood;
        const Faults& f = options_.faults;
        Outcome outcome;
        if (f.exception != 0) {
            // The request is refused, not carried out.
            if (model->Accepts(frame)) {
                outcome.reply = ModuleModel::ExceptionReply(frame[0], frame[1], f.exception);
            }
        } else {
            outcome = model->Handle(frame);
        }
        // Only outcomes that have a reply are kept; their after-actions run once the reply has
        // been sent.
        if (outcome.reply) {
            answers.emplace_back(model, std::move(outcome));
        }
    }
    if (understood == 0) {
        emit Trace(QStringLiteral("rx %1 (%2)").arg(Hex(frame), why));
        if (options_.mismatch == MismatchMode::kNoise) {
            Enqueue({Noise(kNoiseBytes), 0, {}});
        }
        return;
    }
    emit Trace(QStringLiteral("rx %1").arg(Hex(frame)));
    if (answers.empty()) {
        emit Trace(QStringLiteral("   no reply"));
        return;
    }
    const Faults& f = options_.faults;
    // No chunk will carry these completions, so they run here, and the transport is then set to
    // the first model's line.
    if (f.noReply) {
        emit Trace(QStringLiteral("   reply lost (fault)"));
        for (auto& [model, outcome] : answers) {
            model->Complete(outcome);
        }
        transport_.ApplyLine(First().ActiveLine());
        return;
    }
    ByteBuffer reply;
    if (answers.size() == 1) {
        reply = *answers.front().second.reply;
    } else {
        std::vector<ByteBuffer> replies;
        for (const auto& [model, outcome] : answers) {
            replies.push_back(*outcome.reply);
        }
        reply = Collide(replies);
        emit Trace(QStringLiteral("   %1 modules answer at once: their replies collide")
                       .arg(answers.size()));
    }
    // The CRC is damaged before the noise is added in front, so the inverted byte is always the
    // reply's own last byte.
    if (f.badCrc) {
        reply.back() = static_cast<std::uint8_t>(~reply.back());
    }
    if (f.noiseBefore > 0) {
        const ByteBuffer noise = Noise(f.noiseBefore);
        reply.insert(reply.begin(), noise.begin(), noise.end());
    }
    // The number of parts is capped at the reply length, so no chunk is empty. For example, 8
    // bytes in 3 parts end at 2, 5 and 8, giving chunks of 2, 3 and 3 bytes.
    const auto parts = static_cast<std::size_t>(
        std::min<std::size_t>(static_cast<std::size_t>(f.splitParts), reply.size()));
    std::size_t begin = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t end = reply.size() * (i + 1) / parts;
        Chunk chunk;
        chunk.bytes.assign(reply.begin() + static_cast<std::ptrdiff_t>(begin),
                           reply.begin() + static_cast<std::ptrdiff_t>(end));
        chunk.delayMs = i == 0 ? f.replyDelayMs : f.splitGapMs;
        // Only the last chunk carries the completions, so a restart or line reset happens after
        // the whole reply has left, at the old settings.
        if (i + 1 == parts) {
            chunk.complete = answers;
        }
        Enqueue(std::move(chunk));
        begin = end;
    }
    if (options_.line.floating) {
        std::uniform_int_distribution<int> count(1, 4);
        // This chunk is queued behind the reply and leaves 2 ms after the reply's last chunk.
        Enqueue({ByteBuffer(static_cast<std::size_t>(count(rng_)), 0xFF), 2, {}});
    }
}

// Unsolicited frames get no reply faults, but they are still subject to the line-mismatch check.
void ModuleServer::SendUnsolicited(ModuleModel& model, const ByteBuffer& frame) {
    QString why;
    if (!LineMatches(model, &why)) {
        emit Trace(QStringLiteral("automatic sending garbled (%1)").arg(why));
        if (options_.mismatch == MismatchMode::kNoise) {
            Enqueue({Noise(kNoiseBytes), 0, {}});
        }
        return;
    }
    Enqueue({frame, 0, {}});
}

void ModuleServer::Enqueue(Chunk chunk) {
    out_.push_back(std::move(chunk));
    Pump();
}

void ModuleServer::Pump() {
    // Chunks with no delay are written straight away. The first delayed chunk arms outTimer_, and
    // nothing after it leaves before it, so the queue order is kept.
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
    // The front chunk has already waited its delay, so it is sent without checking the delay
    // again, and Pump then moves the queue on.
    Chunk chunk = std::move(out_.front());
    out_.pop_front();
    Emit(chunk.bytes, chunk.complete);
    Pump();
}

void ModuleServer::Emit(const ByteBuffer& bytes, const std::vector<Completion>& complete) {
    emit Trace(QStringLiteral("tx %1").arg(Hex(bytes)));
    transport_.Write(bytes);
    bool changed = false;
    for (const auto& [model, outcome] : complete) {
        // Only restarts and line resets need action here, since an outcome with kNone has nothing
        // left to do.
        if (outcome.after == AfterReply::kNone) {
            continue;
        }
        model->Complete(outcome);
        changed = true;
        emit Trace(QStringLiteral("   station %1 %2, line now %3")
                       .arg(model->Settings().address)
                       .arg(outcome.after == AfterReply::kRestart
                                ? QStringLiteral("restarted")
                                : QStringLiteral("line parameters reset"),
                            LineText(model->ActiveLine())));
    }
    if (changed) {
        // The transport follows the first model, because that model sets what a real adapter is
        // configured to.
        transport_.ApplyLine(First().ActiveLine());
    }
}

}  // namespace tvm::sim
