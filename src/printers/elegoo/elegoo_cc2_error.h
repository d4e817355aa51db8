#pragma once

#include <QString>

// The Centauri Carbon 2's error codes in words.
namespace ElegooCc2Error {
QString describe(qint64 errorCode);
}
