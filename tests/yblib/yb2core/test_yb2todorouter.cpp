/*
 * Exercises how a request finds its handler: the "cmd" string must match a slot name exactly, a
 * miss answers err 9972 and returns false, and routers added to another are asked in turn until
 * one knows the command. Each request goes through a helper that returns the reply together with
 * the found flag. Call counters in the routers show who was asked, which the reply alone cannot.
 */
#include "countingrouter.h"

#include "hxupgraderrouter.h"
#include "yb2core/yb2localserver.h"

#include <gtest/gtest.h>

namespace {

// Counts how often the chain asks it.
class MissCounter : public YB2TodoRouter
{
public:
    int asked = 0;
    bool doSlot(YB2RpcPacket &reply, const YB2RpcPacket &request) override
    {
        ++asked;
        // With no command slots of its own the base lookup misses, so a chain goes on to the next
        // router.
        return YB2TodoRouter::doSlot(reply, request);
    }
};

QJsonObject dispatch(YB2TodoRouter &router, const QJsonObject &request, bool *known = nullptr)
{
    YB2RpcPacket reply;
    const bool found = router.doSlot(reply, YB2RpcPacket(request));
    if (known)
        *known = found;
    return reply.object;
}

} // namespace

TEST(YB2TodoRouter, UnknownCommandsAnswer9972)
{
    CountingRouter router;
    // Compared with the whole reply, so a miss must carry the error code and nothing else.
    const QJsonObject unknown{{"err", 9972}};
    const struct
    {
        const char *name;
        QJsonObject request;
    } cases[] = {
        {"no cmd", QJsonObject{{"params", QJsonObject()}}},
        {"numeric cmd", QJsonObject{{"cmd", 5}}},
        {"empty cmd", QJsonObject{{"cmd", ""}}},
        {"leading space", QJsonObject{{"cmd", " ping"}}},
        {"trailing space", QJsonObject{{"cmd", "ping "}}},
        {"upper case", QJsonObject{{"cmd", "PING"}}},
        {"unknown name", QJsonObject{{"cmd", "pong"}}},
        {"slot with other parameters", QJsonObject{{"cmd", "other"}}},
        {"inherited slot", QJsonObject{{"cmd", "deleteLater"}}},
        {"signature smuggled in the name", QJsonObject{{"cmd", "ping(YB2RpcPacket*,YB2RpcPacket)"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool known = true;
        EXPECT_EQ(dispatch(router, c.request, &known), unknown);
        EXPECT_FALSE(known);
    }
    // Near misses such as "ping " and "PING" must not have run the handler on the way to the
    // error.
    EXPECT_EQ(router.pings, 0);
    EXPECT_EQ(router.otherCalls, 0);
}

TEST(YB2TodoRouter, KnownCommandFillsTheReplyAndAddsNothing)
{
    CountingRouter router;
    bool known = false;
    const QJsonObject reply = dispatch(router, {{"cmd", "ping"}, {"params", QJsonObject{{"x", 1}}}}, &known);
    EXPECT_TRUE(known);
    EXPECT_EQ(reply, (QJsonObject{{"results", QJsonObject{{"echo", QJsonObject{{"x", 1}}}}}, {"err", 0}}));
    EXPECT_EQ(router.pings, 1);

    // A handler that writes nothing leaves the reply empty.
    EXPECT_TRUE(dispatch(router, {{"cmd", "silent"}}, &known).isEmpty());
    EXPECT_TRUE(known);
}

TEST(YB2TodoRouter, ChainAsksAddedRoutersInOrder)
{
    YB2TodoRouter head;
    MissCounter miss;
    CountingRouter first;
    CountingRouter second;
    head.add(&miss);
    head.add(&first);
    head.add(&second);
    head.add(&miss);
    // Both routers are now in the list of additions twice.
    head.add(&first);

    bool known = false;
    EXPECT_EQ(dispatch(head, {{"cmd", "ping"}}, &known).value("err"), 0);
    EXPECT_TRUE(known);
    EXPECT_EQ(first.pings, 1);
    // It knows ping too, but the first router that answers ends the search.
    EXPECT_EQ(second.pings, 0);

    EXPECT_EQ(miss.asked, 1);

    EXPECT_EQ(dispatch(head, {{"cmd", "nothing"}}, &known), (QJsonObject{{"err", 9972}}));
    EXPECT_FALSE(known);
    // One for ping and one for this full walk; were the repeated add kept as a second entry, the
    // walk would ask it twice and the count would be 3.
    EXPECT_EQ(miss.asked, 2);
}

TEST(YB2TodoRouter, ServerHandsAgentVersionToItsRouterOnce)
{
    YB2LocalServer server;
    HXUpgraderRouter router;
    CountingRouter counting;
    server.add(&router);
    server.add(&counting);

    bool known = false;
    const QJsonObject reply = dispatch(server, {{"cmd", "agent_version"}}, &known);
    EXPECT_TRUE(known);
    EXPECT_EQ(reply, (QJsonObject{{"err", 0},
                                  {"results", QJsonObject{{"id", "R6EDIZOVAV"}, {"name", "sysrenew"}, {"version", "6.x"}}}}));
    // The server's own slots are not commands.
    EXPECT_EQ(dispatch(server, {{"cmd", "onConnection"}}, &known), (QJsonObject{{"err", 9972}}));
    EXPECT_FALSE(known);
}
