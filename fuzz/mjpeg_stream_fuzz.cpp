// MJPEG byte streams from printer cameras, cut into frames by their markers. The first byte picks
// the chunk size; a small frame cap exercises the oversized-frame path.
#include <QByteArray>

#include "printers/elegoo/elegoo_jpeg_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const qsizetype chunk = 1 + data[0] % 97;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    ElegooJpegSplitter splitter(4096);
    qsizetype frameBytes = 0;
    for (qsizetype at = 0; at < input.size(); at += chunk) {
        splitter.feed(QByteArrayView(input).sliced(at, std::min(chunk, input.size() - at)),
                      [&](const QByteArray& frame) {
                          if (frame.size() > 4096 || !frame.startsWith("\xFF\xD8"))
                              __builtin_trap(); // a frame over the cap or without its start marker
                          frameBytes += frame.size();
                      });
    }
    (void)splitter.droppedFrames();
    return 0;
}
