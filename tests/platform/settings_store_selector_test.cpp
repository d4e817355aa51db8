/*
 * Tests how the settings store is chosen at start-up between a keychain and a settings file in the
 * data directory. The choice is recorded in a marker file and kept once recorded; on a first start
 * a working keychain is chosen, while one that refuses, loses what was written or does not answer
 * within keychainProbeLimit leads to the file with a warning. If the marker already names the
 * keychain, those same failures stop start-up with an error naming the remedy. FakeKeychain plays
 * each keychain behaviour, and the factory passed in Options is counted to show whether the
 * keychain was built at all.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <coroutine>
#include <map>
#include <vector>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "platform/settings_store_marker.h"
#include "platform/settings_store_selector.h"
#include "support/coro_test.h"
#include "support/pending_task.h"

namespace {

// A keychain that works, refuses, forgets what it was given (as a locked keyring does) or does
// not answer until released.
class FakeKeychain : public SecureStore {
public:
    // works stores and returns entries; refuses throws on write; forgets accepts writes but every
    // read misses; hangs suspends each write until release().
    enum class Mode { works, refuses, forgets, hangs };
    explicit FakeKeychain(Mode mode) : _mode(mode) {}

    QCoro::Task<std::optional<QString>> read(QString key) override {
        // In forgets mode a read misses even for a key just written, so a write-then-read probe
        // sees the keychain as unusable.
        if (_mode == Mode::forgets || !_entries.contains(key))
            co_return std::nullopt;
        co_return _entries[key];
    }
    QCoro::Task<void> write(QString key, QString value) override {
        // The thrown text carries the key, which is how the expected error in
        // ErrorsNameTheCauseAndTheWayOut comes to name roredi_probe.
        if (_mode == Mode::refuses)
            throw RorediError(
                QStringLiteral("Could not write %1 to the keychain: The keyring is locked").arg(key));
        // The write stays suspended with nothing stored until release() resumes it; only then is
        // the entry assigned.
        if (_mode == Mode::hangs)
            co_await Held{this};
        _entries[key] = value;
    }
    QCoro::Task<void> remove(QString key) override {
        // Erasing a key that is not there does nothing.
        _entries.erase(key);
        co_return;
    }
    QString describe() const override { return QStringLiteral("keychain"); }

    // Answers every write that is waiting; later ones go through at once.
    void release() {
        // Switching to works before resuming means a write started by a resumed coroutine goes
        // straight through instead of being held again.
        _mode = Mode::works;
        // Moved out first so that handles pushed during the resumes cannot disturb the loop over
        // the list.
        auto waiting = std::move(_waiting);
        for (auto handle : waiting)
            handle.resume();
    }

private:
    struct Held {
        FakeKeychain* owner;
        // Always suspends; the handle is kept by the owner and resumed only by release().
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { owner->_waiting.push_back(handle); }
        void await_resume() noexcept {}
    };

    Mode _mode;
    std::map<QString, QString> _entries;
    std::vector<std::coroutine_handle<>> _waiting;
};

using Mode = FakeKeychain::Mode;

// Counts log entries that are warnings and contain text; each boolean result adds 0 or 1.
int warningsAbout(const QString& text) {
    int n = 0;
    for (const QString& line : AppLogger::instance().entries())
        n += line.contains(QStringLiteral("[WARN]")) && line.contains(text);
    return n;
}

QString fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<none>");
}

} // namespace

TEST(SettingsStoreSelector, KeepsToTheRecordedStoreAndRecordsTheFirstChoice) {
    struct Case {
        const char* name;
        const char* markerBefore; // nullptr: no marker
        bool seededSettings;      // settings.json exists before the start
        bool fileRequested;       // ROREDI_STORE=file
        Mode keychain;
        const char* expected;    // "keychain", "file", or a part of the error
        const char* markerAfter; // the marker's contents after the start
        int fileWarnings;        // WARN lines saying the settings file is used
        bool keychainProbed;
    };
    // The start of the error when the marker names a keychain that cannot be used; each error case
    // only needs its expected text contained in the message.
    const char* unusable = "The settings are kept in the keychain, which cannot be used now: ";
    // Cases to note: a forgetting keychain counts as unusable like a refusing one; asking for the
    // file skips the keychain entirely; a settings file with no marker is adopted as the file
    // store; a marker without its newline is still read and left as it was; a marker naming the
    // keychain wins over a left-over settings file; and an unknown marker value is an error that
    // leaves the marker untouched.
    const std::vector<Case> cases{
        {"first start with a working keychain", nullptr, false, false, Mode::works, "keychain", "keychain\n",
         0, true},
        {"first start without a keychain", nullptr, false, false, Mode::refuses, "file", "file\n", 1, true},
        {"first start with a locked keychain", nullptr, false, false, Mode::forgets, "file", "file\n", 1,
         true},
        {"first start asking for the file", nullptr, false, true, Mode::works, "file", "file\n", 0, false},
        {"seeded settings file without a record", nullptr, true, false, Mode::works, "file", "file\n", 0,
         false},
        {"recorded file", "file\n", false, false, Mode::works, "file", "file\n", 0, false},
        {"recorded file, also requested", "file", true, true, Mode::works, "file", "file", 0, false},
        {"recorded keychain that works", "keychain\n", false, false, Mode::works, "keychain", "keychain\n", 0,
         true},
        {"recorded keychain, a settings file left over", "keychain\n", true, false, Mode::works, "keychain",
         "keychain\n", 0, true},
        {"recorded keychain that refuses", "keychain\n", false, false, Mode::refuses, unusable, "keychain\n",
         0, true},
        {"recorded keychain that is locked", "keychain\n", false, false, Mode::forgets, unusable,
         "keychain\n", 0, true},
        {"recorded keychain, file requested", "keychain\n", false, true, Mode::works,
         "The settings are kept in the keychain (as ", "keychain\n", 0, false},
        {"unknown record", "cloud\n", false, false, Mode::works, "names an unknown settings store \"cloud\"",
         "cloud\n", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        // A subdirectory, so its paths can be computed before it exists; mkpath then creates it so
        // the marker and settings file can be seeded.
        const QString dir = tmp.path() + QStringLiteral("/data");
        const QString settings = SettingsStoreSelector::settingsFile(dir);
        const QString markerPath = SettingsStoreMarker(dir).path();
        QDir().mkpath(dir);
        if (c.markerBefore) {
            QFile marker(markerPath);
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
            marker.write(c.markerBefore);
        }
        if (c.seededSettings) {
            QFile file(settings);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(R"({"configured_printers": "[]"})");
        }
        AppLogger::instance().clear();
        auto keychain = std::make_shared<FakeKeychain>(c.keychain);
        int made = 0;
        // The factory is counted so each case can check whether the selector built the keychain at
        // all, not only whether it kept it.
        SettingsStoreSelector::Options options{dir, c.fileRequested, [&] {
                                                   ++made;
                                                   return keychain;
                                               }};
        try {
            auto store = runTask(SettingsStoreSelector::select(options));
            // Only pointer identity with the fake marks the keychain; any other store counts as
            // the file store, whose describe() must name the settings path.
            const QString kind = store == keychain ? QStringLiteral("keychain") : QStringLiteral("file");
            EXPECT_EQ(kind, QString::fromUtf8(c.expected));
            if (kind == QStringLiteral("file")) {
                EXPECT_EQ(store->describe(), QStringLiteral("file ") + settings);
            }
        } catch (const RorediError& e) {
            // An error is accepted only when c.expected is neither store name, so a case that
            // expects a store fails here if select throws.
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.expected)) &&
                        std::string(c.expected) != "keychain" && std::string(c.expected) != "file")
                << e.message().toStdString();
            // A failed start leaves no settings file behind.
            EXPECT_EQ(QFile::exists(settings), c.seededSettings);
        }
        // The marker is checked on every path, success or error.
        EXPECT_EQ(fileText(markerPath), QString::fromUtf8(c.markerAfter));
        // The phrase belongs to the warning given when falling back to the file after the keychain
        // failed; asking for the file or a recorded file gives none.
        EXPECT_EQ(warningsAbout(QStringLiteral("only this user can read")), c.fileWarnings);
        // Only whether the factory ran is checked, not how many times.
        EXPECT_EQ(made > 0, c.keychainProbed);
    }
}

TEST(SettingsStoreSelector, ErrorsNameTheCauseAndTheWayOut) {
    QTemporaryDir tmp;
    // Records the keychain before the start, so a refusing keychain becomes an error instead of a
    // fallback.
    SettingsStoreMarker(tmp.path()).write(SettingsStoreKind::keychain);
    auto keychain = std::make_shared<FakeKeychain>(Mode::refuses);
    SettingsStoreSelector::Options options{tmp.path(), false, [&] { return keychain; }};
    try {
        runTask(SettingsStoreSelector::select(options));
        FAIL() << "a keychain that refuses must stop start-up";
    } catch (const RorediError& e) {
        // The message joins the fixed prefix, the keychain's own exception text naming the probe
        // key, a full stop and the remedy.
        EXPECT_EQ(e.message(),
                  QStringLiteral("The settings are kept in the keychain, which cannot be used now: "
                                 "Could not write roredi_probe to the keychain: The keyring is "
                                 "locked. Unlock the keychain (or start its Secret Service) and "
                                 "start Brevant Roredi again."));
    }
    // With the keychain recorded, asking for the file is refused too, and the message names the
    // variable to unset and the marker's path in the data directory.
    options.fileRequested = true;
    try {
        runTask(SettingsStoreSelector::select(options));
        FAIL() << "ROREDI_STORE=file must not hide the keychain's settings";
    } catch (const RorediError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("Unset ROREDI_STORE"))) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(tmp.path() + QStringLiteral("/settings_store")))
            << e.message().toStdString();
    }
}

TEST(SettingsStoreSelector, AKeychainThatDoesNotAnswerTimesOutOnTheClock) {
    // The limit is pinned so that the 30 s in the expected messages stays true.
    const auto limit = SettingsStoreSelector::keychainProbeLimit;
    ASSERT_EQ(limit, std::chrono::seconds(30));
    for (bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "recorded keychain" : "first start");
        // The scope makes the selector's timers run on manual, so time moves only through
        // advance().
        ManualClock manual;
        ManualClock::Scope scope(manual);
        QTemporaryDir tmp;
        if (recorded)
            SettingsStoreMarker(tmp.path()).write(SettingsStoreKind::keychain);
        AppLogger::instance().clear();
        auto keychain = std::make_shared<FakeKeychain>(Mode::hangs);
        auto selected =
            startTask(SettingsStoreSelector::select({tmp.path(), false, [&] { return keychain; }}));
        // Lets select reach the hanging probe write before virtual time starts to move.
        processEvents();
        // One millisecond short of the limit the selection must still be pending; the last
        // millisecond makes it end.
        manual.advance(limit - std::chrono::milliseconds(1));
        processEvents();
        EXPECT_FALSE(selected.done());
        manual.advance(std::chrono::milliseconds(1));
        // Waited for rather than checked at once, since ending may take more event-loop turns
        // after the clock fires.
        ASSERT_TRUE(waitUntil([&] { return selected.done(); }));
        if (recorded) {
            // With the keychain recorded the timeout is fatal and the marker stays as it was.
            EXPECT_EQ(selected.errorText(),
                      QStringLiteral("The settings are kept in the keychain, which cannot be used now: the "
                                     "keychain did not answer within 30 s. Unlock the keychain (or start its "
                                     "Secret Service) and start Brevant Roredi again."));
            EXPECT_EQ(fileText(SettingsStoreMarker(tmp.path()).path()), QStringLiteral("keychain\n"));
        } else {
            // On a first start the timeout is a fallback: a store other than the keychain, one
            // warning and a marker saying file.
            ASSERT_FALSE(selected.failed()) << selected.errorText().toStdString();
            EXPECT_NE(selected.value(), keychain);
            EXPECT_EQ(warningsAbout(QStringLiteral("did not answer within 30 s")), 1);
            EXPECT_EQ(fileText(SettingsStoreMarker(tmp.path()).path()), QStringLiteral("file\n"));
        }
        // A late answer changes nothing.
        keychain->release();
        // The held probe write now completes inside the fake, but the selection is already made,
        // so the marker must not change.
        processEvents();
        EXPECT_EQ(fileText(SettingsStoreMarker(tmp.path()).path()),
                  recorded ? QStringLiteral("keychain\n") : QStringLiteral("file\n"));
    }
}
