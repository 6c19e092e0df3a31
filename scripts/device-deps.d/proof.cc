// Links statically against the libraries scripts/device-deps builds and checks, at run time, that they are
// configured the way the device programs rely on: c-ares resolving (no NSS), HTTP(S) only, the options the
// programs set, libarchive reading tar, and Debian's static libnatpmp and miniupnpc, which the network test
// uses for NAT-PMP and to read a UPnP router's description and answers.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
extern "C" {
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <natpmp.h>
}

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Counts failed expectations across the three check functions. main turns a nonzero count into
// exit status 1, so one run can report several mismatches.
int failures = 0;

// Records a failure and carries on. A caller that goes on to use the tested value must test it
// again itself, as check_curl does with its handle.
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

// Walks libcurl's null-terminated list and compares whole names, so "http" does not match an entry
// "https".
bool has_protocol(const curl_version_info_data* info, std::string_view name) {
  for (const char* const* p = info->protocols; *p != nullptr; ++p) {
    if (name == *p) return true;
  }
  return false;
}

void check_curl() {
  std::printf("curl: %s\n", curl_version());
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A threaded resolver would set this feature bit too, so the ares field below is what tells
  // c-ares apart.
  expect((info->features & CURL_VERSION_ASYNCHDNS) != 0, "AsynchDNS feature");
  expect(info->ares != nullptr, "c-ares is the resolver");
  if (info->ares != nullptr) std::printf("c-ares: %s\n", info->ares);
  expect(info->ssl_version != nullptr && std::strstr(info->ssl_version, "OpenSSL") != nullptr, "OpenSSL");
  expect(info->libz_version != nullptr, "zlib");
  expect((info->features & CURL_VERSION_UNIX_SOCKETS) != 0, "unix-domain sockets");
  expect((info->features & CURL_VERSION_HTTP2) == 0, "no HTTP/2");
  expect((info->features & CURL_VERSION_NTLM) == 0, "no NTLM");
  expect(info->libidn == nullptr, "no libidn2");
  expect(has_protocol(info, "http") && has_protocol(info, "https"), "http and https");
  // With the check above, a count of two means the list is exactly http and https. A third entry
  // such as ftp would give 3 and fail.
  int protocols = 0;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) ++protocols;
  expect(protocols == 2, "no protocol besides http and https");

  CURL* c = curl_easy_init();
  expect(c != nullptr, "curl_easy_init");
  if (c == nullptr) return;
  // libcurl keeps pointers to these lists instead of copying them, so both must live until the
  // handle has been cleaned up.
  curl_slist* resolve = curl_slist_append(nullptr, "example.invalid:80:127.0.0.1");
  curl_slist* connect_to = curl_slist_append(nullptr, "example.invalid:80:localhost:1");
  expect(curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, "/nonexistent/sock") == CURLE_OK, "CURLOPT_UNIX_SOCKET_PATH");
  // Without this reset the request below would go to the socket path instead of resolving
  // localhost.
  expect(curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, nullptr) == CURLE_OK, "CURLOPT_UNIX_SOCKET_PATH reset");
  expect(curl_easy_setopt(c, CURLOPT_COOKIEFILE, "") == CURLE_OK, "CURLOPT_COOKIEFILE");
  expect(curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK, "CURLOPT_PROXY");
  expect(curl_easy_setopt(c, CURLOPT_RESOLVE, resolve) == CURLE_OK, "CURLOPT_RESOLVE");
  expect(curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to) == CURLE_OK, "CURLOPT_CONNECT_TO");
  // Setting the option fails only for a protocol the library was built without, so an error is the
  // passing result here. The next call then sets the list the request runs with.
  expect(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp") != CURLE_OK, "PROTOCOLS_STR refuses ftp");
  expect(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK, "CURLOPT_PROTOCOLS_STR");
  expect(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK, "CURLOPT_NOSIGNAL");
  expect(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L) == CURLE_OK, "CURLOPT_CONNECTTIMEOUT_MS");
  // CONNECT_TO sends the connection to localhost port 1: c-ares resolves "localhost" from /etc/hosts and
  // the connection is refused.  A resolver failure would be CURLE_COULDNT_RESOLVE_HOST instead.
  expect(curl_easy_setopt(c, CURLOPT_URL, "http://example.invalid/") == CURLE_OK, "CURLOPT_URL");
  const CURLcode rc = curl_easy_perform(c);
  std::printf("request through localhost:1: %s\n", curl_easy_strerror(rc));
  // This relies on nothing listening on port 1 of the local machine.
  expect(rc == CURLE_COULDNT_CONNECT, "localhost resolved by c-ares, connection refused");
  curl_easy_cleanup(c);
  curl_slist_free_all(resolve);
  curl_slist_free_all(connect_to);

  CURLU* u = curl_url();
  expect(curl_url_set(u, CURLUPART_URL, "https://user@host.example:8443/p?q=1", 0) == CURLUE_OK, "URL API parse");
  char* port = nullptr;
  // The null test must come before the string_view, which may not be built from a null pointer.
  // The port text is allocated by libcurl and is released with curl_free.
  expect(curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr &&
             std::string_view(port) == "8443",
         "URL API port");
  curl_free(port);
  curl_url_cleanup(u);
}

void check_libarchive() {
  std::printf("libarchive: %s\n", archive_version_details());
  // Two zero blocks: a complete, empty tar archive.
  static const std::array<char, 1024> empty_tar{};
  archive* a = archive_read_new();
  expect(a != nullptr, "archive_read_new");
  if (a == nullptr) return;
  expect(archive_read_support_format_tar(a) == ARCHIVE_OK, "tar support");
  expect(archive_read_open_memory(a, empty_tar.data(), empty_tar.size()) == ARCHIVE_OK, "open empty tar");
  archive_entry* entry = nullptr;
  // The end marker comes before any header, so a working tar reader reports the end of the archive
  // rather than an entry or an unrecognized format.
  expect(archive_read_next_header(a, &entry) == ARCHIVE_EOF, "empty tar has no entry");
  archive_read_free(a);
}

}  // namespace

// Exercises both NAT libraries on fixed local input, so the result does not depend on a router
// being present.
void check_nat_libraries() {
  natpmp_t n{};
  // A forced gateway: nothing is looked up and nothing is sent.
  expect(initnatpmp(&n, 1, htonl(0x7f000001)) == 0, "initnatpmp");
  expect(n.s >= 0, "libnatpmp's socket");
  closenatpmp(&n);
  // The service sits two devices below the root, so the parser has to follow nested device lists
  // to find its control URL.
  const char description[] =
      "<root><device><deviceList><device><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device></root>";
  IGDdatas data{};
  // The length leaves out the terminating zero byte of the array.
  parserootdesc(description, static_cast<int>(sizeof(description) - 1), &data);
  expect(std::strcmp(data.first.controlurl, "/ctl/IPConn") == 0, "miniupnpc reads a root description");
  const char reply[] = "<r><NewExternalIPAddress>203.0.113.1</NewExternalIPAddress></r>";
  NameValueParserData parsed{};
  ParseNameValue(reply, static_cast<int>(sizeof(reply) - 1), &parsed);
  // The returned pointer refers to storage inside the parsed list, so it is compared before the
  // list is cleared. It is null when the name is absent.
  const char* value = GetValueFromNameValueList(&parsed, "NewExternalIPAddress");
  expect(value != nullptr && std::strcmp(value, "203.0.113.1") == 0, "miniupnpc reads a SOAP answer");
  ClearNameValueList(&parsed);
}

int main() {
  // Global setup has to succeed before any other libcurl use, and its cleanup follows the last
  // check.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "FAIL: curl_global_init\n");
    return 1;
  }
  check_curl();
  check_libarchive();
  check_nat_libraries();
  curl_global_cleanup();
  if (failures != 0) return 1;
  std::printf("proof: all checks hold\n");
  return 0;
}
