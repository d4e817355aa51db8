#pragma once

#include <QFont>
#include <QLabel>
#include <QVarLengthArray>

// A text label whose size queries (size hints and height for a width) come from a cache shared by
// every such label. A table with hundreds of rows shows the same few texts in each column
// ("Online", the current minute, ...); when many rows change at once, plain labels would lay out
// the same text again for every row on every relayout. The cache key holds everything the size
// depends on (text, format, font, wrapping, alignment, margins, indent, frame, width limits and style
// sheet), so
// a label never answers with another text's size.
class SharedSizeLabel : public QLabel {
    Q_OBJECT
public:
    explicit SharedSizeLabel(const QString& text = QString(), QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

    // Entries in the shared cache (it is emptied when it grows past a bound).
    static int cachedEntries();

private:
    // Everything QLabel's own measuring reads.
    struct Inputs {
        QString text;
        QString styleSheet;
        QFont font;
        int format = 0, wrap = 0, align = 0, margin = 0, indent = 0, frame = 0, flags = 0;
        int minWidth = 0, maxWidth = 0, direction = 0;
        QMargins margins;
        bool operator==(const Inputs&) const = default;
    };
    Inputs inputs() const;
    // Drops this label's own answers when an input changed since they were given.
    void checkInputs() const;
    QString measureKey(char what, int width) const;

    // This label's own answers (the shared cache's key is dearer to build than to compare these).
    mutable Inputs _inputs;
    mutable QSize _hint, _minimumHint;
    mutable QVarLengthArray<QPair<int, int>, 4> _heights;
};
