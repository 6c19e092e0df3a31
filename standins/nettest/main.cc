// A stand-in for what the network test asks on the internet and on the router, for tests: a
// STUN server, a NAT-PMP gateway, a UPnP IGD (SSDP and its HTTP control URL), Cloudflare's edge
// answering QUIC Initials with Version Negotiation, and an HTTPS release host whose Date header
// may be off. Each role serves the address it is given; a role not given is not served, so its
// port answers as a closed one does. One thread; runs until killed.
//
//   nettest_standin [--stun A:P] [--stun-wrong-id] [--stun-reply-from A]
//                   [--natpmp A] [--natpmp-garbage] [--upnp A] [--external IP]
//                   [--quic A:P] [--https A:P --cert F --key F] [--date-offset SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Binds sockets for the roles named on the command line and answers their clients from a single
// poll loop. main parses the flags into Options, then adds each role's sockets and handlers to two
// tables that share the descriptor as their key. When a descriptor is ready, its handler takes one
// datagram or one connection and finishes with it before the next handler runs. A slow TCP client
// therefore holds up the other roles, which is why accepted sockets get a receive timeout. The
// word "ready" is printed after the binds, so a test that waits for it can send at once.
constexpr uint32_t kCookie = 0x2112A442;
// The SSDP answer's LOCATION and the TCP listener both take their port from here, so the
// advertised address is the one that is served.
constexpr int kUPnPHTTPPort = 2189;

// The message ends with the text for errno, so a caller whose failure did not come from a system
// call sets errno first, as parseAddress does with EINVAL.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "nettest_standin: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Takes "A:P" or a bare dotted IPv4 address, which gets default_port. Bad input ends the process,
// so callers use the result unchecked.
sockaddr_in parseAddress(const std::string& text, uint16_t default_port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const size_t colon = text.find(':');
  // Without a colon, find gives npos and substr(0, npos) is the whole text.
  const std::string host = text.substr(0, colon);
  uint16_t port = default_port;
  if (colon != std::string::npos) {
    const char* begin = text.data() + colon + 1;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(begin, end, port);
    // "80x" fails because parsing stops before the x, and "70000" because it does not fit in 16
    // bits. Port 0 passes and leaves the choice of port to the kernel.
    if (ec != std::errc() || at != end || begin == end) {
      errno = EINVAL;
      fail("port of " + text);
    }
  }
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    fail("address " + text);
  }
  return a;
}

// Returns a bound IPv4 socket, already listening when it is a stream socket. A failure ends the
// process, so the descriptor returned is valid; it stays open for the life of the program.
int bound(int type, const sockaddr_in& a) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Without SO_REUSEADDR a restart could be refused its TCP port while connections of the previous
  // run are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) fail("bind");
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) fail("listen");
  return fd;
}

std::string text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return buf;
}

// Appends the low 16 bits in network byte order and drops higher bits.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}
// 0x2112A442 is appended as the bytes 21 12 A4 42.
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xffff);
}
// Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more moved up 24
// places would not fit in a signed int. The caller makes sure that four bytes are there.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// An offset of -3600 gives the time one hour ago. The time is broken down as UTC because the
// format ends in a literal GMT.
std::string httpDate(long offset) {
  const time_t now = ::time(nullptr) + offset;
  tm t{};
  ::gmtime_r(&now, &t);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &t);
  return buf;
}

// An empty address means the role is not served. Handlers keep a reference to this object, so it
// has to outlive the poll loop.
struct Options {
  std::string stun, stun_reply_from, natpmp, upnp, external = "203.0.113.7", quic, https, cert, key;
  bool stun_wrong_id = false, natpmp_garbage = false;
  long date_offset = 0;
};

// Reads an HTTP request's head and its body (by Content-Length) from `read`.
std::string readRequest(const std::function<ssize_t(char*, size_t)>& read) {
  std::string in;
  char buf[4096];
  for (;;) {
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      // Stays 0 when the head names no length, so a GET is complete at its blank line.
      size_t length = 0;
      const size_t at = in.find("Content-Length:");
      // A match beyond the head belongs to the body and must not set the length.
      if (at != std::string::npos && at < head) {
        // A length that does not read as one counts as none, as a lenient router's server does.
        const char* p = in.data() + at + 15;
        while (*p == ' ') ++p;
        if (std::from_chars(p, in.data() + head, length).ec != std::errc()) length = 0;
      }
      // The 4 skips the blank line: with the head ending at 40 and a length of 10, the request is
      // complete at 54 bytes.
      if (in.size() >= head + 4 + length) return in;
    }
    const ssize_t n = read(buf, sizeof(buf));
    // End of stream, an error and a timeout end the wait alike, and the caller gets whatever
    // arrived, perhaps nothing.
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

// The length is counted from the body in bytes, and Connection: close matches the handlers, which
// close after one answer.
std::string httpAnswer(const std::string& type, const std::string& body, long date_offset) {
  return "HTTP/1.1 200 OK\r\nDate: " + httpDate(date_offset) + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The control URL of WANIPConnection must stay equal to the path the HTTP handler in main tests
// for. The other URLs listed here are answered with 404.
std::string rootDescription() {
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>stand-in router</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
)";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own i forward, so the value is not read as a flag next. Whatever follows is
    // taken: in "--stun --quic" the address becomes "--quic".
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "nettest_standin: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--stun")
      o.stun = value();
    else if (a == "--stun-wrong-id")
      o.stun_wrong_id = true;
    else if (a == "--stun-reply-from")
      o.stun_reply_from = value();
    else if (a == "--natpmp")
      o.natpmp = value();
    else if (a == "--natpmp-garbage")
      o.natpmp_garbage = true;
    else if (a == "--upnp")
      o.upnp = value();
    else if (a == "--external")
      o.external = value();
    else if (a == "--quic")
      o.quic = value();
    else if (a == "--https")
      o.https = value();
    else if (a == "--cert")
      o.cert = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--date-offset") {
      const std::string v = value();
      const auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), o.date_offset);
      // "-90" is accepted, while "+90" is refused because from_chars takes no plus sign, and "5s"
      // because parsing stops before the s.
      if (ec != std::errc() || at != v.data() + v.size() || v.empty()) {
        std::fprintf(stderr, "nettest_standin: --date-offset needs a whole number of seconds\n");
        return 2;
      }
    }
    else {
      std::fprintf(stderr, "nettest_standin: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Checked once here, whichever roles are served; the NAT-PMP and UPnP handlers then keep a copy
  // in binary form.
  in_addr external{};
  if (::inet_pton(AF_INET, o.external.c_str(), &external) != 1) {
    std::fprintf(stderr, "nettest_standin: --external must be IPv4\n");
    return 2;
  }

  std::vector<pollfd> fds;
  std::map<int, std::function<void(int)>> serve;
  // Fills both tables together, so the loop finds a handler for any descriptor that poll reports.
  const auto add = [&](int fd, std::function<void(int)> fn) {
    fds.push_back({fd, POLLIN, 0});
    serve[fd] = std::move(fn);
  };

  if (!o.stun.empty()) {
    const sockaddr_in at = parseAddress(o.stun, 3478);
    // A second socket on another address lets the reply come from somewhere the client did not
    // ask. Port 0 lets the kernel choose, and the socket is not polled because nothing is read
    // from it.
    const int reply_fd =
        o.stun_reply_from.empty() ? -1 : bound(SOCK_DGRAM, parseAddress(o.stun_reply_from, 0));
    // reply_fd is captured by value since it goes out of scope while the handler lives on.
    add(bound(SOCK_DGRAM, at), [&o, reply_fd](int fd) {
      unsigned char in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The length test comes first, so the header bytes examined after it were really received.
      if (n < 20 || in[0] != 0 || in[1] != 1 || be32(in + 4) != kCookie) return;  // not a binding request
      std::string out;
      put16(out, 0x0101);
      // The length leaves out the 20-byte header: 4 bytes of attribute header plus 8 of value.
      put16(out, 12);
      put32(out, kCookie);
      out.append(reinterpret_cast<const char*>(in + 8), 12);
      // The header is 2 + 2 + 4 + 12 bytes, so index 19 is the last byte of the transaction ID. A
      // client that compares IDs has to discard this reply.
      if (o.stun_wrong_id) out[19] = static_cast<char>(out[19] ^ 0x55);
      put16(out, 0x0020);
      put16(out, 8);
      put16(out, 0x0001);
      // Port and address are XORed with the cookie, the port with its upper half: port 50000 is
      // 0xC350 and goes out as 0xE242.
      put16(out, ntohs(from.sin_port) ^ (kCookie >> 16));
      put32(out, ntohl(from.sin_addr.s_addr) ^ kCookie);
      ::sendto(reply_fd >= 0 ? reply_fd : fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    });
  }
  if (!o.natpmp.empty()) {
    // Answers carry the seconds since this moment as the gateway's epoch.
    const time_t started = ::time(nullptr);
    add(bound(SOCK_DGRAM, parseAddress(o.natpmp, 5351)), [&o, external, started](int fd) {
      unsigned char in[64];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2) return;
      std::string out;
      if (o.natpmp_garbage) {
        out = "\x07\x01garbage";
      } else if (in[0] != 0) {
        // A reply's opcode is the request's plus 128, so opcode 1 is answered as 129.
        out = {0, static_cast<char>(128 + in[1]), 0, 1};  // unsupported version
        put32(out, static_cast<uint32_t>(::time(nullptr) - started));
      } else if (in[1] == 0 && n == 2) {
        // The brace list keeps its zero bytes, where a string literal would end at the first one.
        // The full answer is 12 bytes: this header, the epoch and the address.
        out = {0, static_cast<char>(128), 0, 0};
        put32(out, static_cast<uint32_t>(::time(nullptr) - started));
        put32(out, ntohl(external.s_addr));
      } else {
        // An opcode 0 request longer than two bytes lands here too.
        out = {0, static_cast<char>(128 + in[1]), 0, 5};  // unsupported opcode
        put32(out, static_cast<uint32_t>(::time(nullptr) - started));
      }
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  if (!o.upnp.empty()) {
    const sockaddr_in at = parseAddress(o.upnp, 1900);
    const std::string host = text(at);
    add(bound(SOCK_DGRAM, at), [host](int fd) {
      char in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, in, sizeof(in) - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      const std::string q(in, static_cast<size_t>(n));
      // rfind with position 0 is a prefix test.
      if (q.rfind("M-SEARCH", 0) != 0 || q.find("ssdp:discover") == std::string::npos) return;
      if (q.find("InternetGatewayDevice") == std::string::npos && q.find("ssdp:all") == std::string::npos)
        return;
      const std::string out =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
          "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:"
          "InternetGatewayDevice:1\r\nEXT:\r\nSERVER: Linux/5 UPnP/1.1 stand-in/1\r\n"
          "LOCATION: http://" +
          host + ":" + std::to_string(kUPnPHTTPPort) + "/rootDesc.xml\r\n\r\n";
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    // Same address as SSDP with another port, so LOCATION leads here.
    sockaddr_in web = at;
    web.sin_port = htons(kUPnPHTTPPort);
    add(bound(SOCK_STREAM, web), [&o, external](int fd) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Limits each read, not the whole request.
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      const std::string req = readRequest([c](char* b, size_t n) { return ::read(c, b, n); });
      std::string out;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &external, ip, sizeof(ip));
      // The space after the path makes the match exact: "/rootDesc.xml2" gets the 404.
      if (req.rfind("GET /rootDesc.xml ", 0) == 0) {
        out = httpAnswer("text/xml", rootDescription(), o.date_offset);
      } else if (req.rfind("POST /ctl/IPConn ", 0) == 0 &&
                 req.find("#GetExternalIPAddress") != std::string::npos) {
        out = httpAnswer(
            "text/xml; charset=\"utf-8\"",
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewExternalIPAddress>" +
                std::string(ip) +
                "</NewExternalIPAddress>"
                "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>\r\n",
            o.date_offset);
      } else {
        out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    });
  }
  if (!o.quic.empty()) {
    add(bound(SOCK_DGRAM, parseAddress(o.quic, 7844)), [](int fd) {
      unsigned char in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A long header of a version other than 1 and 0 draws Version Negotiation; a real edge
      // ignores datagrams under 1200 bytes.
      if (n < 1200 || (in[0] & 0x80) == 0) return;
      const uint32_t version = be32(in + 1);
      if (version == 0 || version == 1) return;
      const size_t dcid_len = in[5];
      // The second length byte sits right after the first connection ID: with an ID of 8 bytes it
      // is in[14], so at least 15 bytes are needed.
      if (6 + dcid_len + 1 > static_cast<size_t>(n)) return;
      const size_t scid_len = in[6 + dcid_len];
      if (7 + dcid_len + scid_len > static_cast<size_t>(n)) return;
      // The four zero bytes stand where a version would be and mark the packet as Version
      // Negotiation.
      std::string out = {static_cast<char>(0x80 | 0x4a), 0, 0, 0, 0};
      // The IDs are swapped: the client's source ID goes first, as the destination of the reply.
      out += static_cast<char>(scid_len);
      out.append(reinterpret_cast<const char*>(in + 7 + dcid_len), scid_len);
      out += static_cast<char>(dcid_len);
      out.append(reinterpret_cast<const char*>(in + 6), dcid_len);
      put32(out, 0x00000001);
      put32(out, 0x6b3343cf);
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  SSL_CTX* tls = nullptr;
  if (!o.https.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded before the key, so OpenSSL can refuse a key that does not belong
    // to it.
    if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "nettest_standin: the certificate or key could not be loaded\n");
      return 1;
    }
    add(bound(SOCK_STREAM, parseAddress(o.https, 443)), [&o, tls](int fd) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      SSL* s = SSL_new(tls);
      SSL_set_fd(s, c);
      // After a failed handshake nothing is sent, but the session and socket are still released
      // below.
      if (SSL_accept(s) == 1) {
        (void)readRequest(
            [s](char* b, size_t n) { return static_cast<ssize_t>(SSL_read(s, b, static_cast<int>(n))); });
        // The request is read and then ignored: any path gets the same empty answer, whose Date is
        // what matters.
        const std::string out = httpAnswer("text/plain", "", o.date_offset);
        SSL_write(s, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(s);
      }
      // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
      // it.
      SSL_free(s);
      ::close(c);
    });
  }
  if (fds.empty()) {
    std::fprintf(stderr, "nettest_standin: no role given\n");
    return 2;
  }
  std::printf("ready\n");
  // Into a pipe stdout is fully buffered, and a waiting test would not see the line without the
  // flush.
  std::fflush(stdout);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (pollfd& p : fds) {
      // Error conditions reach the handler as well, and its receive or accept call collects them.
      if (p.revents != 0) serve[p.fd](p.fd);
      p.revents = 0;
    }
  }
}
