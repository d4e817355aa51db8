#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "printers/bambu/bambu_ftp_route_error.h"

// The first upload route: the upload script shipped inside the application (a Qt resource),
// run as `python3 -I -c <script>` with python3 taken from PATH only. Isolated mode keeps the
// current folder and PYTHON* variables out of the interpreter's module search. The access code
// goes to the script on its standard input, never as an argument.
class BambuPythonUpload {
public:
    struct Job {
        QString host;
        QString accessCode;
        std::optional<QString> model;
        QString localPath;
        QString remotePath;
    };

    // None on success, else why it failed ("python not found", "upload script not found", the
    // script's error lines, "exit <n>"); the printer's refusal code when the script names one.
    static QCoro::Task<std::optional<BambuFtpRouteError>> run(Job job);

    // The script's text from the application's resources (empty when missing).
    static QByteArray scriptText();
    static constexpr const char* scriptResource = ":/bambu/bambu_ftps_upload.py";
};
