// The module's serial side: cuts the received byte stream into frames by the Modbus RTU quiet
// gap, answers only while the PC side's line settings match the module's, injects faults into
// replies, sends the module's unsolicited frames and, when asked, echoes what the PC sends as
// an adapter without echo suppression does. The transport is abstract so tests can
// drive the server on virtual time without a terminal.
#ifndef TVM_SIM_MODULE_SERVER_H
#define TVM_SIM_MODULE_SERVER_H

#include "clock.h"
#include "frame_codec.h"
#include "line_settings.h"
#include "module_model.h"

#include <QObject>
#include <QString>

#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace tvm::sim {

// One end of the serial line, seen from the module.
class Transport {
public:
    virtual ~Transport() = default;
    // Puts bytes on the line; what the line cannot take at once is lost.
    virtual void Write(const ByteBuffer& bytes) = 0;
    // The PC side's line settings when they can be seen (a pseudo-terminal); nullopt when they
    // cannot (a real adapter: a mismatch then garbles the line physically).
    virtual std::optional<LineSettings> PeerSettings() = 0;
    // The module's own line settings changed (a real adapter is reconfigured).
    virtual void ApplyLine(const LineSettings& /*line*/) {}
};

// Faults added to every reply (not to unsolicited frames), in this order: an exception in
// place of the reply (the request is then not carried out), the reply lost, a wrong CRC,
// noise bytes in front, then the bytes sent after the delay, in parts with gaps between them.
struct Faults {
    int replyDelayMs = 0;
    bool noReply = false;        // requests are carried out, their replies are lost
    bool badCrc = false;         // the CRC's high byte is inverted
    int splitParts = 1;          // > 1: the reply leaves in this many parts
    int splitGapMs = 0;          // quiet time between parts
    int noiseBefore = 0;         // this many random bytes precede the reply, without a gap
    std::uint8_t exception = 0;  // != 0: every request is refused with this exception code
    int loseEvery = 0;           // > 0: every Nth frame from the PC is lost on the line, unheard
};

enum class MismatchMode {
    kSilent,  // a frame at the wrong line settings gets nothing
    kNoise,   // ... gets a few random bytes, as a module's reply heard at the wrong rate
};

// Faults of the line itself, between frames, whoever is on it.
struct LineFaults {
    // Random bursts of 1 to 8 random bytes at this mean rate (bursts per second, at random
    // moments), sent only while the line is quiet: no request being gathered, no reply
    // waiting. 0: none.
    double noisePerSecond = 0;
    // An unterminated line: each reply is followed, 2 ms after its last byte, by a run of 1
    // to 4 0xFF bytes (the line floating to idle once the module's driver lets go).
    bool floating = false;
};

struct ServerOptions {
    Faults faults;
    LineFaults line;
    MismatchMode mismatch = MismatchMode::kSilent;
    // The PC's adapter hears its own transmitter (no echo suppression): every received byte
    // goes straight back at once, whatever it is and whoever it is for. This belongs to the
    // adapter, not to the module, so it is no reply fault: it applies to frames for other
    // stations, at mismatched settings (the echo is at the PC's own settings) and to garbage,
    // and leaves the gathering of the frame alone. A read request whose last byte arrives at
    // t = 0 ms at 9600 8N1: its bytes are echoed as they arrive, the 4 ms quiet gap ends the
    // frame, the reply leaves at 4 ms (+ --reply-delay).
    bool echo = false;
    std::uint32_t seed = 1;  // noise bytes
};

// Several modules on one line (a bus): each frame goes to every module; each module that
// understands it (its line settings match the PC's) and is addressed (its own station, or
// station 0) answers. One answer goes out as it is (with the reply faults); two or more are
// sent at once by their transmitters and collide: the line carries the bitwise AND of the
// replies laid over each other from their first byte (a driven 0 wins on a bus of this kind),
// as long as the longest, and such a frame always fails its CRC. Every module carries out the
// request (a restart to station 0 restarts them all).
class ModuleServer : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxFrame = 256;  // longer input is not a frame
    static constexpr int kNoiseBytes = 3;          // on a mismatch, in noise mode

    // model, transport and clock must outlive the server.
    ModuleServer(ModuleModel& model, Transport& transport, Clock& clock,
                 const ServerOptions& options, QObject* parent = nullptr);
    // The modules of one line, at least one; the first sets the line's quiet gap and what a
    // real adapter is set to. All must outlive the server.
    ModuleServer(std::vector<ModuleModel*> models, Transport& transport, Clock& clock,
                 const ServerOptions& options, QObject* parent = nullptr);

    // The replies of several modules laid over each other as colliding transmitters leave
    // them on the line (see above).
    static ByteBuffer Collide(const std::vector<ByteBuffer>& replies);

    // Bytes that arrived from the line: a frame ends at the quiet gap.
    void OnBytes(const ByteBuffer& bytes);
    // A whole frame whose end its transport tells (Modbus TCP's length field): handled at
    // once, with no quiet gap waited, as a gateway hands its line a request it has whole.
    void OnFrame(const ByteBuffer& frame);

    // True while no frame is being gathered and no output waits.
    bool Idle() const;

signals:
    // Human-readable trace of what happens on the line ("rx 01 03 ...", "tx ...").
    void Trace(const QString& line);

private:
    using Completion = std::pair<ModuleModel*, Outcome>;
    struct Chunk {
        ByteBuffer bytes;
        int delayMs = 0;                   // after the previous chunk left
        std::vector<Completion> complete;  // carried out once this chunk has left
    };
    void OnQuietGap();
    void Process(const ByteBuffer& frame);
    void SendUnsolicited(ModuleModel& model, const ByteBuffer& frame);
    bool LineMatches(ModuleModel& model, QString* why);
    ByteBuffer Noise(int count);
    void Enqueue(Chunk chunk);
    void Pump();
    void OnOutTimer();
    void Emit(const ByteBuffer& bytes, const std::vector<Completion>& complete);
    void ScheduleNoise();
    void OnNoiseTimer();
    ModuleModel& First() { return *models_.front(); }

    std::vector<ModuleModel*> models_;
    Transport& transport_;
    ServerOptions options_;
    GuiTimer gapTimer_;
    GuiTimer outTimer_;
    GuiTimer noiseTimer_;
    ByteBuffer rx_;
    bool overflow_ = false;
    std::deque<Chunk> out_;
    std::mt19937 rng_;
    std::uint64_t framesHeard_ = 0;  // complete frames from the PC, for Faults::loseEvery
};

}  // namespace tvm::sim

#endif  // TVM_SIM_MODULE_SERVER_H
