#pragma once

#include <QString>

// Printer status in Ostrel Cloud's codes. Codes not listed here (1, 5, 8, 9, 11, 13) read as idle.
namespace OstrelStatus {
inline constexpr int idle = 0;
inline constexpr int preparing = 2;
inline constexpr int printing = 3;
inline constexpr int paused = 4;
inline constexpr int canceling = 6;
inline constexpr int complete = 7;
inline constexpr int changingFilament = 10;
inline constexpr int error = 12;
inline constexpr int doorOpen = 14;
inline constexpr int clearBuildPlate = 15;

// Whose words the status line uses: the Bambu driver says "Printing" where the others say
// "Job Printing".
enum class Wording { standard, bambu };

// The status line the drivers show for `code` ("Idle", "Preparing", "Job Printing", ...).
QString line(int code, Wording wording = Wording::standard);

// Preparing, printing and paused count as active.
bool isActive(int code);
} // namespace OstrelStatus
