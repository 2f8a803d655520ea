/*
 * Checks Error: the empty default, the "outer: inner" text of a wrapped chain and reaching each
 * level through Inner, wrapping an empty Error, and finding a system code through a wrap.
 */
#include "core/util/error.h"

#include <gtest/gtest.h>

namespace core::util {
namespace {

TEST(ErrorTest, DefaultIsNoError) {
    Error e;
    EXPECT_FALSE(e);
    EXPECT_TRUE(e.ok());
    EXPECT_EQ(e.Text(), "");
    // The Inner of an empty Error is itself empty.
    EXPECT_FALSE(e.Inner());
}

TEST(ErrorTest, WrappedErrorReadsOuterColonInner) {
    Error root("connection refused");
    Error mid = Error::Wrap("dial failed", root);
    Error top = Error::Wrap("reconnect", mid);
    EXPECT_EQ(top.Text(), "reconnect: dial failed: connection refused");
    EXPECT_EQ(top.OwnText(), "reconnect");
    EXPECT_EQ(top.Inner().Text(), "dial failed: connection refused");
    EXPECT_EQ(top.Inner().Inner().Text(), "connection refused");
}

TEST(ErrorTest, WrappingNoErrorGivesPlainError) {
    Error e = Error::Wrap("alone", Error());
    EXPECT_TRUE(e);
    EXPECT_EQ(e.Text(), "alone");
}

TEST(ErrorTest, SystemCodeStaysReachableThroughWrapping) {
    auto pipe = std::make_error_code(std::errc::broken_pipe);
    Error e = Error::Wrap("write failed", Error::FromCode(pipe));
    // Is compares against Code(), which reaches the FromCode node underneath the wrap.
    EXPECT_TRUE(e.Is(pipe));
    EXPECT_FALSE(e.Is(std::make_error_code(std::errc::bad_file_descriptor)));
    EXPECT_EQ(e.Text(), "write failed: " + pipe.message());
    // An Error made from text alone has an empty code, so Is is false for every code.
    EXPECT_FALSE(Error("plain").Is(pipe));
}

}  // namespace
}  // namespace core::util
