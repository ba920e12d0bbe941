/*
 * Runs one blocking GET through libcurl and gathers the outcome in a TCurlReply: Collect appends
 * the body piece by piece while the transfer runs, and the status and error text are filled in
 * afterwards.
 */
#include "tests/support/https_client.h"

#include <QFile>
#include <curl/curl.h>

namespace kolvane::test {

namespace {

size_t Collect(char* aData, size_t aSize, size_t aCount, void* aTarget) {
    static_cast<std::string*>(aTarget)->append(aData, aSize * aCount);
    // libcurl takes a count other than the one it offered as a write error and aborts.
    return aSize * aCount;
}

} // namespace

TCurlReply CurlGet(const std::string& aUrl, const QString& aCaFile) {
    TCurlReply reply;
    CURL* h = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {0};
    const QByteArray ca = QFile::encodeName(aCaFile);
    curl_easy_setopt(h, CURLOPT_URL, aUrl.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.Body);
    const CURLcode rc = curl_easy_perform(h);
    // Some failures leave the buffer empty; the general text for the code then stands in.
    if (rc != CURLE_OK)
        reply.Error = error[0] ? error : curl_easy_strerror(rc);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status);
    curl_easy_cleanup(h);
    return reply;
}

} // namespace kolvane::test
