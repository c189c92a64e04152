// The trend's history: one point per sample (wall time, a temperature and a humidity reading
// each with its status), held in order of time, and the decimated view that the chart draws.
// Plain C++; no GUI.
//
// Memory. At most Capacity() points are held (16 bytes each). Appending to a full history drops
// the oldest point (Dropped() counts them). Beside the points the model keeps at most
// MaxBuckets() time buckets (344 bytes each, 1.4 MB at the default 4096) that summarise the
// history for drawing; they fill up in the first 4096 points and then stay within bounds, so a
// week at one point per second holds about 11 MB of heap (bench_trend's BM_TrendWeek).
//
// Buckets. The time since the first point is cut into buckets of delta ms (a power of two);
// each bucket that holds points holds, per channel, the first, last, lowest and highest valid
// reading (with their times) of the line up to its first break inside the bucket and of the line
// after its last break. When the history spans more than MaxBuckets() buckets' time, delta doubles
// and neighbouring buckets merge. Appending is O(1) amortised; View() reads the buckets only, so
// its cost does not grow with the history.
//
// Decimation. View() merges the buckets into the plot's pixel columns and draws, per column and
// piece of line, its first, lowest, highest and last reading: the line drawn at that width
// looks as the full line would, ends where it ends and keeps every extreme.
//
// Gaps. A reading that is not valid (sensor error "Err", no reply, an exception) draws nothing
// and breaks the line: the valid readings on either side are not joined. A point that starts
// a run (the first after Start) is not joined to the one before it. Decimation keeps every
// break where it is, so a single error among thousands of readings still shows as a gap whose
// edges are the readings next to it. Only a piece of line that lies between two breaks inside
// one column (narrower than a pixel) is not drawn; its readings still count for the axes.
//
// Time. Points are held in order of time: a point older than the newest one (the wall clock was
// set back) is held, exported and drawn at the newest point's time, so the line never runs
// backwards.
#ifndef TVM_TREND_TREND_MODEL_H
#define TVM_TREND_TREND_MODEL_H

#include "reading.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tvm::trend {

enum class Channel : std::uint8_t { Temperature = 0, Humidity = 1 };
inline constexpr std::size_t kChannels = 2;

// A channel's status in the words of every table of readings (device/reading.h): a trend
// point's channel is Ok, SensorError, NoReply (no-reply and crc both leave it without a
// value) or Exception.
using ReadingStatus = device::ReadingStatus;

struct Reading {
    ReadingStatus status = ReadingStatus::NoReply;
    std::int16_t tenths = 0;     // Ok only: 235 is 23.5
    std::uint8_t exception = 0;  // Exception only

    bool Valid() const { return status == ReadingStatus::Ok; }
    double Value() const { return tenths / 10.0; }

    // The register value as the module sends it (signed tenths); device::kSensorError
    // (-2048) is a sensor error.
    static Reading FromRegister(std::uint16_t raw);
    static Reading Tenths(std::int16_t tenths) { return {ReadingStatus::Ok, tenths, 0}; }
    static Reading Missing() { return {ReadingStatus::NoReply, 0, 0}; }
    static Reading Refused(std::uint8_t code) { return {ReadingStatus::Exception, 0, code}; }

    bool operator==(const Reading&) const = default;
};

struct TrendPoint {
    std::int64_t ms = 0;  // wall time, ms since 1970-01-01T00:00Z
    Reading temperature;
    Reading humidity;
    bool startsRun = false;     // first point after a start: not joined to the point before
    std::int16_t station = -1;  // the station read, 0 to 255; -1 when not known

    const Reading& Of(Channel channel) const {
        return channel == Channel::Temperature ? temperature : humidity;
    }
    bool operator==(const TrendPoint&) const = default;
};

// A drawn point: time in ms since the epoch and the value in the channel's unit.
struct PlotPoint {
    std::int64_t ms = 0;
    double value = 0;
    bool operator==(const PlotPoint&) const = default;
};

struct ChannelView {
    // Unbroken runs, in order of time; a line is drawn along each run and not between runs.
    std::vector<std::vector<PlotPoint>> runs;
    bool hasValues = false;  // false: min and max mean nothing
    double min = 0;          // over every valid reading held, not only the drawn ones
    double max = 0;

    std::size_t PointCount() const;
};

struct TrendView {
    bool empty = true;
    std::int64_t firstMs = 0;  // time of the oldest and the newest point held
    std::int64_t lastMs = 0;
    std::array<ChannelView, kChannels> channels;

    const ChannelView& Of(Channel channel) const {
        return channels[static_cast<std::size_t>(channel)];
    }
};

class TrendModel {
public:
    static constexpr std::size_t kDefaultCapacity = 7 * 24 * 3600;  // a week at 1 s
    static constexpr std::size_t kDefaultMaxBuckets = 4096;

    explicit TrendModel(std::size_t capacity = kDefaultCapacity,
                        std::size_t maxBuckets = kDefaultMaxBuckets);

    // Appends a point (dropping the oldest when full).
    void Append(const TrendPoint& point);
    // Forgets every point.
    void Clear();

    std::size_t Size() const { return points_.size(); }
    bool Empty() const { return points_.empty(); }
    // The i-th point held, oldest first; i < Size().
    TrendPoint At(std::size_t i) const;
    std::size_t Capacity() const { return capacity_; }
    std::size_t MaxBuckets() const { return maxBuckets_; }
    // Points dropped from the front since the last Clear.
    std::uint64_t Dropped() const { return dropped_; }
    // Buckets in use now (at most MaxBuckets()).
    std::size_t BucketCount() const { return buckets_.size(); }
    // The time a bucket covers now, in ms (delta: a power of two).
    std::int64_t BucketMs() const { return deltaMs_; }

    // The history decimated to `columns` equal slices of time between the oldest and the
    // newest point: per slice, channel and piece of line at most four drawn points (first,
    // lowest, highest, last, in order of time). With more columns than readings every valid
    // reading is drawn as it is. Cost O(MaxBuckets() + columns).
    TrendView View(int columns);
    // The same over `columns` equal slices of fromMs .. toMs (ms since the epoch; widened to
    // the oldest and the newest point when they lie outside). While the slices and BucketMs()
    // stay, a new point changes only the drawn points from the newest point's slice on: the
    // ones before stay.
    TrendView View(int columns, std::int64_t fromMs, std::int64_t toMs);

private:
    struct Stored {
        std::int64_t ms;
        std::int16_t value[kChannels];  // tenths, or the exception code
        std::uint8_t status[kChannels];
        std::uint8_t flags;    // kStartsRun | kStationKnown
        std::uint8_t station;  // with kStationKnown
    };
    static constexpr std::uint8_t kStartsRun = 1;
    static constexpr std::uint8_t kStationKnown = 2;
    static_assert(sizeof(Stored) == 16);

    struct Extreme {
        std::int64_t ms = 0;
        std::int16_t value = 0;
    };
    // Valid readings of one bucket with no break between them.
    struct Segment {
        std::uint32_t count = 0;
        Extreme first, last, min, max;  // ties: the earlier reading
        void Add(std::int64_t ms, std::int16_t value);
        void Append(const Segment& later);
    };
    struct Aggregate {
        std::uint32_t valid = 0;
        std::int16_t min = 0;  // over every valid reading of the bucket
        std::int16_t max = 0;
        bool breakBefore = false;  // the line breaks between the valid reading before this
                                   // bucket and its first one
        bool broken = false;       // the line breaks between two valid readings in it
        Segment head;              // the valid readings before its first break
        Segment tail;              // after its last break (broken only)
    };
    struct Bucket {
        std::int64_t key = 0;     // covers [origin + key*delta, origin + (key+1)*delta)
        std::uint32_t count = 0;  // points in it; they are the points first .. first+count-1
        std::uint64_t first = 0;  // sequence number of its first point
        std::array<Aggregate, kChannels> channels;
    };
    using Pending = std::array<bool, kChannels>;

    static Stored Pack(const TrendPoint& point);
    static TrendPoint Unpack(const Stored& stored);
    // Adds one point to the bucket; pending carries "a break is due before the next valid
    // reading" from point to point.
    static void Accumulate(Bucket& bucket, const Stored& point, Pending& pending);
    // later's points follow earlier's.
    static void Merge(Bucket& earlier, const Bucket& later);
    static void MergeAggregate(Aggregate& earlier, const Aggregate& later);
    // Adds the segment's first, lowest, highest and last reading to run, in order of time.
    static void Draw(const Segment& segment, std::vector<PlotPoint>& run);

    void DropFront();
    // Rebuilds the front bucket from its remaining points after DropFront took some.
    void Settle();
    // Doubles delta and merges neighbouring buckets.
    void Coarsen();

    std::size_t capacity_;
    std::size_t maxBuckets_;
    std::deque<Stored> points_;
    std::uint64_t frontSeq_ = 0;  // sequence number of points_.front()
    std::uint64_t dropped_ = 0;
    std::deque<Bucket> buckets_;  // the buckets that hold points, in order of key
    std::int64_t originMs_ = 0;   // time of the first point after the history was empty
    std::int64_t deltaMs_ = 1;
    bool frontStale_ = false;
    Pending pending_{};
};

}  // namespace tvm::trend

#endif  // TVM_TREND_TREND_MODEL_H
