/*
 * Builds a handler that repeats each incoming request against another loopback port and copies the
 * reply's status, content type and body back. The hook runs between those two steps, so what it
 * changes in the reply is what the client receives.
 */
#include "tests/support/forwarding_server.h"

namespace kolvane::testsupport {

TForwardingServer::TForwardingServer(unsigned short aPort, TAfterReply aAfterReply)
    : FServer([aPort, after = std::move(aAfterReply)](server::THttpRequest& aRequest,
                                                      server::THttpResponse& aResponse) {
          test::TByteHeaderList headers;
          for (const server::THttpHeader& header : aRequest.Headers) {
              const QByteArray name = header.Name.toLower();
              // The helper sets its own framing headers.
              if (name != "host" && name != "content-length" && name != "connection" &&
                  name != "transfer-encoding" && name != "expect")
                  headers.emplace_back(header.Name, header.Value);
          }
          test::TByteReply reply;
          try {
              reply = test::HttpRequest(aPort, aRequest.Method, aRequest.Target, headers, aRequest.Body);
          } catch (const std::exception& e) {
              // Returns before the hook, which therefore runs only for a complete reply.
              aResponse.Send(502, e.what());
              return;
          }
          if (after)
              after(aRequest, reply);
          aResponse.Status = reply.Status;
          // Content-Type is the one reply header carried over; without it the response keeps the
          // ContentType it already had.
          const QByteArray type = reply.Header("content-type");
          if (!type.isEmpty())
              aResponse.ContentType = type;
          aResponse.Body = reply.Body;
      }) {}

} // namespace kolvane::testsupport
