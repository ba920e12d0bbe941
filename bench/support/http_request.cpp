#include "bench/support/http_request.h"

#include "common/core/Exception.h"

#include <curl/curl.h>

#include <memory>

namespace kolvane::bench {

namespace {

struct TCurlFree {
    void operator()(CURL* aCurl) const { curl_easy_cleanup(aCurl); }
    void operator()(curl_slist* aList) const { curl_slist_free_all(aList); }
};

// libcurl may hand over the body in several pieces, so each one is appended. Returning anything
// but the number of bytes received would make it abort the transfer.
size_t AppendBody(char* aData, size_t aSize, size_t aCount, void* aBody) {
    static_cast<QByteArray*>(aBody)->append(aData, static_cast<qsizetype>(aSize * aCount));
    return aSize * aCount;
}

void Check(CURLcode aCode) {
    if (aCode != CURLE_OK)
        throw Exception(QString::fromUtf8(curl_easy_strerror(aCode)));
}

} // namespace

THttpReply HttpRequest(unsigned short aPort, const QByteArray& aMethod, const QByteArray& aTarget,
                       const THttpHeaders& aHeaders, const QByteArray& aBody) {
    // Once per process, before the first handle of any thread.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    Check(initialised);
    std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    if (!curl)
        throw Exception(QStringLiteral("curl_easy_init failed"));

    std::unique_ptr<curl_slist, TCurlFree> headers;
    const auto add = [&headers](const QByteArray& aLine) {
        curl_slist* list = curl_slist_append(headers.get(), aLine.constData());
        if (!list)
            throw Exception(QStringLiteral("curl_slist_append failed"));
        // The append returns the head of the list, which is the old pointer again except for the
        // first entry. Without the release, reset would free the list that was just extended.
        headers.release();
        headers.reset(list);
    };
    // The body goes at once, without waiting for an interim reply.
    add("Expect:");
    for (const auto& [name, value] : aHeaders)
        add(name + ": " + value);

    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(aPort) + aTarget;
    THttpReply reply;
    CURL* handle = curl.get();
    Check(curl_easy_setopt(handle, CURLOPT_URL, url.constData()));
    // Loopback only, whatever proxy the environment names.
    Check(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
    // Keeps libcurl's timeouts from using signals, which do not go together with several threads.
    Check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 300L));
    Check(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, aMethod.constData()));
    // A POST with an empty body comes through here too, so that it carries a Content-Length of 0.
    if (!aBody.isEmpty() || aMethod == "POST") {
        // The explicit size lets the body hold zero bytes. libcurl keeps only the pointer, so
        // aBody must outlive the transfer.
        Check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(aBody.size())));
        Check(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, aBody.constData()));
    }
    Check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
    Check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody));
    Check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.Body));
    Check(curl_easy_perform(handle));
    long status = 0;
    Check(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
    // A status such as 404 or 500 is no failure here: the caller finds it in the reply.
    reply.Status = static_cast<int>(status);
    return reply;
}

QByteArray BasicAuth(const QByteArray& aUser, const QByteArray& aPassword) {
    return "Basic " + (aUser + ':' + aPassword).toBase64();
}

} // namespace kolvane::bench
