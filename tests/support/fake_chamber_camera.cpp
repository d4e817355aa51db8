/*
 * Wraps chamber_fake.py in a TLS script peer with the options' address, port, access code and
 * scenario.
 */
#include "support/fake_chamber_camera.h"

#include "support/source_root.h"

FakeChamberCamera::FakeChamberCamera(Options options)
    : _peer(sourceRoot() + QStringLiteral("/tests/peers/bambu-printer/chamber_fake.py"),
            QStringLiteral("fake chamber camera"),
            {options.address, options.port, options.accessCode, options.scenario}) {}
