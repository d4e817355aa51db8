#pragma once

#include <QString>

#include <optional>

// Which camera path a Bambu Lab model offers. Printers with an RTSP camera serve it over TLS on
// port 322 (read with ffmpeg); the others run the chamber-image service on port 6000 (one JPEG
// after another over TLS). An unknown model counts as a chamber-image printer.
class BambuCameraModel {
public:
    static constexpr quint16 rtspPort = 322;
    static constexpr quint16 chamberPort = 6000;

    // False for an absent or empty model. The model is compared upper-cased and trimmed; the
    // family names (X1, X2, H2, P2) are also found with spaces, "_" and "-" removed.
    static bool supportsRtsp(const std::optional<QString>& model);
    // 322 for an RTSP model, else 6000.
    static quint16 cameraPort(const std::optional<QString>& model);
    static bool isChamberImageModel(const std::optional<QString>& model) { return !supportsRtsp(model); }
};
