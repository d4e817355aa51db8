#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "support/coro_test.h"

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

struct FileStoreFixture : testing::Test {
    QTemporaryDir tmp;
    QString dir() const { return tmp.path() + QStringLiteral("/data"); }
    QString path() const { return dir() + QStringLiteral("/settings.json"); }
};

} // namespace

TEST_F(FileStoreFixture, WritesPrivateFileInPrivateDirectoryAndReadsBack) {
    FileStore store(path());
    EXPECT_FALSE(runTask(store.read(QStringLiteral("ostrel_credentials"))).has_value());
    runTask(store.write(QStringLiteral("ostrel_credentials"), QStringLiteral("{\"email\":\"a\"}")));
    runTask(store.write(QStringLiteral("configured_printers"), QStringLiteral("[]")));
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(runTask(store.read(QStringLiteral("ostrel_credentials"))), QStringLiteral("{\"email\":\"a\"}"));

    // One JSON object whose values are the stored texts.
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json contents = Json::parse(file.readAll().toStdString());
    EXPECT_EQ(contents["configured_printers"], "[]");

    runTask(store.remove(QStringLiteral("configured_printers")));
    EXPECT_FALSE(runTask(store.read(QStringLiteral("configured_printers"))).has_value());
    EXPECT_TRUE(runTask(store.read(QStringLiteral("ostrel_credentials"))).has_value());
}

TEST_F(FileStoreFixture, CrashBeforeRenameLeavesThePreviousStoreIntact) {
    FileStore store(path());
    runTask(store.write(QStringLiteral("configured_printers"), QStringLiteral("[1]")));
    FileStore::failNextWriteBeforeRename(true);
    EXPECT_THROW(runTask(store.write(QStringLiteral("configured_printers"), QStringLiteral("[1,2]"))),
                 RorediError);
    // The old contents are still there, and a fresh store (a restarted process) reads them.
    FileStore restarted(path());
    EXPECT_EQ(runTask(restarted.read(QStringLiteral("configured_printers"))), QStringLiteral("[1]"));
    // The next write succeeds over the leftover temporary file.
    runTask(restarted.write(QStringLiteral("configured_printers"), QStringLiteral("[3]")));
    EXPECT_EQ(runTask(store.read(QStringLiteral("configured_printers"))), QStringLiteral("[3]"));
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("settings.json")});
}

TEST_F(FileStoreFixture, CorruptFileIsAnErrorNotAnEmptyStore) {
    QDir().mkpath(dir());
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"configured_printers\": \"[");
    file.close();
    FileStore store(path());
    EXPECT_THROW(runTask(store.read(QStringLiteral("configured_printers"))), RorediError);
    // Never overwritten on a failed read.
    EXPECT_THROW(runTask(store.write(QStringLiteral("ostrel_credentials"), QStringLiteral("{}"))),
                 RorediError);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{\"configured_printers\": \"["));
}
