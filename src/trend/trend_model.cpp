#include "trend_model.h"

#include "registers.h"

#include <algorithm>
#include <utility>

namespace tvm::trend {

Reading Reading::FromRegister(std::uint16_t raw) {
    const auto tenths = static_cast<std::int16_t>(raw);
    if (tenths == device::kSensorError) {
        return {ReadingStatus::SensorError, 0, 0};
    }
    return Tenths(tenths);
}

std::size_t ChannelView::PointCount() const {
    std::size_t n = 0;
    for (const auto& run : runs) {
        n += run.size();
    }
    return n;
}

TrendModel::TrendModel(std::size_t capacity, std::size_t maxBuckets)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      maxBuckets_(std::max<std::size_t>(maxBuckets, 2)) {}

TrendModel::Stored TrendModel::Pack(const TrendPoint& point) {
    Stored s{};
    s.ms = point.ms;
    const Reading* readings[kChannels] = {&point.temperature, &point.humidity};
    for (std::size_t c = 0; c < kChannels; ++c) {
        const Reading& r = *readings[c];
        s.status[c] = static_cast<std::uint8_t>(r.status);
        s.value[c] = r.status == ReadingStatus::Exception ? static_cast<std::int16_t>(r.exception)
                     : r.status == ReadingStatus::Ok      ? r.tenths
                                                          : std::int16_t{0};
    }
    s.flags = static_cast<std::uint8_t>((point.startsRun ? kStartsRun : 0) |
                                        (point.station >= 0 ? kStationKnown : 0));
    s.station = static_cast<std::uint8_t>(point.station >= 0 ? point.station : 0);
    return s;
}

TrendPoint TrendModel::Unpack(const Stored& s) {
    TrendPoint p;
    p.ms = s.ms;
    Reading* readings[kChannels] = {&p.temperature, &p.humidity};
    for (std::size_t c = 0; c < kChannels; ++c) {
        Reading& r = *readings[c];
        r.status = static_cast<ReadingStatus>(s.status[c]);
        if (r.status == ReadingStatus::Exception) {
            r.exception = static_cast<std::uint8_t>(s.value[c]);
        } else if (r.status == ReadingStatus::Ok) {
            r.tenths = s.value[c];
        }
    }
    p.startsRun = (s.flags & kStartsRun) != 0;
    p.station = (s.flags & kStationKnown) != 0 ? std::int16_t{s.station} : std::int16_t{-1};
    return p;
}

TrendPoint TrendModel::At(std::size_t i) const {
    return Unpack(points_[i]);
}

void TrendModel::Clear() {
    points_.clear();
    buckets_.clear();
    frontSeq_ = 0;
    dropped_ = 0;
    originMs_ = 0;
    deltaMs_ = 1;
    frontStale_ = false;
    pending_ = {};
}

void TrendModel::Segment::Add(std::int64_t ms, std::int16_t value) {
    const Extreme e{ms, value};
    if (count == 0) {
        first = min = max = e;
    } else {
        if (value < min.value) {
            min = e;
        }
        if (value > max.value) {
            max = e;
        }
    }
    last = e;
    ++count;
}

void TrendModel::Segment::Append(const Segment& later) {
    if (later.count == 0) {
        return;
    }
    if (count == 0) {
        *this = later;
        return;
    }
    if (later.min.value < min.value) {
        min = later.min;
    }
    if (later.max.value > max.value) {
        max = later.max;
    }
    last = later.last;
    count += later.count;
}

void TrendModel::Accumulate(Bucket& bucket, const Stored& point, Pending& pending) {
    ++bucket.count;
    for (std::size_t c = 0; c < kChannels; ++c) {
        if ((point.flags & kStartsRun) != 0) {
            pending[c] = true;
        }
        if (point.status[c] != static_cast<std::uint8_t>(ReadingStatus::Ok)) {
            pending[c] = true;
            continue;
        }
        Aggregate& a = bucket.channels[c];
        const std::int16_t v = point.value[c];
        if (pending[c]) {
            if (a.valid == 0) {
                a.breakBefore = true;
            } else {
                a.broken = true;
                a.tail = Segment{};  // a piece between two breaks inside the bucket is dropped
            }
            pending[c] = false;
        }
        (a.broken ? a.tail : a.head).Add(point.ms, v);
        a.min = a.valid == 0 ? v : std::min(a.min, v);
        a.max = a.valid == 0 ? v : std::max(a.max, v);
        ++a.valid;
    }
}

void TrendModel::MergeAggregate(Aggregate& earlier, const Aggregate& later) {
    if (later.valid == 0) {
        return;
    }
    if (earlier.valid == 0) {
        earlier = later;
        return;
    }
    Aggregate& a = earlier;
    const Aggregate& b = later;
    if (b.breakBefore) {
        // The line breaks between them: a's head stays, b's last piece becomes the tail.
        a.tail = b.broken ? b.tail : b.head;
        a.broken = true;
    } else if (!a.broken) {
        a.head.Append(b.head);
        if (b.broken) {
            a.tail = b.tail;
            a.broken = true;
        }
    } else if (!b.broken) {
        a.tail.Append(b.head);
    } else {
        a.tail = b.tail;
    }
    a.min = std::min(a.min, b.min);
    a.max = std::max(a.max, b.max);
    a.valid += b.valid;
}

void TrendModel::Merge(Bucket& earlier, const Bucket& later) {
    if (later.count == 0) {
        return;
    }
    if (earlier.count == 0) {
        earlier = later;
        return;
    }
    earlier.count += later.count;
    for (std::size_t c = 0; c < kChannels; ++c) {
        MergeAggregate(earlier.channels[c], later.channels[c]);
    }
}

void TrendModel::Append(const TrendPoint& point) {
    if (points_.size() >= capacity_) {
        DropFront();
    }
    Stored s = Pack(point);
    if (!points_.empty()) {
        s.ms = std::max(s.ms, points_.back().ms);
    }
    if (points_.empty()) {
        originMs_ = s.ms;
        deltaMs_ = 1;
    }
    const auto keyOf = [this](std::int64_t ms) { return (ms - originMs_) / deltaMs_; };
    while (!buckets_.empty() &&
           keyOf(s.ms) - buckets_.front().key + 1 > static_cast<std::int64_t>(maxBuckets_)) {
        Coarsen();
    }
    const std::int64_t key = keyOf(s.ms);
    if (buckets_.empty() || buckets_.back().key != key) {
        buckets_.emplace_back();
        buckets_.back().key = key;
        buckets_.back().first = frontSeq_ + points_.size();
    }
    Accumulate(buckets_.back(), s, pending_);
    points_.push_back(s);
}

void TrendModel::DropFront() {
    points_.pop_front();
    ++frontSeq_;
    ++dropped_;
    Bucket& front = buckets_.front();
    --front.count;
    ++front.first;
    frontStale_ = front.count > 0;
    if (front.count == 0) {
        buckets_.pop_front();
    }
}

void TrendModel::Settle() {
    if (!frontStale_ || buckets_.empty()) {
        frontStale_ = false;
        return;
    }
    Bucket& front = buckets_.front();
    Bucket rebuilt;
    rebuilt.first = front.first;
    Pending pending{};  // nothing before the oldest point held
    const std::size_t begin = static_cast<std::size_t>(front.first - frontSeq_);
    for (std::size_t i = begin; i < begin + front.count; ++i) {
        Accumulate(rebuilt, points_[i], pending);
    }
    front = rebuilt;
    frontStale_ = false;
}

void TrendModel::Coarsen() {
    Settle();
    std::deque<Bucket> merged;
    for (const Bucket& b : buckets_) {
        const std::int64_t key = b.key >> 1;
        if (merged.empty() || merged.back().key != key) {
            merged.push_back(b);
            merged.back().key = key;
        } else {
            Merge(merged.back(), b);
        }
    }
    buckets_ = std::move(merged);
    deltaMs_ *= 2;
}

void TrendModel::Draw(const Segment& segment, std::vector<PlotPoint>& run) {
    if (segment.count == 0) {
        return;
    }
    std::array<Extreme, 4> e{segment.first, segment.min, segment.max, segment.last};
    std::stable_sort(e.begin(), e.end(),
                     [](const Extreme& x, const Extreme& y) { return x.ms < y.ms; });
    for (std::size_t i = 0; i < e.size(); ++i) {
        // Within a piece of line times only repeat for the same reading, or for readings held
        // at the newest time after the clock was set back: the first of them is drawn.
        if (i == 0 || e[i].ms != e[i - 1].ms) {
            run.push_back({e[i].ms, e[i].value / 10.0});
        }
    }
}

TrendView TrendModel::View(int columns) {
    if (points_.empty()) {
        return {};
    }
    return View(columns, points_.front().ms, points_.back().ms);
}

TrendView TrendModel::View(int columns, std::int64_t fromMs, std::int64_t toMs) {
    TrendView view;
    if (points_.empty()) {
        return view;
    }
    Settle();
    columns = std::max(columns, 1);
    view.empty = false;
    view.firstMs = points_.front().ms;
    view.lastMs = points_.back().ms;
    fromMs = std::min(fromMs, view.firstMs);
    toMs = std::max(toMs, view.lastMs);
    const std::int64_t span = toMs - fromMs + 1;

    // Buckets to columns: a bucket goes to the column of the earliest time it can hold.
    std::vector<Bucket> cols(static_cast<std::size_t>(columns));
    for (const Bucket& b : buckets_) {
        const std::int64_t start = std::max(originMs_ + b.key * deltaMs_, view.firstMs);
        const auto col = static_cast<std::size_t>(
            std::min<std::int64_t>(columns - 1, (start - fromMs) * columns / span));
        Merge(cols[col], b);
    }

    for (std::size_t c = 0; c < kChannels; ++c) {
        ChannelView& out = view.channels[c];
        std::vector<PlotPoint> run;
        const auto flush = [&out, &run] {
            if (!run.empty()) {
                out.runs.push_back(std::move(run));
                run.clear();
            }
        };
        for (const Bucket& col : cols) {
            const Aggregate& a = col.channels[c];
            if (a.valid == 0) {
                continue;
            }
            if (a.breakBefore) {
                flush();
            }
            Draw(a.head, run);
            if (a.broken) {
                flush();
                Draw(a.tail, run);
            }
            out.min = out.hasValues ? std::min(out.min, a.min / 10.0) : a.min / 10.0;
            out.max = out.hasValues ? std::max(out.max, a.max / 10.0) : a.max / 10.0;
            out.hasValues = true;
        }
        flush();
    }
    return view;
}

}  // namespace tvm::trend
