#pragma once

#include <QString>

// The Ostrel Cloud account.
struct Credentials {
    QString email;
    QString pin;
    QString statusServer = defaultStatusServer();

    bool isValid() const { return !email.isEmpty() && !pin.isEmpty(); }
    // The status server is not compared.
    bool sameAs(const Credentials& other) const { return email == other.email && pin == other.pin; }

    // The cloud's printer endpoint: ROREDI_STATUS_SERVER when set (tests, self-hosted clouds),
    // else the built-in Ostrel Cloud address.
    static QString defaultStatusServer();
    static QString builtInStatusServer();
};
