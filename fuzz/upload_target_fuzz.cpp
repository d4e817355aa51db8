// The upload targets the cloud hands out for camera pictures and time-lapses (getUrl answers):
// the URL check, the form fields built from them and the expiry read from the answer.
#include <QByteArray>

#include "core/app_logger.h"
#include "core/json.h"
#include "core/roredi_error.h"
#include "ostrel/ostrel_camera_uploader.h"
#include "ostrel/ostrel_upload_post.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Dropped input is logged; writing every line to the console would be most of the run.
    static const bool quiet = (appLog().setConsoleEnabled(false), true);
    (void)quiet;
    const Json answer =
        parseJsonOrDiscarded(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (answer.is_discarded())
        return 0;
    const qint64 expires = OstrelCameraUploader::expiresSeconds(answer);
    if (expires < 0 || expires > OstrelCameraUploader::maxExpiresSeconds)
        __builtin_trap();
    try {
        (void)OstrelUploadPost::targetUrl(answer);
    } catch (const RorediError&) {
        // Not an http(s) target: refused, as it should be.
    }
    for (const auto& field : OstrelUploadPost::formFields(answer)) {
        // The field name is quoted: a line break in it would split the part's header.
        if (field.disposition.contains('\r') || field.disposition.contains('\n'))
            __builtin_trap();
    }
    return 0;
}
