/*
 * Checks the prefix each error kind puts before its text, through both format_protocol_error and
 * text().
 */
#include "protocol/error.hpp"

#include <gtest/gtest.h>

using namespace orvan::protocol;

TEST(ProtocolError, EachKindHasItsPrefixAndKeepsTheTextUnchanged) {
    struct Case {
        ProtocolErrorKind kind;
        const char* text;
        const char* shown;
    };
    // An empty text must still give the whole prefix, including its trailing space.
    const Case cases[] = {
        {ProtocolErrorKind::Io, "连接关闭", "io: 连接关闭"},
        {ProtocolErrorKind::Protocol, "", "协议响应异常: "},
        {ProtocolErrorKind::Auth, "bad pass", "认证失败: bad pass"},
        {ProtocolErrorKind::Tls, "x", "tls: x"},
        {ProtocolErrorKind::Timeout, "读行超时 30s", "超时: 读行超时 30s"},
        {ProtocolErrorKind::Unsupported, "a", "不支持: a"},
        {ProtocolErrorKind::ServerLimit, "b", "超过服务器限制: b"},
        {ProtocolErrorKind::NotFound, "c", "目标不存在: c"},
    };
    for (const auto& c : cases) {
        ProtocolError e{c.kind, c.text};
        EXPECT_EQ(format_protocol_error(e), c.shown);
        EXPECT_EQ(e.text(), c.shown);
    }
    // Pins the numeric value of NotFound, so inserting a kind before it fails here.
    EXPECT_EQ(static_cast<int>(ProtocolErrorKind::NotFound), 7);
}
