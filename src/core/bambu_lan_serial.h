#pragma once

#include <QString>

// Whether a text looks like the serial a Bambu Lab printer shows under Settings → WLAN → LAN (and
// uses in its MQTT topics), as opposed to its Ostrel Cloud id or another make's serial: after
// trimming, 12 to 20 ASCII letters and digits, not starting (in any letter case) with "BMBU",
// "BRV", "PRSA" or "PB".
bool looksLikeBambuLanSerial(const QString& text);
