#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <system_error>

#include "core/roredi_error.h"
#include "platform/fd_limits.h"

TEST(FdLimitsTest, ExhaustionByCodeForSystemErrorsAndByTextOtherwise) {
    const std::system_error emfile(EMFILE, std::generic_category(), "accept");
    const std::system_error emfileSystem(EMFILE, std::system_category(), "socket");
    const std::system_error enoentWithText(ENOENT, std::generic_category(),
                                           "Too many open files, says the text");
    const RorediError textual(QStringLiteral("Could not start ffmpeg: Too many open files"));
    const std::runtime_error other("connection refused");
    EXPECT_TRUE(FdLimits::isExhaustion(emfile));
    EXPECT_TRUE(FdLimits::isExhaustion(emfileSystem));
    EXPECT_FALSE(FdLimits::isExhaustion(enoentWithText)) << "for OS errors only the code decides";
    EXPECT_TRUE(FdLimits::isExhaustion(textual));
    EXPECT_FALSE(FdLimits::isExhaustion(other));
}

TEST(FdLimitsTest, ProbesSeeNewHandles) {
    const auto limit = FdLimits::softLimit();
    const auto before = FdLimits::openCount();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(limit.has_value());
    QFile a(QStringLiteral("/proc/self/status")), b(QStringLiteral("/proc/self/stat"));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(*FdLimits::openCount(), *before + 2);
    EXPECT_GT(*limit, *before);
}
