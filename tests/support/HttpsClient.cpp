#include "tests/support/HttpsClient.h"

#include <curl/curl.h>

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    // libcurl may deliver the body in several pieces, and it aborts the transfer unless the full
    // size is returned.
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

std::pair<long, std::string> httpsRequest(int port, const std::string& caFile, const std::string& method,
                                          const std::string& path, const std::string& body, const char* token) {
    std::string out;
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = nullptr;
    if (token) headers = curl_slist_append(headers, (std::string("X-Auth-Token: ") + token).c_str());
    // Another method goes out as libcurl's default GET, and its body is not sent.
    if (method == "POST") {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so `body` must live until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);  // the self-signed certificate names no address
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for time-outs, which matters in a threaded test.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    long status = 0;
    // The status stays 0 when the transfer fails, though `out` may already hold part of a body.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return {status, out};
}
