// libFuzzer target: the package's own state and settings files through their readers. The
// first byte picks the file (a letter below; any other byte picks by its value), the rest is
// its content. An accepted file must encode to bytes the same reader accepts as the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/connection/demo.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/strings.h"
#include "binaries/adapter.h"
#include "binaries/manager.h"
#include "cloudflare/domain_files.h"
#include "fuzz/fuzz_support.h"
#include "ports/store.h"
#include "provider/ipv6_runtime.h"
#include "provider/netbird.h"
#include "provider/selection.h"
#include "provider/tailscale.h"

namespace {

using base::Result;
namespace json = base::json;

// The runtimes' saved settings: strict, and never a stored token.
template <typename Saved>
Result<Saved> readSaved(const std::string& bytes) {
  // A file that decodes but carries a non-empty token counts as rejected, so check skips it. The
  // same rule applies when the encoded value is read back: if a token showed up there, the round
  // trip would fail.
  Result<Saved> saved = fuzz::DecodeStrict<Saved>(bytes);
  if (saved.ok() && !saved->Settings.Token.empty()) return provider::ErrInvalidSettings;
  return saved;
}

// Reads `bytes` as the file `name` of a fresh directory with `read`.
template <typename T>
std::function<Result<T>(const std::string&)> asFile(const std::string& name,
                                                    std::function<Result<T>(const std::string& dir)> read) {
  // Both captures are copies because the returned function outlives the parameters of asFile. It
  // runs twice for an accepted input, and FreshDir empties "files" each time, so the second read
  // sees nothing but the re-encoded file.
  return [name, read](const std::string& bytes) {
    const std::string dir = fuzz::FreshDir("files");
    fuzz::WriteFile(base::JoinPath(dir, name), bytes);
    return read(dir);
  };
}

// Rejecting the input is a valid outcome and ends the check. Only an accepted value is encoded and
// passed through the same `read` again, so `read` must give the same answer for the same bytes.
template <typename T>
void check(const std::string& bytes, const std::function<Result<T>(const std::string&)>& read, const char* what) {
  Result<T> value = read(bytes);
  if (value.ok()) fuzz::RequireRoundTrip<T>(*value, read, what);
}

// The position of a letter matters for bytes that are not listed: with 12 letters, byte 255 gives
// 255 % 12 = 3, which is 'i'. A letter added here needs a case in fuzzOne, or its inputs reach the
// default and test nothing.
constexpr std::string_view kKinds = "ptnioPrsdcCk";

void fuzzOne(char kind, const std::string& bytes) {
  switch (kind) {
    case 'p':
      check<provider::selectionState>(bytes, asFile<provider::selectionState>("provider.json", [](const std::string& dir) {
        return provider::readGate(base::JoinPath(dir, "provider.json"));
      }), "provider.json");
      break;
    case 't':
      check<provider::tailscaleSaved>(bytes, readSaved<provider::tailscaleSaved>, "tailscale settings.json");
      break;
    case 'n':
      check<provider::netbirdSaved>(bytes, readSaved<provider::netbirdSaved>, "netbird settings.json");
      break;
    case 'i':
      // Decoding checks only the form, so the mappings are validated as a second step, and just
      // when the file has them. A validation error makes the file rejected, which also holds for
      // the re-encoded file in the round trip.
      check<provider::ipv6Config>(bytes, [](const std::string& b) -> Result<provider::ipv6Config> {
        Result<provider::ipv6Config> c = fuzz::DecodeStrict<provider::ipv6Config>(b);
        if (c.ok() && c->Mappings) {
          if (base::Error err = provider::validateIPv6Mappings(*c->Mappings)) return err;
        }
        return c;
      }, "ipv6.json");
      break;
    case 'o': {
      // The observation is read only to overlay a listing: any content gives some state.
      const std::string dir = fuzz::FreshDir("files");
      fuzz::WriteFile(base::JoinPath(dir, "ports-observation.json"), bytes);
      ports::Snapshot snapshot;
      // The overlay gives no result to test, so the property is on the snapshot it leaves behind.
      // It must hold for malformed content too, which is why it comes before the strict decode and
      // does not depend on it.
      ports::overlayObservation(dir, snapshot, ports::Running);
      fuzz::Require(ports::isMappingState(snapshot.MappingState), "observation leaves a known mapping state");
      check<ports::Observation>(bytes, fuzz::DecodeStrict<ports::Observation>, "ports-observation.json");
      break;
    }
    case 'P':
      check<ports::Settings>(bytes, asFile<ports::Settings>("ports.json", [](const std::string& dir) {
        return ports::Store(dir, ports::Running).load();
      }), "ports.json");
      break;
    case 'r':
      check<binaries::record>(bytes, asFile<binaries::record>("netbird.json", [](const std::string& dir) {
        return binaries::readRecord(dir, binaries::kNetBird);
      }), "<product>.json");
      break;
    case 's':
      check<binaries::selection>(bytes, asFile<binaries::selection>("netbird-selected.json", [](const std::string& dir) {
        return binaries::RuntimeAdapter(dir).readSelection(binaries::kNetBird);
      }), "<product>-selected.json");
      break;
    case 'd': {
      // "domain.json", a blank line, then "credentials.json".
      const size_t blank = bytes.find("\n\n");
      // Without a blank line `blank` is npos, so the whole input becomes the domain file and the
      // credentials are empty. For "A\n\nB", `blank` is 1 and substr(3) gives "B"; later blank
      // lines stay in the credentials.
      const std::string domain = bytes.substr(0, blank);
      const std::string creds = blank == std::string::npos ? "" : bytes.substr(blank + 2);
      const std::string dir = fuzz::FreshDir("files");
      fuzz::WriteFile(base::JoinPath(dir, "domain.json"), domain);
      fuzz::WriteFile(base::JoinPath(dir, "credentials.json"), creds);
      Result<cloudflare::savedTunnel> saved = cloudflare::loadDomain(dir);
      if (!saved.ok()) break;
      // The credentials are parsed here directly from the input, so the tunnel id that loadDomain
      // reports is compared with a separate reading of the same bytes.
      Result<cloudflare::credentials> c = cloudflare::parseCredentials(creds);
      fuzz::Require(c.ok() && c->tunnelID == saved->tunnelID, "a loaded domain's credentials name its tunnel");
      // A second directory keeps the original files out of the reread: what loadDomain finds there
      // can only come from saveDomain.
      const std::string again = fuzz::FreshDir("domain-again");
      fuzz::Require(!cloudflare::saveDomain(again, *c, saved->hostname), "a loaded domain saves again");
      Result<cloudflare::savedTunnel> reread = cloudflare::loadDomain(again);
      fuzz::Require(reread.ok() && reread->hostname == saved->hostname && reread->tunnelID == saved->tunnelID,
                    "a saved domain reads back the same");
      break;
    }
    case 'c':
      check<appconn::connectionState>(bytes, asFile<appconn::connectionState>("connection.json", [](const std::string& dir) {
        return appconn::readConnection(dir);
      }), "connection.json");
      break;
    case 'C': {
      const std::string dir = fuzz::FreshDir("files");
      const std::string path = base::JoinPath(dir, "cert.pem");
      fuzz::WriteFile(path, bytes);
      Result<cloudflare::cert> c = cloudflare::readCert(path);
      if (!c.ok()) break;
      // Exactly 32 lower-case hex digits; an upper-case digit or a 33rd character fails.
      // Certificates get this check of their fields instead of a round trip.
      auto hex32 = [](const std::string& s) {
        return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
      };
      fuzz::Require(hex32(c->zoneID) && hex32(c->accountID) && !c->apiToken.empty(), "an accepted certificate's ids");
      break;
    }
    case 'k': {
      Result<cloudflare::credentials> c = cloudflare::parseCredentials(bytes);
      if (!c.ok()) break;
      // The input may be laid out differently from the canonical form, so the input is not
      // compared. The canonical text must be a fixed point: parsing it and writing it again gives
      // the same bytes.
      const std::string canonical = cloudflare::canonicalCredentials(*c);
      Result<cloudflare::credentials> again = cloudflare::parseCredentials(canonical);
      fuzz::Require(again.ok() && cloudflare::canonicalCredentials(*again) == canonical,
                    "canonical credentials parse to the same");
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByKind(data, size, kKinds, fuzzOne);
  return 0;
}
