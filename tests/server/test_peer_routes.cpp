// The database routes ask whether the client of a request is still connected through the request's
// own check, which the host sets from the request's socket.

#include "server/Base.Router.h"
#include "server/database_routes.h"
#include "tests/server/probe_only_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kolvane::server;

namespace {

// Records what the database routes see of the client's connection.
class TPeerRoutes : public TProbeOnlyRoutes {
public:
    TPacketReply Replicate(const TPacketRequest& aRequest) override {
        Seen.push_back(!aRequest.PeerConnected || aRequest.PeerConnected());
        return {QStringLiteral("{}"), {}};
    }
    TPacketReply Delete(const TPacketRequest& aRequest) override {
        SeenByDelete.push_back(!aRequest.PeerConnected || aRequest.PeerConnected());
        return {QStringLiteral("{}"), {}};
    }
    std::vector<bool> Seen;
    std::vector<bool> SeenByDelete;
};

TEST(PeerCheck, ReplicateAndDeleteRoutesAskTheRequestsOwnCheck) {
    auto routes = std::make_shared<TPeerRoutes>();
    THttpApp app;
    TBase::Router(app, routes);
    for (const char* path : {"/replicate", "/delete"}) {
        for (const std::optional<bool> connected :
             {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
            THttpRequest request;
            request.Method = "POST";
            request.SetTarget(path);
            if (connected)
                request.PeerConnected = [value = *connected] { return value; };
            THttpResponse response;
            app.Handle(request, response);
            EXPECT_EQ(response.Status, 200);
        }
    }
    EXPECT_EQ(routes->Seen, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(routes->SeenByDelete, (std::vector<bool>{true, true, false}));
}

} // namespace
