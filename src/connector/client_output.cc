/*
 * Keeps the tail of a client's output in a ring of redacted lines. Write collects bytes in part_
 * until a newline, then endLine redacts, cuts and stores the line, overwriting the oldest once the
 * ring is full. Readers take a copy under mu_ and do their matching or logging after releasing it.
 */
#include "connector/client_output.h"

#include <re2/re2.h>

#include "connector/log.h"

namespace connector {

namespace {

// Patterns with a leading group capture the name before the secret, so the replacement keeps it:
// "--token abc" becomes "--token [redacted]". The two without a group are replaced whole.
struct redaction {
  const RE2 query{R"re(([?&][^=&\s#"'<>]+=)[^&\s#"'<>]+)re"};
  const RE2 flag{
      R"re((?i)(--(?:token|token-file|setup-key|setup-key-file|auth-key|authkey|password|secret|key)(?:=|\s+))[^\s"']+)re"};
  const RE2 pair{
      R"re((?i)((?:access[_-]?token|refresh[_-]?token|token|setup[_-]?key|auth[_-]?key|authkey|secret|password|api[_-]?key|private[_-]?key)"?\s*[:=]\s*"?)[^\s",&'}]+)re"};
  const RE2 bearer{R"re((?i)(bearer\s+)[^\s"']+)re"};
  const RE2 tailscale_key{R"re(tskey-[A-Za-z0-9_-]+)re"};
  const RE2 jwt{R"re(eyJ[A-Za-z0-9_+/=-]{16,}(?:\.[A-Za-z0-9_+/=-]+)*)re"};
};

const redaction& patterns() {
  // Built once on first use and never destroyed, so it stays usable while the process exits.
  static const redaction* r = new redaction;
  return *r;
}

// `text` cut at `limit` bytes, never inside a UTF-8 sequence.
std::string cut(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // If a three-byte character starts at byte 511 and the limit is 512, the end moves back to 511
  // and the character is dropped whole.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::string Redact(std::string_view line) {
  const redaction& p = patterns();
  std::string out(line);
  const std::string marked = std::string("\\1") + kRedacted;
  RE2::GlobalReplace(&out, p.tailscale_key, kRedacted);
  RE2::GlobalReplace(&out, p.jwt, kRedacted);
  RE2::GlobalReplace(&out, p.flag, marked);
  RE2::GlobalReplace(&out, p.pair, marked);
  RE2::GlobalReplace(&out, p.bearer, marked);
  RE2::GlobalReplace(&out, p.query, marked);
  return out;
}

void ClientOutput::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // Past kScanLimit nothing is added, but the search for the newline goes on.
    if (part_.size() < kScanLimit) part_.append(piece.substr(0, kScanLimit - part_.size()));
    // The line stays open: "ab" and then "c\n" give one line, "abc".
    if (nl == std::string_view::npos) return;
    endLine();
    bytes.remove_prefix(nl + 1);
  }
}

void ClientOutput::endLine() {
  std::string line = std::move(part_);
  part_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  // Redacting comes first, since a cut could leave the start of a secret too short for its
  // pattern.
  line = cut(Redact(line), kLineLimit);
  if (ring_.size() < kLines) {
    ring_.push_back(std::move(line));
  } else {
    // In a full ring next_ is the oldest line; after overwriting slot 0, slot 1 is the oldest.
    ring_[next_] = std::move(line);
    next_ = (next_ + 1) % kLines;
  }
}

std::vector<std::string> ClientOutput::lines() const {
  std::vector<std::string> out;
  out.reserve(ring_.size() + 1);
  // next_ stays 0 until the ring is full, so this order also holds for a partly filled one.
  for (size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(next_ + i) % ring_.size()]);
  if (!part_.empty()) out.push_back(cut(Redact(part_), kLineLimit));
  return out;
}

std::vector<std::string> ClientOutput::Lines() const {
  base::MutexLock lock(mu_);
  return lines();
}

std::string ClientOutput::Reason(const std::vector<OutputReason>& reasons) const {
  std::vector<std::string> kept = Lines();
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    for (const OutputReason& r : reasons) {
      if (RE2::PartialMatch(*line, r.pattern)) return r.code;
    }
  }
  return "";
}

void ClientOutput::Flush(std::string_view who) {
  std::vector<std::string> kept;
  {
    // Copying and clearing under one lock means a line written meanwhile is neither lost nor
    // logged twice.
    base::MutexLock lock(mu_);
    kept = lines();
    ring_.clear();
    next_ = 0;
    part_.clear();
  }
  for (const std::string& line : kept) Logf("{}: {}", who, line);
}

void ClientOutput::Clear() {
  base::MutexLock lock(mu_);
  ring_.clear();
  next_ = 0;
  part_.clear();
}

}  // namespace connector
