/*
 * Runs the job service end to end: a Client sends requests over a Unix socket to an httpd::Server
 * whose handler is the Service, which works on a Manager fed by a fake source in a temporary
 * directory. Jobs finish on the service's worker, so a test starts one, then polls its status
 * until Busy drops. GatedSource can hold a job inside its download, which makes the states in
 * between observable. Some tests call the service or the manager directly, to skip the socket or
 * to look at stored state.
 */
#include "binaries/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fd.h"
#include "base/notification.h"
#include "binaries/client.h"
#include "binaries/fakes_test.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace binaries {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
const base::Context kBg = base::Context::Background();

using testing_fakes::FixedClock;

// Serves NetBird's archive for every product; a download can be held at a gate.
class GatedSource : public Source {
 public:
  // Counts every call, failed ones too, so a test can prove that the feed was not asked.
  base::Result<Release> Latest(const base::Context&, const std::string& product) override {
    ++latest_calls;
    if (latest_error) return latest_error;
    return Release{product, version, "https://example.invalid/" + product, ""};
  }
  base::Result<std::string> Download(const base::Context& ctx, const Release&, const std::string& path) override {
    entered.Notify();
    // Wait gives false when its context ends first. With honour_ctx off it waits on the background
    // context, which never ends, so cancelling the job has no effect and only the gate releases
    // it.
    if (hold && !gate.Wait(honour_ctx ? ctx : kBg)) return base::NewError("download interrupted");
    base::Result<base::UniqueFd> out = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out.ok()) return out.error();
    const std::string data = testing_support::ReadFile(archive);
    if (::write(out->Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      return base::NewError("short write");
    }
    // No digest is computed here; the fake simply answers with the word for a verified download.
    return std::string(kVerifiedSHA256);
  }

  // The worker reads these plain fields without a lock, so tests change them only before the first
  // job or after the previous one has gone idle.
  std::string version = "2026.1.3";
  std::string archive;
  base::Error latest_error;
  std::atomic<int> latest_calls{0};
  bool hold = false;
  bool honour_ctx = true;
  // entered tells the test that a download has begun; gate lets a held download go on.
  base::Notification entered, gate;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : manager_(dir_.path() + "/binaries", source_, clock_),
        service_(manager_,
                 [this](const base::Context&, const std::string& product, const ProgramPaths& paths) {
                   // The hook runs on the service's worker while the test thread reads the list,
                   // hence the lock. An entry is the product and its number of programs, such as
                   // "netbird:1".
                   base::MutexLock lock(mu_);
                   hooked_.push_back(product + ":" + std::to_string(paths.size()));
                   return base::OK();
                 },
                 clock_),
        server_([this](httpd::Request& r) { return service_.ServeHTTP(r); }),
        client_(dir_.path() + "/control.sock") {
    manager_.Arch = "amd64";
    // This is 2027-01-15T08:00:00Z, and the clock stays there, so retry times can be compared
    // exactly.
    clock_.now = base::Time::FromUnix(1800000000);
    source_.archive = dir_.path() + "/nb.tgz";
    // The archive holds one file, "netbird", with plain text in it. That is enough because the
    // source leaves HasCheckExecutable at false. Cloudflared is only checked in these tests, never
    // updated.
    EXPECT_EQ(std::system(("mkdir -p " + dir_.path() + "/nb && printf 'netbird' > " + dir_.path() +
                           "/nb/netbird && tar -czf " + source_.archive + " -C " + dir_.path() + "/nb netbird")
                              .c_str()),
              0);
    // NetBird's runtime reports a version that differs from the ones installed here; the empty
    // answer for other products switches that comparison off in the status.
    service_.CurrentVersion = [](const std::string& product) { return product == kNetBird ? "0.1.0" : ""; };
    auto listener = httpd::ListenUnix(client_.Socket);
    EXPECT_TRUE(listener.ok());
    // An Error is true when it holds a failure, so EXPECT_FALSE expects success here and in the
    // Close test.
    EXPECT_FALSE(server_.Serve(std::move(*listener)));
  }
  // The gate opens first: the service's destructor waits for its worker without a limit, and a
  // download still held there, for example after a failed assertion, could block it forever. The
  // server closes while the service it calls still exists.
  ~ServiceTest() override {
    source_.gate.Notify();
    server_.Close();
  }

  // Polls up to 500 times, 10 ms apart, so for about five seconds. Running out of tries is no
  // failure by itself: the last status seen is returned and the caller's expectations must catch
  // it.
  Status WaitFor(const std::string& product, const std::function<bool(const Status&)>& done) {
    Status s;
    for (int i = 0; i < 500; ++i) {
      base::Result<Status> got = client_.Call(kBg, "status", product);
      if (got.ok()) {
        s = *got;
        if (done(s)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return s;
  }
  std::vector<std::string> Hooked() {
    base::MutexLock lock(mu_);
    return hooked_;
  }
  // Goes around the Client to send bodies it would not build and to see the reply's exact bytes.
  std::string Raw(const std::string& path, const std::string& body, const std::string& method = "POST") {
    return testing_support::RawRequest(client_.Socket, method, path, body).body;
  }

  // The order matters, as members are destroyed in reverse: the server goes before the service,
  // and the service joins its worker while the hook's mutex and list, the manager, the source and
  // the directory are still alive.
  TempDir dir_;
  FixedClock clock_;
  GatedSource source_;
  Manager manager_;
  base::Mutex mu_;
  std::vector<std::string> hooked_ GUARDED_BY(mu_);
  Service service_;
  httpd::Server server_;
  Client client_;
};

// Call marks the job active before it replies, so the first poll after an accepted job cannot take
// one that has not started for a finished one.
bool Idle(const Status& s) { return !s.Busy; }

TEST_F(ServiceTest, OneJobAtATimeInOrderWithTheHookAfterwards) {
  source_.hold = true;
  base::Result<Status> first = client_.Call(kBg, "update", kNetBird);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->Busy);
  EXPECT_EQ(first->RuntimeVersion, "0.1.0");
  // Until the download has begun, the status could still show an earlier phase.
  ASSERT_TRUE(source_.entered.WaitFor(5s));
  EXPECT_EQ(client_.Call(kBg, "status", kNetBird)->Phase, kPhaseDownloading);

  // The same product again is busy, with a zero status on the wire; another product queues.
  EXPECT_EQ(client_.Call(kBg, "update", kNetBird).error(), ErrOperationBusy);
  // rfind from position 0 tests only the start of the body. The empty product shows that a refusal
  // carries a default Status, not NetBird's.
  EXPECT_EQ(Raw("/binaries/update", R"({"product":"netbird"})").rfind(R"({"status":{"runtimeVersion":"","busy":false,"product":"")", 0), 0u);
  base::Result<Status> second = client_.Call(kBg, "check", kCloudflared);
  ASSERT_TRUE(second.ok());
  // The only worker is still held in NetBird's download, so this job cannot have started.
  EXPECT_EQ(second->Phase, kPhaseQueued);

  source_.gate.Notify();
  const Status done = WaitFor(kNetBird, Idle);
  EXPECT_EQ(done.Phase, kPhaseReady);
  EXPECT_EQ(done.Current, "2026.1.3");
  EXPECT_EQ(WaitFor(kCloudflared, Idle).Latest, "2026.1.3");
  EXPECT_EQ(Hooked(), std::vector<std::string>{"netbird:1"});  // the check activated nothing
}

TEST_F(ServiceTest, RollbackWithoutAPreviousVersionQueuesNothing) {
  EXPECT_EQ(Raw("/binaries/rollback", R"({"product":"netbird"})"),
            json::Encode(Status{}) .insert(0, R"({"status":)") + R"(,"error":"previous version unavailable","code":"no_previous"})" "\n");
  // The client turns the code "no_previous" back into the error value.
  EXPECT_EQ(client_.Call(kBg, "rollback", kNetBird).error(), ErrNoPrevious);
  EXPECT_FALSE(client_.Call(kBg, "status", kNetBird)->Busy);
  EXPECT_TRUE(Hooked().empty());
}

TEST_F(ServiceTest, RollbackIsTheManagersAndActivatesThePreviousVersion) {
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  ASSERT_EQ(WaitFor(kNetBird, Idle).Current, "2026.1.3");
  source_.version = "2026.1.4";
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  ASSERT_EQ(WaitFor(kNetBird, Idle).Current, "2026.1.4");
  ASSERT_TRUE(client_.Call(kBg, "rollback", kNetBird).ok());
  const Status back = WaitFor(kNetBird, Idle);
  EXPECT_EQ(back.Current, "2026.1.3");
  EXPECT_EQ(back.Previous, "2026.1.4");
  // Two updates and the rollback each ran the hook once.
  EXPECT_EQ(Hooked().size(), 3u);
  EXPECT_EQ(manager_.Status(kNetBird)->Current, "2026.1.3");  // stored, not only shown
}

TEST_F(ServiceTest, RequestsAreCheckedBeforeAnythingQueues) {
  const std::string zero = json::Encode(Status{});
  auto refusal = [&zero](const std::string& text) { return R"({"status":)" + zero + R"(,"error":")" + text + "\"}\n"; };
  // The first five cases fail in ServeHTTP: an unknown field, a second JSON value, a body one byte
  // too long, a missing product and a foreign path. The last two reach Call, which checks the
  // product before the action. The JSON text is 21 bytes, so 1026 - 21 spaces make 1,026 bytes,
  // and as trailing blanks are valid JSON only the size is at fault.
  struct Case {
    std::string path;
    std::string body;
    std::string want;
  } cases[] = {
      {"/binaries/update", R"({"product":"netbird","x":1})", refusal("invalid binary request")},
      {"/binaries/update", R"({"product":"netbird"}{})", refusal("invalid binary request")},
      {"/binaries/update", R"({"product":"netbird"})" + std::string(1026 - 21, ' '), refusal("invalid binary request")},
      {"/binaries/update", "{}", refusal("invalid binary request")},
      {"/other", R"({"product":"netbird"})", refusal("invalid binary request")},
      {"/binaries/update", R"({"product":"cloudflare"})", refusal("unknown binary")},
      {"/binaries/remove", R"({"product":"netbird"})", refusal("unknown binary action")},
  };
  for (const Case& c : cases) {
    httpd::StringBodyReader body(c.body);
    httpd::RequestHeader header;
    header.method(httpd::http::verb::post);
    header.target(c.path);
    httpd::Request req{header, body, kBg};
    EXPECT_EQ(service_.ServeHTTP(req).response.body(), c.want) << c.path << " " << c.body.size();
  }
  // 1,025 bytes still fit.
  EXPECT_TRUE(client_.Call(kBg, "status", kNetBird).ok());
  // The same padding with 1,004 spaces gives exactly the limit of 1,025 bytes.
  EXPECT_EQ(Raw("/binaries/status", R"({"product":"netbird"})" + std::string(1025 - 21, ' ')).find("invalid binary request"),
            std::string::npos);
  // The method is checked before the body is read and is the one refusal with its own HTTP status;
  // the others answer 200 with the error inside the JSON.
  const auto get = testing_support::RawRequest(client_.Socket, "GET", "/binaries/status", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST required\n");
  EXPECT_FALSE(client_.Call(kBg, "status", kNetBird)->Busy);
}

TEST_F(ServiceTest, AFailedJobShowsUntilTheNextOneQueues) {
  source_.latest_error = base::NewError("feed down");
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  const Status failed = WaitFor(kNetBird, Idle);
  EXPECT_EQ(failed.Phase, kPhaseFailed);
  EXPECT_EQ(failed.Error, "feed down");
  source_.hold = true;
  source_.latest_error = base::OK();
  base::Result<Status> again = client_.Call(kBg, "update", kNetBird);
  ASSERT_TRUE(again.ok());
  // Queuing replaces the job's record and with it the last error, and a stored "failed" phase is
  // shown as queued while the job is active.
  EXPECT_EQ(again->Phase, kPhaseQueued);
}

TEST_F(ServiceTest, ARateLimitedFeedIsNotAskedBeforeItsTime) {
  // The retry time is 600 seconds after the fixed clock, hence 08:10:00Z below, and it stays ahead
  // for the whole test.
  source_.latest_error = MakeSourceError("github_rate_limited", base::Time::FromUnix(1800000600));
  ASSERT_TRUE(client_.Call(kBg, "check", kNetBird).ok());
  const Status limited = WaitFor(kNetBird, Idle);
  EXPECT_EQ(limited.ErrorCode, "github_rate_limited");
  EXPECT_EQ(limited.RetryAt, "2027-01-15T08:10:00Z");
  const int asked = source_.latest_calls;
  for (const char* action : {"check", "update"}) {
    base::Result<Status> s = client_.Call(kBg, action, kNetBird);
    ASSERT_TRUE(s.ok());
    // Not busy means that no job was queued which could still ask the feed after the count is
    // compared.
    EXPECT_FALSE(s->Busy) << action;
    EXPECT_EQ(s->ErrorCode, "github_rate_limited") << action;
  }
  EXPECT_EQ(source_.latest_calls, asked);
}

TEST_F(ServiceTest, CloseCancelsTheRunningJobAndReportsAWorkerThatWillNotEnd) {
  source_.hold = true;
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  ASSERT_TRUE(source_.entered.WaitFor(5s));
  EXPECT_FALSE(service_.Close());  // the download saw its context end
  // Read from the manager itself: the failure is stored, not only remembered by the job.
  EXPECT_EQ(manager_.Status(kNetBird)->Phase, kPhaseFailed);
  EXPECT_EQ(client_.Call(kBg, "update", kNetBird).error().message(), "binary service stopped");
  // Status is answered before Call looks at whether the service is closed.
  EXPECT_TRUE(client_.Call(kBg, "status", kNetBird).ok());
}

TEST_F(ServiceTest, CloseGivesUpOnAWorkerThatIgnoresItsContext) {
  source_.hold = true;
  source_.honour_ctx = false;
  // Shortened from five seconds, as this test has to sit out the whole wait.
  service_.CloseWait = 100ms;
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  ASSERT_TRUE(source_.entered.WaitFor(5s));
  EXPECT_EQ(service_.Close(), ErrShutdownIncomplete);
  source_.gate.Notify();  // lets the destructor join it
}

// A switch that failed leaves the runtime on the version before, also after a restart (the job's
// own failure lived in memory): the status offers the update, which makes the switch again.
TEST_F(ServiceTest, ARuntimeBehindTheInstalledVersionIsOfferedTheUpdate) {
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  Status done = WaitFor(kNetBird, Idle);
  ASSERT_EQ(done.Current, "2026.1.3");
  EXPECT_EQ(done.RuntimeVersion, "0.1.0");
  EXPECT_TRUE(done.UpdateAvailable);
  std::string in_use = "2026.1.3";
  service_.CurrentVersion = [&in_use](const std::string&) { return in_use; };
  // The runtime now reports the installed version, so the two strings are equal and the offer
  // disappears.
  EXPECT_FALSE(client_.Call(kBg, "status", kNetBird)->UpdateAvailable);
  // The same release again: nothing downloads, the programs go to the hook once more.
  const size_t hooked = Hooked().size();
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  done = WaitFor(kNetBird, Idle);
  EXPECT_EQ(done.Phase, kPhaseReady) << done.Error;
  EXPECT_EQ(Hooked().size(), hooked + 1);
}

TEST_F(ServiceTest, ReleasesBelowTheMinimumAreNeitherInstalledNorRolledBackTo) {
  source_.version = "0.77.1";  // NetBird's minimum is 0.78.0
  // The request is accepted because an update's version is only known once the job has asked the
  // source; a rollback's is checked before queuing.
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  Status s = WaitFor(kNetBird, Idle);
  EXPECT_EQ(s.Phase, kPhaseFailed);
  EXPECT_EQ(s.Error, "release older than supported");
  EXPECT_EQ(s.Current, "");
  EXPECT_FALSE(s.UpdateAvailable);
  EXPECT_TRUE(Hooked().empty());
}

TEST_F(ServiceTest, DownloadProgressShowsWhileItRuns) {
  source_.hold = true;
  ASSERT_TRUE(client_.Call(kBg, "update", kNetBird).ok());
  ASSERT_TRUE(source_.entered.WaitFor(5s));
  // Called directly, since the fake source reports no progress of its own.
  service_.Progress(kNetBird, 1000, 4000);
  service_.Progress(kCloudflared, 5, 6);  // no job: ignored
  Status s = *client_.Call(kBg, "status", kNetBird);
  EXPECT_EQ(s.Phase, kPhaseDownloading);
  EXPECT_EQ(s.Received, 1000);
  EXPECT_EQ(s.Expected, 4000);
  EXPECT_NE(Raw("/binaries/status", R"({"product":"netbird"})").find(R"("received":1000,"expected":4000)"),
            std::string::npos);
  EXPECT_EQ(client_.Call(kBg, "status", kCloudflared)->Received, 0);
  source_.gate.Notify();
  s = WaitFor(kNetBird, Idle);
  // The counters are cleared when the job ends, and they are shown only during the downloading
  // phase.
  EXPECT_EQ(s.Received, 0);
  // Never stored.
  EXPECT_EQ(testing_support::ReadFile(dir_.path() + "/binaries/netbird.json").find("received"), std::string::npos);
}

// Nothing listens on the socket path, so the client itself has to produce the error.
TEST(BinaryClient, NoDaemonIsUnavailable) {
  TempDir dir;
  Client client(dir.path() + "/control.sock");
  EXPECT_EQ(client.Call(kBg, "status", kNetBird).error(), ErrServiceUnavailable);
}

}  // namespace
}  // namespace binaries
