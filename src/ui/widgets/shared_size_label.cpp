/*
 * Answers a label's size queries from two caches. Each label keeps its own last hint, minimum hint
 * and up to four heights; behind them, a process-wide hash keyed by every measuring input lets
 * labels with equal settings share one measurement. Each query first polishes the label and
 * compares its inputs with the remembered ones, dropping its own answers on any change. It then
 * tries its own answer, then the shared hash, and only then asks QLabel to measure. Labels that
 * show a pixmap bypass both caches.
 */
#include "ui/widgets/shared_size_label.h"

#include <QHash>

namespace {

// When the shared cache already holds this many entries, the next insert empties it first instead
// of evicting single entries.
constexpr int maxEntries = 4096;

QHash<QString, QSize>& sizeCache() {
    // A function-local static, built on first use and shared by every SharedSizeLabel in the
    // process.
    static QHash<QString, QSize> cache;
    return cache;
}

} // namespace

SharedSizeLabel::SharedSizeLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

SharedSizeLabel::Inputs SharedSizeLabel::inputs() const {
    Inputs in;
    in.text = text();
    in.styleSheet = styleSheet();
    in.font = font();
    in.format = int(textFormat());
    in.wrap = wordWrap() ? 1 : 0;
    in.align = int(alignment());
    in.margin = margin();
    in.indent = indent();
    in.frame = frameWidth();
    in.flags = int(textInteractionFlags());
    in.minWidth = minimumWidth();
    in.maxWidth = maximumWidth();
    in.direction = int(layoutDirection());
    in.margins = contentsMargins();
    return in;
}

void SharedSizeLabel::checkInputs() const {
    // Polishing can change the font (style sheets): measure only with the final one.
    ensurePolished();
    Inputs now = inputs();
    if (now == _inputs)
        return;
    _inputs = std::move(now);
    _hint = QSize();
    _minimumHint = QSize();
    _heights.clear();
}

QString SharedSizeLabel::measureKey(char what, int width) const {
    const Inputs& in = _inputs;
    QString key;
    key.reserve(in.text.size() + in.styleSheet.size() + 160);
    // Each number is followed by '|', so neighbouring values cannot run together: 1 then 23 gives
    // "1|23|" while 12 then 3 gives "12|3|". The first number keeps the three kinds of answer
    // ('s', 'm', 'h') apart, and the second keeps heights for different widths apart.
    for (int n : {int(what), width, in.format, in.wrap, in.align, in.margin, in.indent, in.frame, in.flags,
                  in.minWidth, in.maxWidth, in.direction, in.margins.left(), in.margins.top(),
                  in.margins.right(), in.margins.bottom()}) {
        key += QString::number(n);
        key += QLatin1Char('|');
    }
    key += in.font.key();
    key += QLatin1Char('|');
    key += in.styleSheet;
    key += QLatin1Char('|');
    key += in.text;
    return key;
}

QSize SharedSizeLabel::sizeHint() const {
    if (!pixmap().isNull())
        return QLabel::sizeHint();
    checkInputs();
    if (_hint.isValid())
        return _hint;
    // Width -1, because a size hint does not depend on a width.
    const QString key = measureKey('s', -1);
    const auto it = sizeCache().constFind(key);
    if (it != sizeCache().constEnd())
        return _hint = *it;
    _hint = QLabel::sizeHint();
    if (sizeCache().size() >= maxEntries)
        sizeCache().clear();
    sizeCache().insert(key, _hint);
    return _hint;
}

QSize SharedSizeLabel::minimumSizeHint() const {
    if (!pixmap().isNull())
        return QLabel::minimumSizeHint();
    checkInputs();
    if (_minimumHint.isValid())
        return _minimumHint;
    const QString key = measureKey('m', -1);
    const auto it = sizeCache().constFind(key);
    if (it != sizeCache().constEnd())
        return _minimumHint = *it;
    _minimumHint = QLabel::minimumSizeHint();
    if (sizeCache().size() >= maxEntries)
        sizeCache().clear();
    sizeCache().insert(key, _minimumHint);
    return _minimumHint;
}

int SharedSizeLabel::heightForWidth(int width) const {
    if (!pixmap().isNull())
        return QLabel::heightForWidth(width);
    checkInputs();
    // Linear search over at most four remembered widths.
    for (const QPair<int, int>& known : _heights)
        if (known.first == width)
            return known.second;
    const QString key = measureKey('h', width);
    const auto it = sizeCache().constFind(key);
    int height = 0;
    if (it != sizeCache().constEnd()) {
        // Only the height is read back; the width was stored alongside it only to fill the QSize.
        height = it->height();
    } else {
        height = QLabel::heightForWidth(width);
        if (sizeCache().size() >= maxEntries)
            sizeCache().clear();
        sizeCache().insert(key, QSize(width, height));
    }
    // Keeps the four most recent widths, dropping the oldest first: after widths 100, 200, 300 and
    // 400, a query for 500 leaves 200 to 500.
    if (_heights.size() >= 4)
        _heights.remove(0);
    _heights.append({width, height});
    return height;
}

int SharedSizeLabel::cachedEntries() {
    return int(sizeCache().size());
}
