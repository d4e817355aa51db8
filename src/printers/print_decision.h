#pragma once

// The cloud client's verdict on an incoming print command.
enum class PrintDecision {
    accept,       // start the job
    ignoreRepeat, // the job is already being followed
    refuseBusy,   // a file is being sent or the printer is busy
};
