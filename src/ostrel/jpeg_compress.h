#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

#include <qcoro/qcorotask.h>

// Shrinks camera frames to the cloud's upload limit. A frame over the limit is re-encoded with
// lower qualities and narrower widths (never wider than the original, never below 320 pixels,
// keeping the aspect ratio) until an encoding fits; when none does, a 320-pixel, quality-28
// encoding is the answer. Frames within the limit, and bytes that are not a decodable JPEG,
// come back unchanged.
//
// A feed of similar frames (one camera) can pass the Hint of its previous frame: the ladder then
// starts at the step that fitted last time instead of at the top, and steps back up (towards
// wider and better) while the result leaves much room under the limit (below
// `stepUpBelow` of it). Without a hint, or with one made for a frame of another width, the
// ladder starts at the top and the first encoding within the limit is the answer.
class JpegCompress {
public:
    static constexpr qsizetype limit = 143360; // 140 KiB
    static constexpr int qualities[] = {82, 68, 54, 42, 32};
    static constexpr double widthFactor = 0.85;
    static constexpr int minWidth = 320;
    static constexpr int fallbackQuality = 28;
    static constexpr double stepUpBelow = 0.6;

    struct Attempt {
        int width = 0;
        int quality = 0;
        bool operator==(const Attempt&) const = default;
    };
    // Where a feed's last frame fitted, for its next frame.
    struct Hint {
        int sourceWidth = 0; // the width of the frame it was made for
        Attempt start;       // the step of attemptOrder(sourceWidth) to try first
        bool operator==(const Hint&) const = default;
    };
    struct Outcome {
        QByteArray bytes;
        int encodes = 0; // JPEG encodings made
        Attempt chosen;  // what was returned (zero when the input came back unchanged)
        bool fallback = false;
        // For the feed's next frame: the chosen step (the last step of the ladder after a
        // fallback); empty when the frame was not re-encoded.
        std::optional<Hint> next;
    };

    // Decodes, scales and encodes on a worker thread; the caller's event loop keeps running.
    static QCoro::Task<QByteArray> forUpload(QByteArray bytes);

    // The same work for a feed: starts at `hint` (see above), on a worker thread.
    static QCoro::Task<Outcome> forUpload(QByteArray bytes, std::optional<Hint> hint);

    // The same work on the calling thread (thread-safe, no shared state).
    static Outcome compress(const QByteArray& bytes, qsizetype byteLimit = limit,
                            const std::optional<Hint>& hint = std::nullopt);

    // The widths tried for an image `width` pixels wide: the width itself, then 0.85 times the
    // previous one (rounded) while at least 320, and 320 last when the ladder skipped over it.
    static QList<int> widthLadder(int width);
    // Every (width, quality) combination in the order they are tried.
    static QList<Attempt> attemptOrder(int width);
    // The encoded size of every combination (for measurements); empty when not decodable.
    static QList<std::pair<Attempt, qsizetype>> sizeGrid(const QByteArray& bytes);
};
