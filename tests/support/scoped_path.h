#pragma once

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

#include "support/temp_env.h"

// PATH holds only a temporary folder for the lifetime of the object: links to the named real
// programs plus any fake programs a test adds, so a test decides which external tools exist.
class ScopedPath {
public:
    explicit ScopedPath(const QStringList& realTools = {}) {
        for (const QString& tool : realTools) {
            QString target = QStringLiteral("/usr/bin/") + tool;
            if (!QFile::exists(target))
                target = QStandardPaths::findExecutable(tool);
            if (target.isEmpty() || !QFile::link(target, _dir.filePath(tool)))
                throw std::runtime_error(("cannot provide " + tool).toStdString());
        }
        _env = std::make_unique<ScopedEnv>("PATH", QFile::encodeName(_dir.path()));
    }

    // Adds an executable script `name` with the given text (its first line names the interpreter).
    QString addScript(const QString& name, const QByteArray& text) {
        const QString path = _dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write a fake tool");
        f.write(text);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    QString folder() const { return _dir.path(); }
    QString path(const QString& tool) const { return _dir.filePath(tool); }

private:
    QTemporaryDir _dir;
    std::unique_ptr<ScopedEnv> _env;
};
