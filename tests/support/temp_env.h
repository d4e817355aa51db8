#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <optional>

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : _name(name) {
        if (qEnvironmentVariableIsSet(name))
            _old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (_old)
            qputenv(_name, *_old);
        else
            qunsetenv(_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<QByteArray> _old;
};
